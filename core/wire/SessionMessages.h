#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/coding/ByteCoding.h"
#include "core/wire/WireProtocol.h"

namespace tavelo {

// Codec of every record made of one u32; the field is required.
struct SingleWordCodec {
    static void encode(ByteWriter& w, uint32_t value) { w.putU32(value); }
    static uint32_t decode(ByteReader& r) { return r.getU32(); }
};

// Codec of every record made of one byte: a Bool as 1 or 0, an enumeration as
// its case's value. What a missing or unknown byte means is each record's own rule.
struct SingleByteCodec {
    static void encode(ByteWriter& w, uint8_t value) { w.putU8(value); }
    // The byte, required.
    static uint8_t decode(ByteReader& r) { return r.getU8(); }
    // The byte, or nothing when the payload has ended.
    static std::optional<uint8_t> decodeIfPresent(ByteReader& r) {
        if (r.remaining() < 1) return std::nullopt;
        return r.getU8();
    }
};

enum class KeyframeRequestReason : uint8_t { loss = 0, resync = 1 };

// Deck to host: keeps the session alive and measures the round trip.
struct Heartbeat {
    TAVELO_WIRE_RECORD(heartbeat);
    uint32_t seq = 0;
    uint64_t txTimestampNanos = 0;  // the deck's send time
    void encodePayload(ByteWriter& w) const;
    static Heartbeat decode(ByteReader& r);
    bool operator==(const Heartbeat&) const = default;
};

// Host to deck: answers one heartbeat with the host's wall-clock time at receipt.
struct HeartbeatAck {
    TAVELO_WIRE_RECORD(heartbeatAck);
    uint32_t seq = 0;
    uint64_t rxTimestampNanos = 0;
    void encodePayload(ByteWriter& w) const;
    static HeartbeatAck decode(ByteReader& r);
    bool operator==(const HeartbeatAck&) const = default;
};

// Deck to host: the video bitrate the deck asks for.
struct BitrateHint {
    TAVELO_WIRE_RECORD(bitrateHint);
    uint32_t targetKbps = 0;
    void encodePayload(ByteWriter& w) const { SingleWordCodec::encode(w, targetKbps); }
    static BitrateHint decode(ByteReader& r) { return BitrateHint{SingleWordCodec::decode(r)}; }
    bool operator==(const BitrateHint&) const = default;
};

// Deck to host: asks for a key frame. A missing or unknown reason reads as loss.
struct RequestKeyframe {
    TAVELO_WIRE_RECORD(requestKeyframe);
    KeyframeRequestReason reason = KeyframeRequestReason::loss;
    void encodePayload(ByteWriter& w) const;
    static RequestKeyframe decode(ByteReader& r);
    bool operator==(const RequestKeyframe&) const = default;
};

// Host to deck: another deck holds the session.
struct SessionBusy {
    TAVELO_WIRE_RECORD(sessionBusy);
    std::string activeClientName;
    bool allowTakeover = true;  // a payload without the flag byte allows takeover
    void encodePayload(ByteWriter& w) const;
    static SessionBusy decode(ByteReader& r);
    bool operator==(const SessionBusy&) const = default;
};

// Deck to host: the answer to SessionBusy. Only `confirmed` true takes over.
struct TakeoverSession {
    TAVELO_WIRE_RECORD(takeoverSession);
    bool confirmed = true;  // an empty payload confirms
    void encodePayload(ByteWriter& w) const;
    static TakeoverSession decode(ByteReader& r);
    bool operator==(const TakeoverSession&) const = default;
};

}  // namespace tavelo
