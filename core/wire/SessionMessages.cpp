/*
 * Encodes and decodes the session records. Both heartbeat records need all 12 bytes of their
 * shared layout. The others end in one byte that may be missing, and each decoder gives that
 * absence its own meaning, using decodeIfPresent to tell it from a zero byte.
 */
#include "core/wire/SessionMessages.h"

namespace tavelo {

namespace {

// Heartbeat and HeartbeatAck share one layout: u32, then u64.
void encodeStamped(ByteWriter& w, uint32_t seq, uint64_t nanos) {
    w.putU32(seq);
    w.putU64(nanos);
}

void decodeStamped(ByteReader& r, uint32_t& seq, uint64_t& nanos) {
    seq = r.getU32();
    nanos = r.getU64();
}

}  // namespace

void Heartbeat::encodePayload(ByteWriter& w) const { encodeStamped(w, seq, txTimestampNanos); }

Heartbeat Heartbeat::decode(ByteReader& r) {
    Heartbeat h;
    decodeStamped(r, h.seq, h.txTimestampNanos);
    return h;
}

void HeartbeatAck::encodePayload(ByteWriter& w) const { encodeStamped(w, seq, rxTimestampNanos); }

HeartbeatAck HeartbeatAck::decode(ByteReader& r) {
    HeartbeatAck h;
    decodeStamped(r, h.seq, h.rxTimestampNanos);
    return h;
}

void RequestKeyframe::encodePayload(ByteWriter& w) const { SingleByteCodec::encode(w, static_cast<uint8_t>(reason)); }

RequestKeyframe RequestKeyframe::decode(ByteReader& r) {
    const auto byte = SingleByteCodec::decodeIfPresent(r);
    // An empty optional never equals 1, so a missing byte falls to loss along with every unknown
    // value.
    return RequestKeyframe{byte == uint8_t{1} ? KeyframeRequestReason::resync : KeyframeRequestReason::loss};
}

void SessionBusy::encodePayload(ByteWriter& w) const {
    w.putString16(activeClientName);
    w.putBool(allowTakeover);
}

SessionBusy SessionBusy::decode(ByteReader& r) {
    SessionBusy s;
    s.activeClientName = r.getString16();
    const auto flag = SingleByteCodec::decodeIfPresent(r);
    // Only an explicit 0 forbids takeover; a missing byte, 1 or 2 allows it.
    s.allowTakeover = !flag || *flag != 0;
    return s;
}

// The byte is written for true as well, though decode would also read an empty payload as
// confirmed; declining needs the explicit 0.
void TakeoverSession::encodePayload(ByteWriter& w) const { SingleByteCodec::encode(w, confirmed ? 1 : 0); }

TakeoverSession TakeoverSession::decode(ByteReader& r) {
    const auto flag = SingleByteCodec::decodeIfPresent(r);
    return TakeoverSession{!flag || *flag != 0};
}

}  // namespace tavelo
