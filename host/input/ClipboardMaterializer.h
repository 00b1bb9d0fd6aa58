#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/coding/ByteCoding.h"
#include "core/wire/ClipboardMessages.h"
#include "platform/Clipboard.h"

namespace tavelo {

// What a clipboard read takes from the pasteboard (on the main thread).
struct ClipboardCaptureInput {
    std::vector<std::filesystem::path> fileURLs;  // local paths, duplicates removed
    bool hasFileIntent = false;
    std::optional<Bytes> png;
    std::optional<Bytes> tiff;
    std::optional<std::string> text;

    static ClipboardCaptureInput capture(const std::vector<platform::PasteboardItem>& items);
};

// Turns what the pasteboard held into the record a clipboard read sends: one
// file, a PNG or JPEG of at most 4,194,304 bytes, text of at most 524,288
// bytes, or an error record with a Chinese text. The transfer id is 0. Reads
// files and re-encodes images: never on the main thread.
class ClipboardMaterializer {
public:
    static constexpr std::string_view imageTooLargeText = "图片超过 4 MB，未复制";
    static constexpr std::string_view nothingToCopyText = "电脑剪贴板里没有可复制的文本、图片或文件";
    static constexpr std::string_view textTooLargeText = "文本超过 512 KB，未复制";

    static Clipboard materialize(const ClipboardCaptureInput& input);
    static Clipboard error(std::string_view text);
    // A TIFF brought to a PNG or JPEG record (or the too-large error); nothing
    // when the TIFF is not a readable picture.
    static std::optional<Clipboard> fromTIFF(ByteView tiff);
    // The file as a file record; nothing when it is not a regular file of at
    // most 100,000,000 bytes, cannot be read, or its name is not allowed.
    static std::optional<Clipboard> transferableFile(const std::filesystem::path& path);
    // The local path of a "file://" URL; nothing for anything else.
    static std::optional<std::filesystem::path> pathOfFileURL(std::string_view url);
};

}  // namespace tavelo
