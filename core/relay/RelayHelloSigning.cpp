/*
 * Signs and checks the hello that a host or deck presents to the relay, and reads the relay's
 * refusal. signedFields() and verify() both build the signed bytes with canonicalMessage(), so the
 * room, role and time are all covered by the signature. Signing is optional: without a signature
 * the fields stay empty, and verify() calls such a hello unsigned, which isAccepted() allows. A
 * refusal travels back as the verdict's wire text, from which RelayHelloRejection recovers the
 * verdict and, for clock skew, the relay's time.
 */
#include "core/relay/RelayHelloSigning.h"

#include <cmath>
#include <limits>

#include "base/coding/Base64.h"
#include "core/secure/PairingCrypto.h"
#include "tavelo/CryptoLabels.h"

namespace tavelo {

namespace {

// A JSON number that is a whole, non-negative value representable in 64 bits.
std::optional<uint64_t> wholeUnsigned(const nlohmann::json& value) {
    // Must come before the signed case, because is_number_integer() is true for unsigned values
    // too and values above 2^63 - 1 do not fit int64_t.
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer()) {
        const int64_t v = value.get<int64_t>();
        if (v < 0) return std::nullopt;
        return static_cast<uint64_t>(v);
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // The last bound is 2^64, exactly representable as a double and the first value whose cast
        // would be undefined. 1700.0 passes as 1700; 1700.5 does not.
        if (!std::isfinite(v) || v < 0 || std::floor(v) != v || v >= 18446744073709551616.0) return std::nullopt;
        return static_cast<uint64_t>(v);
    }
    return std::nullopt;
}

// A missing field, a non-string, bad Base64 and a wrong decoded length all give the same empty
// result, which verify() reports as malformed.
std::optional<Bytes> base64Field(const nlohmann::json& hello, std::string_view name, size_t size) {
    auto it = hello.find(name);
    if (it == hello.end() || !it->is_string()) return std::nullopt;
    auto bytes = base64Decode(it->get_ref<const std::string&>());
    if (!bytes || bytes->size() != size) return std::nullopt;
    return bytes;
}

}  // namespace

// These words are part of the signed message, so changing one invalidates signatures made with the
// old text.
std::string_view relayRoleText(RelayRole role) { return role == RelayRole::host ? "host" : "deck"; }

std::string_view wireText(RelayHelloVerdict verdict) {
    switch (verdict) {
        case RelayHelloVerdict::unsignedHello: return "unsigned";
        case RelayHelloVerdict::signedHello: return "signed";
        case RelayHelloVerdict::malformed: return "malformed";
        case RelayHelloVerdict::roomMismatch: return "roomMismatch";
        case RelayHelloVerdict::badSignature: return "badSignature";
        case RelayHelloVerdict::clockSkew: return "clockSkew";
    }
    // Reached only by a value that no case names; it is reported with a text that the other end
    // reads as a refusal.
    return "malformed";
}

// Searches wireText() in reverse, so each wire text is written in one place. The match is exact,
// including case.
std::optional<RelayHelloVerdict> relayHelloVerdictFromWireText(std::string_view text) {
    for (auto verdict : allRelayHelloVerdicts) {
        if (wireText(verdict) == text) return verdict;
    }
    return std::nullopt;
}

bool isAccepted(RelayHelloVerdict verdict) {
    return verdict == RelayHelloVerdict::unsignedHello || verdict == RelayHelloVerdict::signedHello;
}

std::string_view RelayHelloSigning::messagePrefix() { return CryptoLabels::relayHelloPrefix; }

// Room "abc", role deck and time 1700 give the prefix followed by "|abc|deck|1700". Signer and
// verifier must produce identical bytes, so any change to the order, separators or number format
// breaks verification between them.
Bytes RelayHelloSigning::canonicalMessage(std::string_view room, RelayRole role, uint64_t timestamp) {
    std::string text;
    // The 30 extra bytes cover three separators, a four-letter role and up to 20 digits of a
    // 64-bit number.
    text.reserve(messagePrefix().size() + room.size() + 30);
    text += messagePrefix();
    text += '|';
    text += room;
    text += '|';
    text += relayRoleText(role);
    text += '|';
    text += std::to_string(timestamp);
    return Bytes(text.begin(), text.end());
}

RelayHelloSigner RelayHelloSigning::identitySigner(const IdentityKey& key) {
    // The key is captured by copy, so the signer stays usable after the caller's reference is
    // gone. A CryptoError becomes an empty result, which leads signedFields() to add no fields.
    return [key](ByteView message) -> std::optional<RelayHelloSignature> {
        try {
            return RelayHelloSignature{key.publicKey(), key.sign(message)};
        } catch (const CryptoError&) {
            return std::nullopt;
        }
    };
}

// Returns all three fields or none, because verify() treats a partial set as malformed. The
// timestamp sent must be the one that was signed.
nlohmann::json RelayHelloSigning::signedFields(std::string_view room, RelayRole role, uint64_t timestamp,
                                               const RelayHelloSigner& signer) {
    nlohmann::json fields = nlohmann::json::object();
    if (!signer) return fields;
    auto signature = signer(canonicalMessage(room, role, timestamp));
    if (!signature) return fields;
    fields[std::string(publicKeyField)] = base64Encode(signature->publicKey);
    fields[std::string(timestampField)] = timestamp;
    fields[std::string(signatureField)] = base64Encode(signature->signature);
    return fields;
}

// Checks run from form to room, signature and finally clock, and the first failure decides the
// verdict. clockSkew therefore means that the signature itself was valid.
RelayHelloVerdict RelayHelloSigning::verify(const nlohmann::json& hello, uint64_t now) {
    using V = RelayHelloVerdict;
    if (!hello.is_object()) return V::malformed;
    const bool hasKey = hello.contains(publicKeyField);
    const bool hasTime = hello.contains(timestampField);
    const bool hasSignature = hello.contains(signatureField);
    if (!hasKey && !hasTime && !hasSignature) return V::unsignedHello;
    if (!hasKey || !hasTime || !hasSignature) return V::malformed;

    auto room = hello.find("room");
    if (room == hello.end() || !room->is_string()) return V::malformed;
    auto roleValue = hello.find("role");
    if (roleValue == hello.end() || !roleValue->is_string()) return V::malformed;
    RelayRole role;
    if (*roleValue == "host") {
        role = RelayRole::host;
    } else if (*roleValue == "deck") {
        role = RelayRole::deck;
    } else {
        return V::malformed;
    }
    auto publicKey = base64Field(hello, publicKeyField, PairingCrypto::publicKeyBytes);
    if (!publicKey) return V::malformed;
    auto signature = base64Field(hello, signatureField, PairingCrypto::signatureBytes);
    if (!signature) return V::malformed;
    auto timestamp = wholeUnsigned(hello.at(timestampField));
    if (!timestamp) return V::malformed;
    // Any 32 bytes are accepted as an Ed25519 public key by the library; a key
    // that is not a curve point simply fails to verify below.

    const std::string& roomText = room->get_ref<const std::string&>();
    // The room must be the fingerprint of the presented key. A hello correctly signed with another
    // key is still refused, since that key does not own the room name.
    if (PairingCrypto::fingerprint(*publicKey) != roomText) return V::roomMismatch;
    if (!PairingCrypto::isValidSignature(*signature, canonicalMessage(roomText, role, *timestamp), *publicKey)) {
        return V::badSignature;
    }
    // Subtracts the smaller from the larger because unsigned arithmetic would wrap: with now 100
    // and timestamp 130 the difference is 30, not 2^64 - 30. Clocks fast and slow are treated
    // alike, and a difference equal to the maximum still passes.
    const uint64_t difference = now >= *timestamp ? now - *timestamp : *timestamp - now;
    return difference <= static_cast<uint64_t>(maximumClockSkew) ? V::signedHello : V::clockSkew;
}

std::optional<RelayHelloRejection> RelayHelloRejection::parse(const nlohmann::json& event) {
    if (!event.is_object()) return std::nullopt;
    auto kind = event.find("event");
    if (kind == event.end() || !kind->is_string() || *kind != "error") return std::nullopt;
    auto code = event.find(RelayHelloSigning::errorCodeField);
    if (code == event.end() || !code->is_string()) return std::nullopt;
    const std::string& codeText = code->get_ref<const std::string&>();
    auto verdict = relayHelloVerdictFromWireText(codeText);
    // An error event whose code is an accepting verdict, such as "signed", contradicts itself and
    // is not taken as a rejection.
    if (!verdict || isAccepted(*verdict)) return std::nullopt;

    RelayHelloRejection rejection;
    rejection.verdict = *verdict;
    auto message = event.find("message");
    // The code text stands in when the event has no readable message.
    rejection.message = message != event.end() && message->is_string() ? message->get<std::string>() : codeText;
    // The time is read only for clockSkew. A missing or unusable time leaves relayTime empty but
    // does not discard the rejection.
    if (*verdict == RelayHelloVerdict::clockSkew) {
        auto now = event.find(RelayHelloSigning::relayTimeField);
        if (now != event.end() && now->is_number()) {
            if (now->is_number_unsigned()) {
                rejection.relayTime = now->get<uint64_t>();
            } else if (now->is_number_integer()) {
                if (now->get<int64_t>() >= 0) rejection.relayTime = static_cast<uint64_t>(now->get<int64_t>());
            } else {
                const double v = now->get<double>();
                // The fraction is dropped; values outside 64 bits are not a time.
                if (std::isfinite(v) && v >= 0 && v < 18446744073709551616.0) {
                    rejection.relayTime = static_cast<uint64_t>(v);
                }
            }
        }
    }
    return rejection;
}

// Positive when the local clock is ahead: local 1000 against relay 940 gives 60, and the reverse
// gives -60. Without a relay time there is no offset.
std::optional<int64_t> RelayHelloRejection::clockOffsetSeconds(uint64_t localTime) const {
    if (!relayTime) return std::nullopt;
    constexpr uint64_t largest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (localTime >= *relayTime) {
        const uint64_t ahead = localTime - *relayTime;
        if (ahead > largest) return std::nullopt;
        return static_cast<int64_t>(ahead);
    }
    const uint64_t behind = *relayTime - localTime;
    // Limiting the magnitude to 2^63 - 1 keeps both the cast and the negation below from
    // overflowing.
    if (behind > largest) return std::nullopt;
    return -static_cast<int64_t>(behind);
}

}  // namespace tavelo
