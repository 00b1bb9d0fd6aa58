/*
 * Pins the layout of a video slice: an 18-byte header followed by a payload that runs to the end
 * of the data. A golden slice serves as the base for variants with single bytes replaced or the
 * end cut off. Further tests send a slice through datagram framing and round-trip generated ones.
 */
#include "core/wire/VideoDatagram.h"

#include <gtest/gtest.h>

#include <random>

#include "core/wire/Framing.h"
#include "support/RecordChecks.h"

namespace tavelo {
namespace {

using test::decodeAll;
using test::decodeErrorIfAny;

// Big-endian fields by offset: frame 7 at 0, slice index 0 at 4, slice count 3 at 6, timestamp
// 0x0102 = 258 at 8, frame type at 16 and flags at 17. The payload starts at 18.
const Bytes keySlice = {0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x04, 0xAA, 0xBB};

TEST(VideoDatagram, GoldenKeyFrameSlice) {
    const VideoDatagram slice{.frameId = 7,
                              .sliceIndex = 0,
                              .sliceCount = 3,
                              .captureTimestampNanos = 258,
                              .frameType = VideoFrameType::key,
                              .flags = VideoSliceFlags::recoveryPoint,
                              .payload = {0xAA, 0xBB}};
    EXPECT_EQ(encodedPayload(slice), keySlice);
    EXPECT_EQ(decodeAll<VideoDatagram>(keySlice), slice);
    static_assert(VideoDatagram::messageType == MessageType::videoSlice);
    static_assert(VideoDatagram::channel == ChannelID::video);
}

TEST(VideoDatagram, HeaderAloneIsAnEmptySlice) {
    // No field holds the payload length, so a datagram that ends after the header is a valid slice
    // with no data.
    Bytes header(keySlice.begin(), keySlice.begin() + 18);
    auto slice = decodeAll<VideoDatagram>(header);
    EXPECT_TRUE(slice.payload.empty());
    EXPECT_EQ(slice.flags, VideoSliceFlags::recoveryPoint);
}

TEST(VideoDatagram, UnknownFlagBitsAreKept) {
    Bytes bytes = keySlice;
    // 0xF8 sets the five high bits and clears the recovery point bit 0x04. The decoder must
    // neither reject nor mask them, or encoding again would give different bytes.
    bytes[17] = 0xF8;
    EXPECT_EQ(decodeAll<VideoDatagram>(bytes).flags, 0xF8);
    EXPECT_EQ(encodedPayload(decodeAll<VideoDatagram>(bytes)), bytes);
}

TEST(VideoDatagram, Failures) {
    auto withType = [](uint8_t type) {
        Bytes b = keySlice;
        b[16] = type;
        return b;
    };
    struct Case {
        const char* name;
        Bytes payload;
        WireError expected;
    };
    // The second case has a bad frame type at offset 16 but still reports truncated: a short
    // header takes precedence over the value of a field inside it.
    const Case cases[] = {
        {"17 bytes", Bytes(keySlice.begin(), keySlice.begin() + 17), WireError::truncated()},
        {"17 bytes with a bad frame type", Bytes(17, 0x02), WireError::truncated()},
        {"empty", {}, WireError::truncated()},
        {"frame type 2", withType(2), WireError::invalidValue("VideoFrameType")},
        {"frame type FF", withType(0xFF), WireError::invalidValue("VideoFrameType")},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeErrorIfAny<VideoDatagram>(c.payload), c.expected) << c.name;
    EXPECT_EQ(decodeAll<VideoDatagram>(withType(1)).frameType, VideoFrameType::delta);
}

TEST(VideoDatagram, TravelsAsADatagram) {
    // The index equals the count here, and the slice still decodes as sent, so the record itself
    // puts no limit on the index.
    const VideoDatagram slice{.frameId = 0xFFFFFFFF,
                              .sliceIndex = 2,
                              .sliceCount = 2,
                              .captureTimestampNanos = 1,
                              .frameType = VideoFrameType::delta,
                              .flags = VideoSliceFlags::parity | VideoSliceFlags::ltrCandidate,
                              .payload = Bytes(1200, 0x5A)};
    auto parsed = Framing::parseDatagram(Framing::encodeDatagram(slice));
    EXPECT_EQ(parsed.header.type, MessageType::videoSlice);
    EXPECT_EQ(parsed.header.channel, ChannelID::video);
    // Framing has consumed its own header, and the reader it hands back stands at the first byte
    // of the slice.
    EXPECT_EQ(VideoDatagram::decode(parsed.reader), slice);
}

TEST(VideoDatagram, GeneratedRoundTrips) {
    // The fixed seed makes each run produce the same slices, so the index printed on a failure
    // identifies the same slice again.
    std::mt19937_64 rng(0x511CE);
    for (int i = 0; i < 500; ++i) {
        VideoDatagram d;
        d.frameId = static_cast<uint32_t>(rng());
        d.sliceIndex = static_cast<uint16_t>(rng());
        d.sliceCount = static_cast<uint16_t>(rng());
        d.captureTimestampNanos = rng();
        d.frameType = rng() % 2 ? VideoFrameType::key : VideoFrameType::delta;
        d.flags = static_cast<uint8_t>(rng());
        // Lengths run from 0 to 1499, so empty payloads are possible.
        d.payload.resize(rng() % 1500);
        for (auto& b : d.payload) b = static_cast<uint8_t>(rng());
        Bytes bytes = encodedPayload(d);
        // An assertion ends the test at the first mismatch instead of repeating it for the
        // remaining cases.
        ASSERT_EQ(bytes.size(), 18 + d.payload.size());
        ASSERT_EQ(decodeAll<VideoDatagram>(bytes), d) << i;
    }
}

TEST(VideoDatagram, EveryFrameTypeByte) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int byte = 0; byte <= 0xFF; ++byte) {
        Bytes bytes = keySlice;
        bytes[16] = static_cast<uint8_t>(byte);
        const auto error = decodeErrorIfAny<VideoDatagram>(bytes);
        if (byte <= 1) {
            // Only 0 and 1 name frame types. An empty optional means that decoding threw no
            // WireError.
            EXPECT_EQ(error, std::nullopt) << byte;
            EXPECT_EQ(decodeAll<VideoDatagram>(bytes).frameType, byte == 0 ? VideoFrameType::key : VideoFrameType::delta);
        } else {
            EXPECT_EQ(error, WireError::invalidValue("VideoFrameType")) << byte;
        }
    }
}

}  // namespace
}  // namespace tavelo
