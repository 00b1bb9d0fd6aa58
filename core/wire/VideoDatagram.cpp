#include "core/wire/VideoDatagram.h"

namespace tavelo {

void VideoDatagram::encodePayload(ByteWriter& w) const {
    w.putU32(frameId);
    w.putU16(sliceIndex);
    w.putU16(sliceCount);
    w.putU64(captureTimestampNanos);
    w.putU8(static_cast<uint8_t>(frameType));
    w.putU8(flags);
    w.putData(payload);
}

VideoDatagram VideoDatagram::decode(ByteReader& r) {
    // A short header is a truncated slice whatever its frame-type byte says.
    if (r.remaining() < headerBytes) throw WireError::truncated();
    VideoDatagram d;
    d.frameId = r.getU32();
    d.sliceIndex = r.getU16();
    d.sliceCount = r.getU16();
    d.captureTimestampNanos = r.getU64();
    auto type = videoFrameTypeFromRaw(r.getU8());
    if (!type) throw WireError::invalidValue("VideoFrameType");
    d.frameType = *type;
    d.flags = r.getU8();
    d.payload = r.getRemaining();
    return d;
}

}  // namespace tavelo
