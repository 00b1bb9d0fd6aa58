/*
 * Checks and codes three AI command records: a request with its text, a result with a state and
 * text, and a query holding just an identifier. A record is made in one of two ways. The public
 * constructors check their arguments and throw std::invalid_argument; decode checks the bytes as
 * it reads them, throws WireError, and ends in the private Checked constructor. Both ways store
 * the identifier in lower case, so records whose identifiers differ only in letter case compare
 * equal. Each decode reads fields in the order encodePayload writes them and insists that nothing
 * is left over.
 */
#include "core/wire/AICommandMessages.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace tavelo {

std::optional<AICommandState> aiCommandStateFromRaw(uint8_t raw) {
    // The states run from 0 to draftOpened without gaps, so one comparison decides: 6 is accepted,
    // 7 gives nullopt. A state added after draftOpened has to move this bound.
    if (raw > static_cast<uint8_t>(AICommandState::draftOpened)) return std::nullopt;
    return static_cast<AICommandState>(raw);
}

void to_json(nlohmann::json& json, AICommandState state) { json = static_cast<uint8_t>(state); }

void from_json(const nlohmann::json& json, AICommandState& state) {
    // Negative numbers, fractions and strings are refused here, before get could convert them.
    if (!json.is_number_unsigned()) throw std::invalid_argument("AICommandState");
    const auto raw = json.get<uint64_t>();
    // The range is tested on the wide value, because narrowing first would turn 256 into 0 and
    // accept it as queued.
    auto decoded = raw <= 0xFF ? aiCommandStateFromRaw(static_cast<uint8_t>(raw)) : std::nullopt;
    if (!decoded) throw std::invalid_argument("AICommandState");
    state = *decoded;
}

namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string lowercased(std::string_view id) {
    std::string out(id);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// White space and line breaks: the characters of Unicode's White_Space property.
bool isWhiteSpace(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string checkedID(std::string_view requestID) {
    // The constructors call this while initialising requestID_, so a bad identifier throws before
    // the text is looked at.
    if (!AICommandCoding::validateID(requestID)) throw std::invalid_argument("AI request ID");
    return lowercased(requestID);
}

void expectAtEnd(const ByteReader& r, const char* what) {
    if (!r.isAtEnd()) throw WireError::invalidValue(what);
}

}  // namespace

namespace AICommandCoding {

bool validateID(std::string_view id) {
    if (static_cast<int64_t>(id.size()) != requestIDBytes) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
        // The size test above makes these fixed positions valid. Groups of 8, 4, 4, 4 and 12
        // digits put the hyphens at 8, 13, 18 and 23, and every other byte must be a hexadecimal
        // digit.
        if (hyphenPlace ? id[i] != '-' : !isHexDigit(id[i])) return false;
    }
    return true;
}

std::string requestID(ByteReader& reader) {
    // text refuses more than 36 bytes before reading them; a shorter identifier gets through it
    // and is refused by validateID.
    std::string id = text(reader, requestIDBytes);
    if (!validateID(id)) throw WireError::invalidValue("AI request ID");
    return lowercased(id);
}

std::string text(ByteReader& reader, int64_t maximumBytes) {
    const uint16_t count = reader.getU16();
    if (count > maximumBytes) throw WireError::invalidValue("AI text too long");
    const Bytes raw = reader.getBytes(count);
    if (!isValidUtf8(raw)) throw WireError::invalidValue("AI text UTF-8");
    return std::string(raw.begin(), raw.end());
}

bool isBlank(std::string_view text) {
    // Callers pass valid UTF-8.
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        // The lead byte gives the sequence length, and the continuation bytes add six bits each.
        // For E3 80 80 the length is 3 and cp goes from 0x3 to 0xC0 to 0x3000, which is white
        // space.
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // A sequence cut off by the end of the text counts as not blank, which keeps the loop
        // below inside the view.
        if (i + length > text.size()) return false;
        uint32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
        for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
        if (!isWhiteSpace(cp)) return false;
        i += length;
    }
    // An empty text also ends here and so counts as blank.
    return true;
}

}  // namespace AICommandCoding

// AICommandRequest

AICommandRequest::AICommandRequest(std::string_view requestID, std::string text)
    : requestID_(checkedID(requestID)), text_(std::move(text)) {
    // Tests the member, since the parameter has been moved from. The UTF-8 test stands before
    // isBlank, which relies on valid input.
    if (static_cast<int64_t>(text_.size()) > maximumTextBytes || !isValidUtf8(text_) ||
        AICommandCoding::isBlank(text_))
        throw std::invalid_argument("AI request text");
}

// Takes its arguments unchecked: decode has already applied the same rules, and the Checked tag
// keeps this overload apart from the public constructor.
AICommandRequest::AICommandRequest(Checked, std::string requestID, std::string text)
    : requestID_(std::move(requestID)), text_(std::move(text)) {}

void AICommandRequest::encodePayload(ByteWriter& w) const {
    w.putString16(requestID_);
    w.putString16(text_);
}

AICommandRequest AICommandRequest::decode(ByteReader& r) {
    std::string id = AICommandCoding::requestID(r);
    std::string text = AICommandCoding::text(r, maximumTextBytes);
    if (AICommandCoding::isBlank(text) || !r.isAtEnd()) throw WireError::invalidValue("Invalid AI request");
    return AICommandRequest(Checked{}, std::move(id), std::move(text));
}

// AICommandResult

AICommandResult::AICommandResult(std::string_view requestID, AICommandState state, std::string text)
    : requestID_(checkedID(requestID)), state_(state), text_(std::move(text)) {
    if (static_cast<int64_t>(text_.size()) > maximumTextBytes || !isValidUtf8(text_))
        throw std::invalid_argument("AI result text");
}

AICommandResult::AICommandResult(Checked, std::string requestID, AICommandState state, std::string text)
    : requestID_(std::move(requestID)), state_(state), text_(std::move(text)) {}

void AICommandResult::encodePayload(ByteWriter& w) const {
    w.putString16(requestID_);
    w.putU8(static_cast<uint8_t>(state_));
    w.putString16(text_);
}

AICommandResult AICommandResult::decode(ByteReader& r) {
    std::string id = AICommandCoding::requestID(r);
    const auto state = aiCommandStateFromRaw(r.getU8());
    if (!state) throw WireError::invalidValue("AI command state");
    // Unlike a request, a result may carry an empty or blank text, so only length and UTF-8 are
    // checked.
    std::string text = AICommandCoding::text(r, maximumTextBytes);
    expectAtEnd(r, "Trailing AI result bytes");
    return AICommandResult(Checked{}, std::move(id), *state, std::move(text));
}

// AICommandQuery

AICommandQuery::AICommandQuery(std::string_view requestID) : requestID_(checkedID(requestID)) {}

AICommandQuery::AICommandQuery(Checked, std::string requestID) : requestID_(std::move(requestID)) {}

void AICommandQuery::encodePayload(ByteWriter& w) const { w.putString16(requestID_); }

AICommandQuery AICommandQuery::decode(ByteReader& r) {
    std::string id = AICommandCoding::requestID(r);
    expectAtEnd(r, "Trailing AI query bytes");
    return AICommandQuery(Checked{}, std::move(id));
}

}  // namespace tavelo
