#pragma once

#include <cstdint>

#include "base/coding/ByteCoding.h"
#include "core/wire/WireProtocol.h"

namespace tavelo {

// Where the Mac's pointer is, for a deck that draws the pointer itself (17 bytes):
// u32 seq, f32 x, f32 y, u8 visible, u32 lastAppliedInputSeq. Nothing is range-checked.
struct CursorPosition {
    TAVELO_WIRE_RECORD(cursorPosition);
    // The host's report counter, one more per report, wrapping.
    uint32_t seq = 0;
    // Fractions of the streamed display area, 0 at the left/top edge.
    float x = 0;
    float y = 0;
    bool visible = false;
    // The last deck pointer record the host had applied when it took the sample.
    uint32_t lastAppliedInputSeq = 0;

    void encodePayload(ByteWriter& w) const;
    static CursorPosition decode(ByteReader& r);
    bool operator==(const CursorPosition&) const = default;
};

// The pointer's image: u32 shapeID, six f32 (hotspot, size, display size), then
// the PNG with a u32 length. A shape resent under a known ID has an empty PNG;
// shapeID 0 with an empty PNG only announces the display size.
struct CursorShape {
    TAVELO_WIRE_RECORD(cursorShape);
    static constexpr uint32_t maximumPNGBytes = 262'144;
    // Largest cursor width or height in points.
    static constexpr float maximumSide = 512;

    uint32_t shapeID = 0;
    float hotspotX = 0;
    float hotspotY = 0;
    float width = 0;
    float height = 0;
    float displayWidth = 0;
    float displayHeight = 0;
    Bytes png;

    // Writes the fields as they are: the sender keeps within the PNG bound and geometry.
    void encodePayload(ByteWriter& w) const;
    // Refuses a PNG over the bound before reading it ("cursor image too large") and
    // a non-finite or out-of-range geometry ("cursor geometry").
    static CursorShape decode(ByteReader& r);
    bool operator==(const CursorShape&) const = default;
};

}  // namespace tavelo
