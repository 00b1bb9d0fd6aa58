#include "host/aidraft/CodexDraftConfiguration.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "base/text/UnicodeText.h"
#include "base/files/UniqueFd.h"
#include "host/aidraft/DraftTexts.h"

namespace tavelo::host {

namespace {

[[noreturn]] void throwSystemError(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

bool isWellFormedUtf8(std::string_view text) { return encodeUtf8(decodeUtf8(text)) == text; }

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The 8-4-4-4-12 hexadecimal form in either letter case, returned in lower case.
std::optional<std::string> canonicalUUID(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::string out(text);
    for (size_t i = 0; i < out.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (out[i] != '-') return std::nullopt;
        } else {
            if (!isHex(out[i])) return std::nullopt;
            if (out[i] >= 'A' && out[i] <= 'F') out[i] = static_cast<char>(out[i] - 'A' + 'a');
        }
    }
    return out;
}

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Characters that may appear in a URI reference (RFC 3986): unreserved, reserved
// and "%".
bool isUriCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// "codex://threads/<UUID>" with nothing else: no user, password, port, query or
// fragment. Scheme and host compare without case.
std::optional<std::string> uuidFromTaskLink(std::string_view text) {
    for (char c : text) {
        if (!isUriCharacter(c)) return std::nullopt;
    }
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = text.substr(0, colon);
    if (asciiLowercased(scheme) != "codex") return std::nullopt;
    std::string_view rest = text.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;  // no host
    rest.remove_prefix(2);
    if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;  // a query or a fragment
    const size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    if (authority.find_first_of("@:") != std::string_view::npos) return std::nullopt;  // user, password or port
    if (asciiLowercased(authority) != "threads") return std::nullopt;
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view path = rest.substr(slash);
    if (path.size() != 37) return std::nullopt;
    return canonicalUUID(path.substr(1));
}

std::string taskNameFrom(std::string_view text) {
    std::string name = trimmingWhitespaceAndNewlines(text);
    bool valid = !name.empty() && name.size() <= CodexDraftConfiguration::maximumTaskNameBytes &&
                 isWellFormedUtf8(text);
    if (valid) {
        for (char32_t scalar : decodeUtf8(name)) valid = valid && !isControlOrFormat(scalar);
    }
    if (!valid) throw DraftError(draft_text::badTaskName);
    return name;
}

// Opens a folder without following a final link and checks on that descriptor that
// it is a folder of this user that no one else may write.
UniqueFd openPrivateFolder(const std::filesystem::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR) throw DraftError(draft_text::unsafeFolder);
        throwSystemError(error, "open " + folder.string());
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throwSystemError(errno, "stat " + folder.string());
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 022) != 0) {
        throw DraftError(draft_text::unsafeFolder);
    }
    return fd;
}

// A regular file of this user that no one else may read or write, within the limit.
bool isPrivateFile(const struct stat& info, size_t maximumBytes) {
    return S_ISREG(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0 && info.st_size >= 0 &&
           static_cast<uint64_t>(info.st_size) <= maximumBytes;
}

// Creates the folder and any missing parents with mode 0700; existing ones stay
// as they are.
void createFolders(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& piece : folder) {
        partial /= piece;
        if (partial == partial.root_path()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) throwSystemError(errno, "mkdir " + partial.string());
    }
}

std::string randomUUIDText() {
    uint8_t bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw DraftError(draft_text::cannotCreate);
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace

std::string CodexDraftConfiguration::threadIDFrom(std::string_view reference) {
    const std::string text = trimmingWhitespaceAndNewlines(reference);
    if (auto uuid = canonicalUUID(text)) return *uuid;
    if (auto uuid = uuidFromTaskLink(text)) return *uuid;
    throw DraftError(draft_text::badReference);
}

CodexDraftConfiguration::CodexDraftConfiguration(std::string_view reference, std::string_view name, bool on)
    : enabled(on), threadID(threadIDFrom(reference)), taskName(taskNameFrom(name)) {}

CodexDraftConfiguration CodexDraftConfiguration::load(const std::filesystem::path& folder) {
    const Bytes bytes = DraftPrivateStore::read(folder / fileName, maximumFileBytes);
    const nlohmann::json json = nlohmann::json::parse(bytes.begin(), bytes.end());
    CodexDraftConfiguration stored;
    stored.enabled = json.at("enabled").get<bool>();
    stored.threadID = json.at("threadID").get<std::string>();
    stored.taskName = json.at("taskName").get<std::string>();
    const CodexDraftConfiguration validated(stored.threadID, stored.taskName, stored.enabled);
    if (!(validated == stored)) throw DraftError(draft_text::invalidSettings);
    return stored;
}

void CodexDraftConfiguration::save(const std::filesystem::path& folder) const {
    const CodexDraftConfiguration validated(threadID, taskName, enabled);
    nlohmann::ordered_json json;
    json["enabled"] = validated.enabled;
    json["threadID"] = validated.threadID;
    json["taskName"] = validated.taskName;
    const std::string text = json.dump();
    DraftPrivateStore::write(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()), folder / fileName);
}

Bytes DraftPrivateStore::read(const std::filesystem::path& file, size_t maximumBytes) {
    const UniqueFd folder = openPrivateFolder(file.parent_path());
    // Non-blocking, so that a named pipe put in its place cannot stall the open.
    UniqueFd fd(::openat(folder.get(), file.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
        const int error = errno;
        if (error == ELOOP) throw DraftError(draft_text::unsafeFile);  // a symbolic link
        // An item that exists but cannot be opened (a socket, another user's
        // file) is judged by its attributes first, as any unsafe item is.
        struct stat item {};
        if (::fstatat(folder.get(), file.filename().c_str(), &item, AT_SYMLINK_NOFOLLOW) == 0 &&
            !isPrivateFile(item, maximumBytes)) {
            throw DraftError(draft_text::unsafeFile);
        }
        throwSystemError(error, "open " + file.string());
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throwSystemError(errno, "stat " + file.string());
    if (!isPrivateFile(info, maximumBytes)) throw DraftError(draft_text::unsafeFile);
    // One byte past the limit tells a file that grew after the check.
    Bytes bytes(maximumBytes + 1);
    size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throwSystemError(errno, "read " + file.string());
        }
        filled += static_cast<size_t>(n);
    }
    if (filled > maximumBytes) throw DraftError(draft_text::unsafeFile);
    bytes.resize(filled);
    return bytes;
}

void DraftPrivateStore::write(ByteView bytes, const std::filesystem::path& file) {
    const std::filesystem::path folderPath = file.parent_path();
    createFolders(folderPath);
    const UniqueFd folder = openPrivateFolder(folderPath);
    const std::string temporary = ".ai-draft-" + randomUUIDText() + ".tmp";
    const std::string target = file.filename().string();

    UniqueFd fd(::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) throw DraftError(draft_text::cannotCreate);
    // Whatever happens from here, the temporary name is gone at the end (after a
    // successful rename there is nothing left to remove).
    struct RemoveTemporary {
        int folder;
        const std::string& name;
        ~RemoveTemporary() { ::unlinkat(folder, name.c_str(), 0); }
    } removeTemporary{folder.get(), temporary};

    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwSystemError(errno, "write " + temporary);
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0) throwSystemError(errno, "fsync " + temporary);
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), target.c_str()) != 0) {
        throw DraftError(draft_text::cannotSave);
    }
    // The rename itself is durable only once the folder is synced.
    if (::fsync(folder.get()) != 0) throwSystemError(errno, "fsync " + folderPath.string());
}

}  // namespace tavelo::host
