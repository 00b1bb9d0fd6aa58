/*
 * Converts pointer positions and pointer images to and from their wire payloads. Each decoder
 * reads fields in the order its encoder writes them, so a change to one side must be matched in
 * the other.
 */
#include "core/wire/CursorMessages.h"

#include <cmath>

namespace tavelo {

void CursorPosition::encodePayload(ByteWriter& w) const {
    w.putU32(seq);
    w.putF32(x);
    w.putF32(y);
    w.putBool(visible);
    w.putU32(lastAppliedInputSeq);
}

CursorPosition CursorPosition::decode(ByteReader& r) {
    CursorPosition p;
    p.seq = r.getU32();
    p.x = r.getF32();
    p.y = r.getF32();
    p.visible = r.getBool();
    p.lastAppliedInputSeq = r.getU32();
    return p;
}

void CursorShape::encodePayload(ByteWriter& w) const {
    w.putU32(shapeID);
    w.putF32(hotspotX);
    w.putF32(hotspotY);
    w.putF32(width);
    w.putF32(height);
    w.putF32(displayWidth);
    w.putF32(displayHeight);
    w.putVarData32(png);
}

namespace {

// The finite test also refuses NaN. Both ends count: 0 and 512 pass, 512.5 does not.
bool isValidSide(float side) { return std::isfinite(side) && side >= 0 && side <= CursorShape::maximumSide; }

}  // namespace

CursorShape CursorShape::decode(ByteReader& r) {
    CursorShape shape;
    shape.shapeID = r.getU32();
    shape.hotspotX = r.getF32();
    shape.hotspotY = r.getF32();
    shape.width = r.getF32();
    shape.height = r.getF32();
    shape.displayWidth = r.getF32();
    shape.displayHeight = r.getF32();
    const uint32_t length = r.getU32();
    // Checked before the read, so a claimed length over the bound never reaches getBytes; exactly
    // 262,144 passes.
    if (length > maximumPNGBytes) throw WireError::invalidValue("cursor image too large");
    shape.png = r.getBytes(length);
    // The hotspot need only be finite, so it may be negative or outside the image. The display
    // size has no upper limit.
    const bool geometryOK = isValidSide(shape.width) && isValidSide(shape.height) && std::isfinite(shape.hotspotX) &&
                            std::isfinite(shape.hotspotY) && std::isfinite(shape.displayWidth) &&
                            shape.displayWidth >= 0 && std::isfinite(shape.displayHeight) && shape.displayHeight >= 0;
    if (!geometryOK) throw WireError::invalidValue("cursor geometry");
    return shape;
}

static_assert(WireMessage<CursorPosition> && WireMessage<CursorShape>);

}  // namespace tavelo
