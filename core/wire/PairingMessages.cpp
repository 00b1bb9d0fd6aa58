/*
 * Encodes and decodes the records of the pairing exchange. Keys, tags and signatures are
 * length-prefixed buffers passed on as they come; nothing here verifies their length or content,
 * which is left to the code using them. Enumeration values are strict: an unknown one throws and
 * is never replaced by a default. Records of a single byte or word use the codecs from
 * SessionMessages.h.
 */
#include "core/wire/PairingMessages.h"

#include "core/wire/SessionMessages.h"

namespace tavelo {

namespace {

// KXEphemeral and KXConfirm carry one length-prefixed buffer.
struct SingleBufferCodec {
    static void encode(ByteWriter& w, const Bytes& bytes) { w.putVarData16(bytes); }
    static Bytes decode(ByteReader& r) { return r.getVarData16(); }
};

}  // namespace

void PairBegin::encodePayload(ByteWriter& w) const { SingleByteCodec::encode(w, static_cast<uint8_t>(mode)); }

PairBegin PairBegin::decode(ByteReader& r) {
    const auto mode = pairModeFromRaw(SingleByteCodec::decode(r));
    if (!mode) throw WireError::invalidValue("PairMode");
    return PairBegin{*mode};
}

void KXEphemeral::encodePayload(ByteWriter& w) const { SingleBufferCodec::encode(w, publicKey); }

KXEphemeral KXEphemeral::decode(ByteReader& r) { return KXEphemeral{SingleBufferCodec::decode(r)}; }

void KXConfirm::encodePayload(ByteWriter& w) const { SingleBufferCodec::encode(w, tag); }

KXConfirm KXConfirm::decode(ByteReader& r) { return KXConfirm{SingleBufferCodec::decode(r)}; }

void PairIdentity::encodePayload(ByteWriter& w) const {
    // Both buffers have the same form, so swapping them on one side would still decode without an
    // error; the order must match decode.
    w.putVarData16(longTermPublicKey);
    w.putVarData16(signature);
}

PairIdentity PairIdentity::decode(ByteReader& r) {
    PairIdentity p;
    p.longTermPublicKey = r.getVarData16();
    p.signature = r.getVarData16();
    return p;
}

void PairResult::encodePayload(ByteWriter& w) const {
    w.putBool(ok);
    // Written even when ok is true, so decode reads the same fields for success and failure.
    w.putU8(static_cast<uint8_t>(reason));
    w.putU8(retriesRemaining);
}

PairResult PairResult::decode(ByteReader& r) {
    PairResult p;
    p.ok = r.getBool();
    const auto reason = pairFailureReasonFromRaw(r.getU8());
    // A reason above 5 throws even if ok was true.
    if (!reason) throw WireError::invalidValue("PairFailureReason");
    p.reason = *reason;
    p.retriesRemaining = r.getU8();
    return p;
}

void SessionKeys::encodePayload(ByteWriter& w) const { SingleWordCodec::encode(w, sessionKeyId); }

SessionKeys SessionKeys::decode(ByteReader& r) { return SessionKeys{SingleWordCodec::decode(r)}; }

}  // namespace tavelo
