#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/coding/ByteCoding.h"
#include "core/wire/WireProtocol.h"

namespace tavelo {

// Progress of one AI command request.
enum class AICommandState : uint8_t {
    queued = 0,
    running = 1,
    completed = 2,
    needsAttention = 3,
    failed = 4,
    unknown = 5,
    draftOpened = 6,
};

std::optional<AICommandState> aiCommandStateFromRaw(uint8_t raw);

// In JSON a state is its raw value (a number); an unknown number throws
// std::invalid_argument.
void to_json(nlohmann::json& json, AICommandState state);
void from_json(const nlohmann::json& json, AICommandState& state);

// Rules shared by the three AI command records. A request identifier is the
// text form of a UUID: exactly 36 bytes, 8-4-4-4-12 hexadecimal digits in either
// letter case, held and sent in lower case.
namespace AICommandCoding {

inline constexpr int64_t requestIDBytes = 36;

// Whether `requestID` is a valid identifier (either letter case).
bool validateID(std::string_view requestID);

// Reads an identifier and returns it in lower case. Throws WireError.
std::string requestID(ByteReader& reader);

// Reads a length-prefixed UTF-8 text of at most `maximumBytes` bytes; the bound
// is checked before the bytes are read. Throws WireError.
std::string text(ByteReader& reader, int64_t maximumBytes);

// True when the text holds nothing but white space and newlines.
bool isBlank(std::string_view text);

}  // namespace AICommandCoding

// Deck to host: hands a text command to the AI assistant under a request identifier.
// The constructor requires a valid identifier and a text that is valid UTF-8, not
// blank and at most maximumTextBytes long; it throws std::invalid_argument
// otherwise, so no record breaks these rules.
class AICommandRequest {
public:
    TAVELO_WIRE_RECORD(aiCommandRequest);
    static constexpr int64_t maximumTextBytes = 8'192;

    AICommandRequest(std::string_view requestID, std::string text);

    const std::string& requestID() const { return requestID_; }
    // The command as given, not trimmed.
    const std::string& text() const { return text_; }

    void encodePayload(ByteWriter& w) const;
    // Refuses trailing bytes.
    static AICommandRequest decode(ByteReader& r);
    bool operator==(const AICommandRequest&) const = default;

private:
    struct Checked {};
    AICommandRequest(Checked, std::string requestID, std::string text);

    std::string requestID_;
    std::string text_;
};

// Reports the state of a request with an optional text. The constructor requires
// a valid identifier and a UTF-8 text of at most maximumTextBytes (throws
// std::invalid_argument otherwise).
class AICommandResult {
public:
    TAVELO_WIRE_RECORD(aiCommandResult);
    static constexpr int64_t maximumTextBytes = 32'768;

    AICommandResult(std::string_view requestID, AICommandState state, std::string text);

    const std::string& requestID() const { return requestID_; }
    AICommandState state() const { return state_; }
    const std::string& text() const { return text_; }

    void encodePayload(ByteWriter& w) const;
    // Refuses trailing bytes.
    static AICommandResult decode(ByteReader& r);
    bool operator==(const AICommandResult&) const = default;

private:
    struct Checked {};
    AICommandResult(Checked, std::string requestID, AICommandState state, std::string text);

    std::string requestID_;
    AICommandState state_;
    std::string text_;
};

// Asks for the state of a request. The constructor requires a valid identifier
// (throws std::invalid_argument otherwise).
class AICommandQuery {
public:
    TAVELO_WIRE_RECORD(aiCommandQuery);

    explicit AICommandQuery(std::string_view requestID);

    const std::string& requestID() const { return requestID_; }

    void encodePayload(ByteWriter& w) const;
    // Refuses trailing bytes.
    static AICommandQuery decode(ByteReader& r);
    bool operator==(const AICommandQuery&) const = default;

private:
    struct Checked {};
    AICommandQuery(Checked, std::string requestID);

    std::string requestID_;
};

}  // namespace tavelo
