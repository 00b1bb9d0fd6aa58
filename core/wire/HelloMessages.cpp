/*
 * Encodes and decodes the opening handshake, whose answer ends in optional fields that the decoder
 * reads only while bytes remain.
 */
#include "core/wire/HelloMessages.h"

namespace tavelo {

void Hello::encodePayload(ByteWriter& w) const {
    w.putU16(protocolRevision);
    w.putString16(clientModel);
    w.putString16(clientName);
    w.putU32(capabilities);
}

Hello Hello::decode(ByteReader& r) {
    Hello h;
    h.protocolRevision = r.getU16();
    h.clientModel = r.getString16();
    h.clientName = r.getString16();
    h.capabilities = r.getU32();
    return h;
}

void HelloAck::encodePayload(ByteWriter& w) const {
    w.putU16(protocolRevision);
    w.putU8(displayCount);
    w.putU8(supportedCodecs.rawValue);
    w.putU16(maxWidth);
    w.putU16(maxHeight);
    w.putU8(maxFPS);
    w.putU16(udpPort);
    w.putString16(hostModel);
    // A decoder that finds no capabilities keeps the default 0, so leaving out a zero loses
    // nothing. The model before it is written even when empty, because its length field marks
    // where this one starts.
    if (capabilities != 0) w.putU32(capabilities);
}

HelloAck HelloAck::decode(ByteReader& r) {
    HelloAck a;
    a.protocolRevision = r.getU16();
    a.displayCount = r.getU8();
    a.supportedCodecs = CodecSet(r.getU8());
    a.maxWidth = r.getU16();
    a.maxHeight = r.getU16();
    a.maxFPS = r.getU8();
    a.udpPort = r.getU16();
    // Older hosts end here, or after the model.
    if (r.remaining() >= 1) a.hostModel = r.getString16();
    // With one to three bytes left, capabilities stays 0.
    if (r.remaining() >= 4) a.capabilities = r.getU32();
    return a;
}

}  // namespace tavelo
