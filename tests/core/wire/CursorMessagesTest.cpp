/*
 * Checks the wire form of the cursor position and cursor shape records against literal bytes, then
 * probes what their decoders tolerate and refuse. Position records are read leniently, while shape
 * records pass through an image size limit, a check that the image is complete and a geometry
 * check, in that order. Floats travel as big-endian IEEE 754 single precision, so 0.5 appears as
 * 3F 00 00 00. The shape tests share a payload builder that can produce values and lengths a
 * proper sender would not.
 */
#include "core/wire/CursorMessages.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "support/RecordChecks.h"

namespace tavelo {
namespace {

using test::decodeAll;
using test::decodeError;
using test::expectGolden;
using test::expectTruncatedBelow;

TEST(CursorPosition, GoldenBytes) {
    // The layout is seq, x, y, one byte for visible and lastAppliedInputSeq: 4 + 4 + 4 + 1 + 4 =
    // 17 bytes.
    expectGolden(CursorPosition{.seq = 1, .x = 0.5f, .y = 1.0f, .visible = true, .lastAppliedInputSeq = 7},
                 {0, 0, 0, 1, 0x3F, 0, 0, 0, 0x3F, 0x80, 0, 0, 0x01, 0, 0, 0, 7}, "visible");
    expectGolden(CursorPosition{.seq = 0xFFFFFFFF, .x = 0, .y = 0.25f, .visible = false, .lastAppliedInputSeq = 0},
                 {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x3E, 0x80, 0, 0, 0, 0, 0, 0, 0}, "hidden");
    EXPECT_EQ(CursorPosition::channel, ChannelID::pointer);
    EXPECT_EQ(rawValue(CursorPosition::messageType), 0x86);
}

// A visible byte of 2 counts as true, and an 18th byte behind the record is ignored.
TEST(CursorPosition, LenientFieldsAndShortPayloads) {
    EXPECT_TRUE(decodeAll<CursorPosition>({0, 0, 0, 1, 0x3F, 0, 0, 0, 0x3F, 0x80, 0, 0, 0x02, 0, 0, 0, 7}).visible);
    // Out-of-range coordinates are passed on; the reader of the record clamps them.
    EXPECT_EQ(decodeAll<CursorPosition>({0, 0, 0, 1, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEE}).x, -2.0f);
    // All 17 bytes are required; the record has no optional tail.
    expectTruncatedBelow<CursorPosition>(Bytes(17, 0), 17);
}

// Writes the 32 fixed bytes (ID, six floats, image length) and then pngPresent filler bytes. The
// announced and the real image size are separate, so a test can make them disagree. The filler
// need not be a PNG because the decoder doesn't look at the image's content.
Bytes shapePayload(uint32_t shapeID, const std::array<float, 6>& geometry, uint32_t pngLength, size_t pngPresent) {
    ByteWriter w;
    w.putU32(shapeID);
    for (float f : geometry) w.putF32(f);
    w.putU32(pngLength);
    w.putBytes(Bytes(pngPresent, 0x5A));
    return w.take();
}

TEST(CursorShape, GoldenBytes) {
    // Every field has a different value, so two swapped floats would show up in the bytes: 16 is
    // 41 80, 24 is 41 C0, 1440 is 44 B4.
    expectGolden(CursorShape{.shapeID = 0x01020305, .hotspotX = 1.0f, .hotspotY = 2.0f, .width = 16.0f,
                             .height = 24.0f, .displayWidth = 1440.0f, .displayHeight = 900.0f,
                             .png = {0x89, 'P', 'N', 'G'}},
                 {0x01, 0x02, 0x03, 0x05,  0x3F, 0x80, 0, 0,  0x40, 0x00, 0, 0,  0x41, 0x80, 0, 0,
                  0x41, 0xC0, 0, 0,        0x44, 0xB4, 0, 0,  0x44, 0x61, 0, 0,  0, 0, 0, 4,
                  0x89, 'P', 'N', 'G'},
                 "with image");
    // Only the display size: no image, zero geometry.
    expectGolden(CursorShape{.shapeID = 0, .displayWidth = 1.0f, .displayHeight = 2.0f},
                 {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                  0x3F, 0x80, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0},
                 "display size only");
    EXPECT_EQ(CursorShape::channel, ChannelID::control);
    EXPECT_EQ(rawValue(CursorShape::messageType), 0x26);
}

TEST(CursorShape, ImageBound) {
    const std::array<float, 6> fine{1, 1, 16, 16, 100, 100};
    // 262,144 bytes (256 KiB) is the largest image accepted.
    EXPECT_EQ(decodeAll<CursorShape>(shapePayload(3, fine, 262'144, 262'144)).png.size(), 262'144u);
    // Refused before the bytes are read, whether they follow or not.
    EXPECT_EQ(decodeError<CursorShape>(shapePayload(3, fine, 262'145, 262'145)),
              WireError::invalidValue("cursor image too large"));
    // The largest u32 with no data behind it must give the limit error, not truncation, which
    // shows that the length is judged first.
    EXPECT_EQ(decodeError<CursorShape>(shapePayload(3, fine, 0xFFFFFFFF, 0)),
              WireError::invalidValue("cursor image too large"));
    // A short image is truncated, even with a bad geometry.
    EXPECT_EQ(decodeError<CursorShape>(shapePayload(3, fine, 10, 9)), WireError::truncated());
    // The width of -1 would be refused by itself, but the missing tenth image byte is noticed
    // earlier, so a change in the order of checks fails here.
    EXPECT_EQ(decodeError<CursorShape>(shapePayload(3, {1, 1, -1, 16, 100, 100}, 10, 9)), WireError::truncated());
    // With an empty image the record is just its fixed part, so 32 bytes is the minimum.
    expectTruncatedBelow<CursorShape>(shapePayload(3, fine, 0, 0), 32);
}

TEST(CursorShape, Geometry) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The very next float after 512, to show that the bound has no tolerance.
    const float above512 = std::nextafter(512.0f, 1000.0f);
    struct Case {
        const char* name;
        std::array<float, 6> geometry;  // hotspot x, y, width, height, display width, height
        bool valid;
    };
    // All six values must be finite. Width and height must lie in 0 to 512, display sizes need
    // only be non-negative, and a hotspot may be negative or outside the image. Negative zero
    // passes because it compares equal to zero. NaN needs care in the decoder: every ordered
    // comparison with it is false, so a test such as "width < 0 or width > 512" would let it
    // through.
    const Case cases[] = {
        {"ordinary", {4, 4, 32, 32, 1440, 900}, true},
        {"width 512", {0, 0, 512, 512, 1, 1}, true},
        {"width 512.001", {0, 0, 512.001f, 16, 1, 1}, false},
        {"height just above 512", {0, 0, 16, above512, 1, 1}, false},
        {"negative width", {0, 0, -1, 16, 1, 1}, false},
        {"negative zero width", {0, 0, -0.0f, -0.0f, -0.0f, -0.0f}, true},
        {"NaN width", {0, 0, nan, 16, 1, 1}, false},
        {"infinite height", {0, 0, 16, inf, 1, 1}, false},
        {"negative hotspot", {-3, -3, 16, 16, 1, 1}, true},
        {"NaN hotspot", {nan, 0, 16, 16, 1, 1}, false},
        {"infinite hotspot y", {0, -inf, 16, 16, 1, 1}, false},
        {"negative display width", {0, 0, 16, 16, -1, 1}, false},
        {"infinite display height", {0, 0, 16, 16, 1, inf}, false},
        {"NaN display height", {0, 0, 16, 16, 1, nan}, false},
        {"huge display", {0, 0, 16, 16, 1e30f, 1e30f}, true},
    };
    for (const auto& c : cases) {
        // Two image bytes, announced and present, satisfy the earlier checks, so geometry alone
        // decides the outcome.
        const Bytes payload = shapePayload(7, c.geometry, 2, 2);
        if (c.valid) {
            const auto shape = decodeAll<CursorShape>(payload);
            EXPECT_EQ(shape.png, (Bytes{0x5A, 0x5A})) << c.name;
        } else {
            EXPECT_EQ(decodeError<CursorShape>(payload), WireError::invalidValue("cursor geometry")) << c.name;
        }
    }
}

}  // namespace
}  // namespace tavelo
