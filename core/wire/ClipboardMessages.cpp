/*
 * Codes the clipboard records, typed text, and the file container that holds a filename with its
 * data. ClipboardPolicy decides which MIME types are accepted and how large each may be, and
 * Clipboard::decode asks it before reading a payload. The file container has its own coding,
 * separate from the records; both creating and parsing one go through the same constructor, so the
 * name and size rules hold either way. Large content can also travel as numbered chunks, each of
 * which is checked on its own when decoded.
 */
#include "core/wire/ClipboardMessages.h"

namespace tavelo {

namespace {

// The accepted types are ASCII, so ASCII lower-casing decides acceptance exactly.
std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

// Letter case in the type does not matter. The result is a limit in bytes, and nullopt means that
// the type is not accepted at all. Error messages share the limit for text.
std::optional<int64_t> ClipboardPolicy::maximumBytes(std::string_view mime) {
    const std::string lower = lowercased(mime);
    if (lower == textMIME || lower == errorMIME) return maximumTextBytes;
    if (lower == pngMIME || lower == jpegMIME) return maximumImageBytes;
    if (lower == fileMIME) return maximumFilePayloadBytes;
    return std::nullopt;
}

// --- ClipboardFilePayload ---------------------------------------------------

ClipboardFilePayload::ClipboardFilePayload(std::string filename, Bytes data)
    : filename_(std::move(filename)), data_(std::move(data)) {
    const auto bad = [] { return WireError::invalidValue("clipboard filename"); };
    if (filename_.empty()) throw bad();
    if (static_cast<int64_t>(filename_.size()) > ClipboardPolicy::maximumFileNameBytes) throw bad();
    // These two names stand for directories, not files.
    if (filename_ == "." || filename_ == "..") throw bad();
    // The explicit length of 3 keeps the NUL in the set of refused characters; without it the view
    // would end before the NUL and only the two slashes would be searched for.
    if (filename_.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) throw bad();
    // A name must be text: the wire form is UTF-8.
    if (!isValidUtf8(filename_)) throw bad();
    if (static_cast<int64_t>(data_.size()) > ClipboardPolicy::maximumFileBytes) {
        throw WireError::invalidValue("clipboard file too large");
    }
}

ClipboardFilePayload ClipboardFilePayload::fromEncoded(ByteView encoded) {
    ByteReader reader(encoded);
    std::string filename = reader.getString16();
    Bytes data = reader.getVarData32();
    if (!reader.isAtEnd()) throw WireError::invalidValue("clipboard file trailing bytes");
    // The constructor checks the name and data size, so encoded input that breaks those rules
    // throws WireError from here too.
    return ClipboardFilePayload(std::move(filename), std::move(data));
}

Bytes ClipboardFilePayload::encoded() const {
    // The 6 covers the two length fields, 2 bytes for the name and 4 for the data. A 5-byte name
    // with 100 bytes of data needs 111.
    ByteWriter writer(data_.size() + filename_.size() + 6);
    writer.putString16(filename_);
    writer.putVarData32(data_);
    return std::move(writer).data();
}

std::optional<ClipboardCommandAction> clipboardCommandActionFromRaw(uint8_t raw) {
    if (raw > 2) return std::nullopt;
    return static_cast<ClipboardCommandAction>(raw);
}

// --- Clipboard --------------------------------------------------------------

void Clipboard::encodePayload(ByteWriter& w) const {
    w.putU32(transferID);
    w.putString16(mime);
    w.putVarData32(payload);
}

Clipboard Clipboard::decode(ByteReader& r) {
    Clipboard c;
    c.transferID = r.getU32();
    // Stored in lower case, so a decoded type can differ in letter case from the one sent.
    c.mime = lowercased(r.getString16());
    const auto limit = ClipboardPolicy::maximumBytes(c.mime);
    if (!limit) throw WireError::invalidValue("clipboard mime");
    const uint32_t length = r.getU32();
    // The limit depends on the type, so the type has to precede the length on the wire, and the
    // test has to precede reading the payload.
    if (static_cast<int64_t>(length) > *limit) throw WireError::invalidValue("clipboard payload too large");
    c.payload = r.getBytes(length);
    return c;
}

// --- TextInput --------------------------------------------------------------

void TextInput::encodePayload(ByteWriter& w) const {
    w.putVarData32(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Copies the characters into a string of its own, while textIn returns only a view that must not
// outlive the bytes behind it.
TextInput TextInput::decode(ByteReader& r) { return TextInput{.text = std::string(textIn(r))}; }

std::string_view TextInput::textIn(ByteReader& r) { return r.getUtf8View(r.getU32()); }

// --- ClipboardCommand and ClipboardResult -----------------------------------

void ClipboardCommand::encodePayload(ByteWriter& w) const {
    w.putU8(static_cast<uint8_t>(action));
    w.putU32(transferID);
}

ClipboardCommand ClipboardCommand::decode(ByteReader& r) {
    auto action = clipboardCommandActionFromRaw(r.getU8());
    if (!action) throw WireError::invalidValue("ClipboardCommandAction");
    ClipboardCommand c;
    c.action = *action;
    c.transferID = r.getU32();
    return c;
}

void ClipboardResult::encodePayload(ByteWriter& w) const {
    w.putU32(transferID);
    w.putBool(success);
    w.putString16(message);
}

ClipboardResult ClipboardResult::decode(ByteReader& r) {
    ClipboardResult c;
    c.transferID = r.getU32();
    // Any non-zero byte counts as success.
    c.success = r.getU8() != 0;
    c.message = r.getString16();
    return c;
}

// --- ClipboardChunk ---------------------------------------------------------

void ClipboardChunk::encodePayload(ByteWriter& w) const {
    w.putU32(serial);
    w.putU32(index);
    w.putU32(count);
    w.putU32(totalBytes);
    w.putData(data);
}

ClipboardChunk ClipboardChunk::decode(ByteReader& r) {
    ClipboardChunk c;
    c.serial = r.getU32();
    c.index = r.getU32();
    c.count = r.getU32();
    c.totalBytes = r.getU32();
    // The index counts from zero: with a count of 3, indexes 0 to 2 pass and 3 is refused. The
    // data has no length field, so its size is judged by what remains in the reader, before it is
    // taken.
    if (c.count == 0 || c.index >= c.count || c.totalBytes > maximumTotalBytes || r.remaining() > chunkBytes ||
        c.count > maximumCount) {
        throw WireError::invalidValue("clipboard chunk");
    }
    c.data = r.getRemaining();
    return c;
}

}  // namespace tavelo
