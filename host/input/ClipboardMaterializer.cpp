/*
 * Reduces pasteboard items to one clipboard record in two stages. The capture stage only sorts the
 * data it is handed, into file paths or, when nothing hints at a file, into a picture and text; it
 * opens no file and decodes no image. The slow stage then works from that snapshot alone, trying
 * file, PNG, TIFF and text in that order and ending in an error record when none can be sent. The
 * captured input is all that passes between the stages, so they can run on different threads.
 */
#include "host/input/ClipboardMaterializer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "base/files/UniqueFd.h"
#include "host/input/ClipboardImage.h"

namespace tavelo {

namespace {

std::string asText(const std::vector<uint8_t>& data) { return std::string(data.begin(), data.end()); }

std::string lowercased(std::string text) {
    // The parameter is unsigned because tolower() is undefined for negative values, which a plain
    // char above 127 can be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

Clipboard record(std::string_view mime, Bytes payload) {
    Clipboard out;
    out.mime = std::string(mime);
    out.payload = std::move(payload);
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the whole file; large files through a read-only mapping.
std::optional<Bytes> readWhole(int fd, size_t size) {
    if (size == 0) return Bytes{};
    // From 1 MiB up the file is mapped; when mapping fails, the pread() loop below does the job
    // instead.
    if (size >= (size_t{1} << 20)) {
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped != MAP_FAILED) {
            const auto* bytes = static_cast<const uint8_t*>(mapped);
            // Copied out, so that the result does not depend on the mapping.
            Bytes out(bytes, bytes + size);
            ::munmap(mapped, size);
            return out;
        }
    }
    Bytes out(size);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
        // An error, or an end before the size fstat() gave: a partly read file is never returned.
        if (n <= 0) return std::nullopt;
        done += static_cast<size_t>(n);
    }
    return out;
}

}  // namespace

std::optional<std::filesystem::path> ClipboardMaterializer::pathOfFileURL(std::string_view url) {
    constexpr std::string_view scheme = "file://";
    if (url.size() < scheme.size() || lowercased(std::string(url.substr(0, scheme.size()))) != scheme) {
        return std::nullopt;
    }
    std::string_view rest = url.substr(scheme.size());
    // Only the host name goes; the slash after it stays as the start of the path. With another
    // host in front, the next check refuses the URL.
    if (rest.starts_with("localhost/")) rest.remove_prefix(std::string_view("localhost").size());
    if (!rest.starts_with("/")) return std::nullopt;
    std::string path;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%') {
            // Both digits must be there: in "/a%2" the percent sign is at 2 and the size is 4, so
            // it is refused.
            if (i + 2 >= rest.size()) return std::nullopt;
            const int high = hexValue(rest[i + 1]), low = hexValue(rest[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            // "%20" gives 2 * 16 + 0 = 32, a space. A multi-byte character is rebuilt one byte at
            // a time.
            const char decoded = static_cast<char>(high * 16 + low);
            // A zero byte would cut the path short where it is passed on as a C string.
            if (decoded == '\0') return std::nullopt;
            path += decoded;
            i += 2;
        } else if (rest[i] == '?' || rest[i] == '#') {
            // A query or fragment ends the path. An encoded "%3F" or "%23" was decoded above and
            // stays part of the name.
            break;
        } else {
            path += rest[i];
        }
    }
    return std::filesystem::path(path);
}

ClipboardCaptureInput ClipboardCaptureInput::capture(const std::vector<platform::PasteboardItem>& items) {
    ClipboardCaptureInput input;
    std::vector<std::filesystem::path> found;
    bool offersFileTypes = false;
    for (const auto& item : items) {
        std::optional<std::filesystem::path> path;
        if (auto url = item.find(platform::PasteboardType::fileURL); url != item.end()) {
            // Set even when the URL yields no path, so the item still counts as a file.
            offersFileTypes = true;
            path = ClipboardMaterializer::pathOfFileURL(asText(url->second));
        }
        if (auto legacy = item.find(platform::PasteboardType::legacyFileNames); legacy != item.end()) {
            offersFileTypes = true;
            if (!path) {
                // One path per line.
                std::string names = asText(legacy->second);
                size_t start = 0;
                // For "/a\n/b" (size 5) the names end at 2 and 5, and start goes 0, 3, 6, which
                // stops the loop. The last name needs no newline after it.
                while (start <= names.size()) {
                    const size_t end = std::min(names.find('\n', start), names.size());
                    const std::string name = names.substr(start, end - start);
                    if (!name.empty() && name.front() == '/') found.emplace_back(name);
                    start = end + 1;
                }
            }
        }
        if (path) found.push_back(*path);
        for (const auto& [type, data] : item) {
            const std::string lower = lowercased(type);
            if (lower.find("filepromise") != std::string::npos || lower.find("promised-file") != std::string::npos) {
                // A promise names no path here, so it can leave file intent with an empty list.
                offersFileTypes = true;
            }
        }
    }
    std::set<std::filesystem::path> seen;
    for (const auto& path : found) {
        // Compared in normal form, so "/a/./b" and "/a/b" count once; the first spelling is the
        // one kept. Symbolic links are not resolved.
        if (seen.insert(path.lexically_normal()).second) input.fileURLs.push_back(path);
    }
    input.hasFileIntent = offersFileTypes || !input.fileURLs.empty();
    // Picture and text stay unset, so nothing offered alongside a file can be sent in its place.
    if (input.hasFileIntent) return input;
    // The first item that offers a type gives it.
    for (const auto& item : items) {
        if (auto png = item.find(platform::PasteboardType::png); png != item.end() && !input.png) input.png = png->second;
        if (auto tiff = item.find(platform::PasteboardType::tiff); tiff != item.end() && !input.tiff) {
            input.tiff = tiff->second;
        }
        if (auto text = item.find(platform::PasteboardType::string); text != item.end() && !input.text) {
            input.text = asText(text->second);
        }
    }
    return input;
}

Clipboard ClipboardMaterializer::error(std::string_view text) {
    return record(ClipboardPolicy::errorMIME, Bytes(text.begin(), text.end()));
}

std::optional<Clipboard> ClipboardMaterializer::fromTIFF(ByteView tiff) {
    const auto image = ClipboardImage::decode(tiff, ClipboardImage::Format::tiff);
    if (!image) return std::nullopt;
    if (auto png = image->png(); png && static_cast<int64_t>(png->size()) <= ClipboardPolicy::maximumImageBytes) {
        return record(ClipboardPolicy::pngMIME, std::move(*png));
    }
    // The factors fall, so the first JPEG that fits is the best of those tried.
    for (double factor : ClipboardImage::jpegCompressionFactors) {
        if (auto jpeg = image->jpeg(factor); jpeg && static_cast<int64_t>(jpeg->size()) <= ClipboardPolicy::maximumImageBytes) {
            return record(ClipboardPolicy::jpegMIME, std::move(*jpeg));
        }
    }
    // This counts as an answer: the caller sends it and does not go on to the text, as it does
    // when decoding fails.
    return error(imageTooLargeText);
}

std::optional<Clipboard> ClipboardMaterializer::transferableFile(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the check for a regular
    // file then turns it away.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return std::nullopt;
    struct stat info {};
    // Asked of the open descriptor, so the file checked is the file read, even if the path is
    // replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        info.st_size > ClipboardPolicy::maximumFileBytes) {
        return std::nullopt;
    }
    auto data = readWhole(fd.get(), static_cast<size_t>(info.st_size));
    if (!data) return std::nullopt;
    try {
        const ClipboardFilePayload payload(path.filename().string(), std::move(*data));
        return record(ClipboardPolicy::fileMIME, payload.encoded());
    } catch (const WireError&) {
        return std::nullopt;
    }
}

Clipboard ClipboardMaterializer::materialize(const ClipboardCaptureInput& input) {
    if (input.hasFileIntent) {
        // Several files, a bare promise or a file that cannot be sent all end in the notice.
        if (input.fileURLs.size() == 1) {
            if (auto file = transferableFile(input.fileURLs.front())) return std::move(*file);
        }
        return error(ClipboardPolicy::hostLocalFileNotice);
    }
    // A PNG over the limit is passed over, since the TIFF may still fit once re-encoded.
    if (input.png && static_cast<int64_t>(input.png->size()) <= ClipboardPolicy::maximumImageBytes) {
        return record(ClipboardPolicy::pngMIME, *input.png);
    }
    if (input.tiff) {
        if (auto image = fromTIFF(*input.tiff)) return std::move(*image);
    }
    if (!input.text) return error(nothingToCopyText);
    if (static_cast<int64_t>(input.text->size()) > ClipboardPolicy::maximumTextBytes) return error(textTooLargeText);
    return record(ClipboardPolicy::textMIME, Bytes(input.text->begin(), input.text->end()));
}

}  // namespace tavelo
