#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/coding/ByteCoding.h"
#include "core/wire/WireProtocol.h"

namespace tavelo {

// The clipboard content types host and deck accept, and the size limit of each.
namespace ClipboardPolicy {

inline constexpr std::string_view textMIME = "text/plain;charset=utf-8";
inline constexpr std::string_view pngMIME = "image/png";
inline constexpr std::string_view jpegMIME = "image/jpeg";
inline constexpr std::string_view fileMIME = "application/x-tavelo-file";
inline constexpr std::string_view errorMIME = "application/x-tavelo-clipboard-error";
// Sent as an errorMIME clipboard when the host's file items cannot go as one file.
inline constexpr std::string_view hostLocalFileNotice = "设备中转一次仅支持 1 个不超过 100 MB 的文件";

inline constexpr int64_t maximumTextBytes = 524'288;
inline constexpr int64_t maximumImageBytes = 4'194'304;
inline constexpr int64_t maximumFileBytes = 100'000'000;  // decimal 100 MB
inline constexpr int64_t maximumFileNameBytes = 1'024;
// A file payload: the data, the name and their two length fields.
inline constexpr int64_t maximumFilePayloadBytes = maximumFileBytes + maximumFileNameBytes + 6;

// The largest payload allowed for a content type (compared in lower case,
// exactly), or nothing when the type is not accepted.
std::optional<int64_t> maximumBytes(std::string_view mime);

}  // namespace ClipboardPolicy

// One file carried in a fileMIME clipboard: string16 name, varData32 data.
class ClipboardFilePayload {
public:
    // Throws WireError::invalidValue("clipboard filename") for an empty, too long,
    // "." or ".." name or one holding '/', '\' or NUL, and
    // invalidValue("clipboard file too large") for more than 100,000,000 bytes.
    ClipboardFilePayload(std::string filename, Bytes data);

    // Parses and validates an encoded payload; refuses trailing bytes.
    static ClipboardFilePayload fromEncoded(ByteView encoded);

    const std::string& filename() const { return filename_; }
    const Bytes& data() const { return data_; }
    Bytes encoded() const;

    bool operator==(const ClipboardFilePayload&) const = default;

private:
    std::string filename_;
    Bytes data_;
};

enum class ClipboardCommandAction : uint8_t { copy = 0, paste = 1, read = 2 };

std::optional<ClipboardCommandAction> clipboardCommandActionFromRaw(uint8_t raw);

// One clipboard item, either direction. The decoder lower-cases the type and
// refuses unknown types and payloads above the type's limit.
struct Clipboard {
    TAVELO_WIRE_RECORD(clipboard);
    uint32_t transferID = 0;
    std::string mime;
    Bytes payload;

    void encodePayload(ByteWriter& w) const;
    static Clipboard decode(ByteReader& r);
    bool operator==(const Clipboard&) const = default;
};

// Text the deck types on the Mac.
struct TextInput {
    TAVELO_WIRE_RECORD(textInput);
    std::string text;

    void encodePayload(ByteWriter& w) const;
    static TextInput decode(ByteReader& r);
    // The text where it lies in the reader's buffer, checked whole as UTF-8
    // there and not copied (ByteReader::getUtf8View); throws as decode does.
    static std::string_view textIn(ByteReader& r);
    bool operator==(const TextInput&) const = default;
};

// Deck to host: copy the selection, paste, or read the Mac's clipboard.
struct ClipboardCommand {
    TAVELO_WIRE_RECORD(clipboardCommand);
    ClipboardCommandAction action = ClipboardCommandAction::copy;
    uint32_t transferID = 0;

    void encodePayload(ByteWriter& w) const;
    static ClipboardCommand decode(ByteReader& r);
    bool operator==(const ClipboardCommand&) const = default;
};

// Host to deck: the outcome of a paste.
struct ClipboardResult {
    TAVELO_WIRE_RECORD(clipboardResult);
    uint32_t transferID = 0;
    bool success = false;
    std::string message;

    void encodePayload(ByteWriter& w) const;
    static ClipboardResult decode(ByteReader& r);
    bool operator==(const ClipboardResult&) const = default;
};

// One piece of the encoded payload of a large Clipboard. `data` is every byte
// after the four counters, with no length field.
struct ClipboardChunk {
    TAVELO_WIRE_RECORD(clipboardChunk);
    // Data bytes of every chunk but the last.
    static constexpr int64_t chunkBytes = 49'152;
    // An encoded Clipboard payload larger than this travels in chunks.
    static constexpr int64_t thresholdBytes = 98'304;
    // Bounds the decoder enforces.
    static constexpr uint32_t maximumCount = 2'035;
    static constexpr uint32_t maximumTotalBytes = ClipboardPolicy::maximumFilePayloadBytes + 1'024;

    uint32_t serial = 0;
    uint32_t index = 0;
    uint32_t count = 0;
    uint32_t totalBytes = 0;
    Bytes data;

    void encodePayload(ByteWriter& w) const;
    // Throws invalidValue("clipboard chunk") for a count of 0 or above 2,035, an
    // index not below count, totalBytes above 100,002,054 or more than 49,152 data bytes.
    static ClipboardChunk decode(ByteReader& r);
    bool operator==(const ClipboardChunk&) const = default;
};

}  // namespace tavelo
