#pragma once

#include <cstdint>
#include <optional>

#include "base/coding/ByteCoding.h"
#include "core/wire/WireProtocol.h"

namespace tavelo {

// How the two sides authenticate: by a shared secret (the LAN PIN or the
// relay connection code), or by identity keys trusted from an earlier pairing.
enum class PairMode : uint8_t { pin = 0, tofu = 1 };

enum class PairFailureReason : uint8_t {
    none = 0,
    wrongPIN = 1,
    identityChanged = 2,
    protocolMismatch = 3,
    lockedOut = 4,
    cancelled = 5,
};

constexpr std::optional<PairMode> pairModeFromRaw(uint8_t raw) {
    if (raw > 1) return std::nullopt;
    return static_cast<PairMode>(raw);
}

constexpr std::optional<PairFailureReason> pairFailureReasonFromRaw(uint8_t raw) {
    if (raw > 5) return std::nullopt;
    return static_cast<PairFailureReason>(raw);
}

// Initiator to responder: opens the exchange in the given mode.
struct PairBegin {
    TAVELO_WIRE_RECORD(pairBegin);
    PairMode mode = PairMode::pin;
    void encodePayload(ByteWriter& w) const;
    static PairBegin decode(ByteReader& r);  // invalidValue("PairMode") for an unknown mode
    bool operator==(const PairBegin&) const = default;
};

// Both ways: a raw X25519 ephemeral public key. The length is checked by the
// key exchange, not here.
struct KXEphemeral {
    TAVELO_WIRE_RECORD(kxEphemeral);
    Bytes publicKey;
    void encodePayload(ByteWriter& w) const;
    static KXEphemeral decode(ByteReader& r);
    bool operator==(const KXEphemeral&) const = default;
};

// Both ways: a confirmation tag proving knowledge of the shared secret.
struct KXConfirm {
    TAVELO_WIRE_RECORD(kxConfirm);
    Bytes tag;
    void encodePayload(ByteWriter& w) const;
    static KXConfirm decode(ByteReader& r);
    bool operator==(const KXConfirm&) const = default;
};

// Both ways: the sender's Ed25519 identity public key and its signature over
// both ephemeral public keys.
struct PairIdentity {
    TAVELO_WIRE_RECORD(pairIdentity);
    Bytes longTermPublicKey;
    Bytes signature;
    void encodePayload(ByteWriter& w) const;
    static PairIdentity decode(ByteReader& r);
    bool operator==(const PairIdentity&) const = default;
};

// Both ways: the side that fails tells why; the other echoes it.
struct PairResult {
    TAVELO_WIRE_RECORD(pairResult);
    bool ok = false;
    PairFailureReason reason = PairFailureReason::none;
    uint8_t retriesRemaining = 0;
    void encodePayload(ByteWriter& w) const;
    static PairResult decode(ByteReader& r);  // invalidValue("PairFailureReason") for an unknown reason
    bool operator==(const PairResult&) const = default;
};

// A setup record with a defined layout that the current exchange does not use.
struct SessionKeys {
    TAVELO_WIRE_RECORD(sessionKeys);
    uint32_t sessionKeyId = 0;
    void encodePayload(ByteWriter& w) const;
    static SessionKeys decode(ByteReader& r);
    bool operator==(const SessionKeys&) const = default;
};

}  // namespace tavelo
