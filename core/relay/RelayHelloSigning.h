#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/coding/ByteCoding.h"

namespace tavelo {

class IdentityKey;

// The side a device takes in a relay room.
enum class RelayRole { host, deck };
std::string_view relayRoleText(RelayRole role);

// The signer's raw 32-byte Ed25519 public key and its 64-byte signature.
struct RelayHelloSignature {
    Bytes publicKey;
    Bytes signature;
    bool operator==(const RelayHelloSignature&) const = default;
};

// Signs the canonical hello text; nothing when signing fails.
using RelayHelloSigner = std::function<std::optional<RelayHelloSignature>(ByteView message)>;

// The relay's judgement of a hello.
enum class RelayHelloVerdict { unsignedHello, signedHello, malformed, roomMismatch, badSignature, clockSkew };

inline constexpr std::array<RelayHelloVerdict, 6> allRelayHelloVerdicts = {
    RelayHelloVerdict::unsignedHello, RelayHelloVerdict::signedHello,  RelayHelloVerdict::malformed,
    RelayHelloVerdict::roomMismatch,  RelayHelloVerdict::badSignature, RelayHelloVerdict::clockSkew,
};
// "unsigned", "signed", "malformed", "roomMismatch", "badSignature", "clockSkew".
std::string_view wireText(RelayHelloVerdict verdict);
std::optional<RelayHelloVerdict> relayHelloVerdictFromWireText(std::string_view text);
// True for an unsigned or a correctly signed hello.
bool isAccepted(RelayHelloVerdict verdict);

// Signing and judging the hello a device sends when it joins a relay room: the
// hello may prove that the sender holds the identity key whose fingerprint
// names the room.
struct RelayHelloSigning {
    RelayHelloSigning() = delete;

    static std::string_view messagePrefix();  // the 18-character domain label
    static constexpr std::string_view publicKeyField = "pubkey";
    static constexpr std::string_view timestampField = "ts";
    static constexpr std::string_view signatureField = "sig";
    static constexpr std::string_view errorCodeField = "code";
    static constexpr std::string_view relayTimeField = "now";
    static constexpr double maximumClockSkew = 300;

    // prefix "|" room "|" role "|" decimal timestamp, as UTF-8 bytes.
    static Bytes canonicalMessage(std::string_view room, RelayRole role, uint64_t timestamp);
    // A signer holding the identity key.
    static RelayHelloSigner identitySigner(const IdentityKey& key);
    // "pubkey", "ts" and "sig" to merge into the hello; an empty object without a
    // signer or when signing fails.
    static nlohmann::json signedFields(std::string_view room, RelayRole role, uint64_t timestamp,
                                       const RelayHelloSigner& signer);
    // The verdict on a hello object, with the verifier's Unix time in seconds.
    static RelayHelloVerdict verify(const nlohmann::json& hello, uint64_t now);
};

// The relay's refusal of a hello, read from its "error" event.
struct RelayHelloRejection {
    RelayHelloVerdict verdict = RelayHelloVerdict::malformed;
    std::string message;
    std::optional<uint64_t> relayTime;  // Unix seconds; only with clockSkew

    // Nothing when the event is not a hello rejection.
    static std::optional<RelayHelloRejection> parse(const nlohmann::json& event);
    // Local time minus relay time (positive: the local clock is ahead); nothing
    // without a relay time or when the difference does not fit.
    std::optional<int64_t> clockOffsetSeconds(uint64_t localTime) const;

    bool operator==(const RelayHelloRejection&) const = default;
};

}  // namespace tavelo
