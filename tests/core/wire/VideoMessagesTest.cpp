/*
 * Pins the layouts of the video and display records, and what their decoders do when optional
 * parts are missing. Golden byte strings are cut with prefix or joined with concat to form shorter
 * and altered payloads, whose decoded fields or errors are then compared. A seeded generator adds
 * round trips of varied records, and the last test tries each possible byte for two enumerations.
 */
#include "core/wire/VideoMessages.h"

#include <gtest/gtest.h>

#include <random>

#include "support/RecordChecks.h"

namespace tavelo {
namespace {

using test::concat;
using test::decodeAll;
using test::decodeErrorIfAny;
using test::expectTruncatedBelow;
using test::prefix;

// 1920 x 1080, scale 2, external, viewport (0.25, 0, 0.5, 1), epoch 3,
// transition 4, first frame 5, window source.
const Bytes fullGeometry = concat({
    {0x07, 0x80, 0x04, 0x38},
    {0x40, 0x00, 0x00, 0x00},
    {0x01},
    {0x3E, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x3F, 0x80, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x05},
    {0x01},
});

TEST(DisplayGeometry, GoldenFullRecord) {
    const DisplayGeometry g{.width = 1920,
                            .height = 1080,
                            .scale = 2,
                            .externalConnected = true,
                            .viewport = {0.25f, 0, 0.5f, 1},
                            .videoEpoch = 3,
                            .viewportTransitionID = 4,
                            .minimumFrameID = 5,
                            .captureSourceIsWindow = true};
    // The record takes 38 bytes: width, height, scale and the external flag fill 0 to 8, the
    // viewport 9 to 24, the three numbers 25 to 36 and the window flag 37.
    EXPECT_EQ(encodedPayload(g), fullGeometry);
    // A default record has the full size too, so the encoder writes the optional groups even when
    // they hold their defaults.
    EXPECT_EQ(encodedPayload(DisplayGeometry{}).size(), DisplayGeometry::encodedBytes);
    EXPECT_EQ(decodeAll<DisplayGeometry>(fullGeometry), g);
}

TEST(DisplayGeometry, EachOptionalGroupIsJudgedByTheBytesLeft) {
    const VideoViewport cropped{0.25f, 0, 0.5f, 1};
    struct Case {
        size_t length;
        VideoViewport viewport;
        uint32_t epoch, transition, firstFrame;
        bool window;
    };
    // After the nine required bytes the decoder needs 16 left for the viewport, then 12 for the
    // numbers, then 1 for the flag, and skips a group that doesn't fit. At length 24 only 15 are
    // left, so the viewport is skipped and its first 12 bytes are read as the three numbers. At
    // length 36 the 11 bytes after the viewport are one short of the numbers.
    const Case cases[] = {
        {9, VideoViewport::fullscreen, 0, 0, 0, false},
        {10, VideoViewport::fullscreen, 0, 0, 0, true},  // 1 byte left: read as the window flag
        {24, VideoViewport::fullscreen, 0x3E800000, 0, 0x3F000000, true},  // byte 21 is 0x3F
        {25, cropped, 0, 0, 0, false},
        {36, cropped, 0, 0, 0, false},
        {37, cropped, 3, 4, 5, false},
        {38, cropped, 3, 4, 5, true},
    };
    for (const auto& c : cases) {
        auto g = decodeAll<DisplayGeometry>(prefix(fullGeometry, c.length));
        EXPECT_EQ(g.width, 1920) << c.length;
        EXPECT_EQ(g.scale, 2.0f) << c.length;
        EXPECT_TRUE(g.externalConnected) << c.length;
        EXPECT_EQ(g.viewport, c.viewport) << c.length;
        EXPECT_EQ(g.videoEpoch, c.epoch) << c.length;
        EXPECT_EQ(g.viewportTransitionID, c.transition) << c.length;
        EXPECT_EQ(g.minimumFrameID, c.firstFrame) << c.length;
        EXPECT_EQ(g.captureSourceIsWindow, c.window) << c.length;
    }
}

TEST(DisplayGeometry, TwentyTwoBytesSkipTheViewportAndReadTheNumbers) {
    // Thirteen bytes follow the required nine: too few for the viewport, but exactly enough for
    // the three numbers and the flag.
    const Bytes payload = concat({prefix(fullGeometry, 9),
                                  {0, 0, 0, 9, 0, 0, 0, 10, 0, 0, 0, 11},
                                  {0x01}});
    ASSERT_EQ(payload.size(), 22u);
    auto g = decodeAll<DisplayGeometry>(payload);
    EXPECT_EQ(g.viewport, VideoViewport::fullscreen);
    EXPECT_EQ(g.videoEpoch, 9u);
    EXPECT_EQ(g.viewportTransitionID, 10u);
    EXPECT_EQ(g.minimumFrameID, 11u);
    EXPECT_TRUE(g.captureSourceIsWindow);
}

TEST(DisplayGeometry, RequiredFieldsMissing) {
    // Only the first nine bytes are mandatory. A cut after them drops optional groups instead of
    // failing.
    expectTruncatedBelow<DisplayGeometry>(fullGeometry, 9);
}

TEST(VideoViewport, Predicates) {
    struct Case {
        VideoViewport v;
        bool usable, fullscreen, cropped;
    };
    // Small deviations from the full area are tolerated: 0.0005 still counts as fullscreen, while
    // 0.002 counts as cropped. A side of 0.0005 makes the viewport unusable, and it is then
    // neither fullscreen nor cropped. The position plus width isn't limited to 1, as the usable
    // row starting at 0.002 with width 1 shows.
    const Case cases[] = {
        {{0.0005f, 0, 0.9995f, 1}, true, true, false},
        {{0, 0, 0.5f, 0.5f}, true, false, true},
        {{0, 0, 0.0005f, 1}, false, false, false},
        {{0, 0, 1, 0.0005f}, false, false, false},
        {{0.002f, 0, 1, 1}, true, false, true},
        {{0, 0, 0.998f, 1}, true, false, true},
        {VideoViewport::fullscreen, true, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.v.isUsable(), c.usable) << c.v.x << "," << c.v.y << "," << c.v.width << "," << c.v.height;
        EXPECT_EQ(c.v.isFullscreen(), c.fullscreen) << c.v.x << "," << c.v.y << "," << c.v.width << "," << c.v.height;
        EXPECT_EQ(c.v.isCropped(), c.cropped) << c.v.x << "," << c.v.y << "," << c.v.width << "," << c.v.height;
    }
}

TEST(VideoStreamControl, ExternalFlagOnlyWhenTrue) {
    struct Case {
        VideoStreamControl control;
        Bytes bytes;
    };
    // The second byte appears only when the external flag is true, so its absence must decode as
    // false for the one-byte forms to round-trip.
    const Case cases[] = {
        {{true, false}, {0x01}},
        {{true, true}, {0x01, 0x01}},
        {{false, true}, {0x00, 0x01}},
        {{false, false}, {0x00}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodedPayload(c.control), c.bytes);
        EXPECT_EQ(decodeAll<VideoStreamControl>(c.bytes), c.control);
    }
    // Any nonzero byte counts as true: 7 reads the same as 1. Encoding the result would give 1,
    // not 7.
    EXPECT_EQ(decodeAll<VideoStreamControl>({0x01, 0x07}), (VideoStreamControl{true, true}));
    EXPECT_EQ(decodeErrorIfAny<VideoStreamControl>({}), WireError::truncated());
}

TEST(ShowAirPlayPicker, SizeIsReadOnlyWhenWhole) {
    const Bytes golden = {0x03, 0x00, 0x01, 0xE0};
    // 768 is 0x0300 and 480 is 0x01E0, two bytes each.
    EXPECT_EQ(encodedPayload(ShowAirPlayPicker{768, 480}), golden);
    EXPECT_EQ(decodeAll<ShowAirPlayPicker>(golden), (ShowAirPlayPicker{768, 480}));
    // Width and height are taken together or not at all. Two bytes hold the whole width 768, yet
    // the result is still the default 640 by 320.
    for (size_t n = 0; n < 4; ++n)
        EXPECT_EQ(decodeAll<ShowAirPlayPicker>(prefix(golden, n)), (ShowAirPlayPicker{640, 320})) << n;
}

// One entry without the leading count, 18 bytes in all: 4 for the ID, 2 + 2 for the name with its
// length, 4 for the size, 4 for the scale and 2 for the flags.
const Bytes builtInDisplay = {0x00, 0x00, 0x00, 0x01,             // displayID
                              0x00, 0x02, 'B', 'I',               // name
                              0x0C, 0x80, 0x07, 0xD0,             // 3200 x 2000
                              0x40, 0x00, 0x00, 0x00,             // scale 2
                              0x01, 0x00};                        // primary, not streamed

TEST(DisplayList, GoldenEntry) {
    const HostDisplayInfo info{1, "BI", 3200, 2000, 2, true, false};
    const DisplayList list{{info}};
    EXPECT_EQ(encodedPayload(list), concat({{0x01}, builtInDisplay}));
    EXPECT_EQ(decodeAll<DisplayList>(concat({{0x01}, builtInDisplay})), list);
    // A count of zero ends the list, and the byte after it is ignored.
    EXPECT_EQ(decodeAll<DisplayList>({0x00, 0xEE}), DisplayList{});
}

TEST(DisplayList, CountIsCutAt255) {
    DisplayList list;
    // The count is a single byte, so 300 entries can't be announced. Writing 300 modulo 256 would
    // claim only 44.
    for (uint32_t i = 0; i < 300; ++i) list.displays.push_back({i, "D", 1, 1, 1, false, false});
    Bytes bytes = encodedPayload(list);
    EXPECT_EQ(bytes[0], 255);
    auto back = decodeAll<DisplayList>(bytes);
    ASSERT_EQ(back.displays.size(), 255u);
    // IDs start at 0, so a last ID of 254 shows that the first 255 entries are kept and the tail
    // is dropped.
    EXPECT_EQ(back.displays.back().displayID, 254u);
    // An entry with a one-letter name takes 17 bytes. Had the encoder cut only the count, the
    // extra entries would make the data longer than this.
    EXPECT_EQ(bytes.size(), 1u + 255u * 17u);
}

TEST(DisplayList, Failures) {
    Bytes badName = builtInDisplay;
    badName[6] = 0xC3;  // a lead byte followed by ASCII
    struct Case {
        const char* name;
        Bytes payload;
        WireError expected;
    };
    // A count of 2 with a single entry fails as a whole; the entry already read isn't returned as
    // a partial list. The third case lacks just the final flag byte of its 18.
    const Case cases[] = {
        {"empty", {}, WireError::truncated()},
        {"count 2 with one entry", concat({{0x02}, builtInDisplay}), WireError::truncated()},
        {"entry missing its last byte", concat({{0x01}, prefix(builtInDisplay, 17)}), WireError::truncated()},
        {"name not UTF-8", concat({{0x01}, badName}), WireError::invalidValue("utf8")},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeErrorIfAny<DisplayList>(c.payload), c.expected) << c.name;
}

TEST(DisplayList, OverlongNameIsCutAtACharacterBoundary) {
    // 32,768 two-byte characters: 65,536 bytes, one more than the field holds.
    std::string name;
    for (int i = 0; i < 32'768; ++i) name += "\xC3\xA9";
    const DisplayList list{{{9, name, 1, 1, 1, false, true}}};
    auto back = decodeAll<DisplayList>(encodedPayload(list));
    ASSERT_EQ(back.displays.size(), 1u);
    // The two-byte length allows 65,535 bytes, but that would split the last two-byte character.
    // The cut falls one byte earlier, at 65,534, so the name remains valid UTF-8.
    EXPECT_EQ(back.displays[0].name, name.substr(0, 65'534));
    // This flag comes after the name, so reading it correctly also shows that the length written
    // matches the shortened name.
    EXPECT_TRUE(back.displays[0].isActive);
}

TEST(VideoFormat, GoldenAndOptionalEpoch) {
    const VideoFormat f{VideoCodec::hevc, 2, {0x40}, {0x42, 0x01}, {}, 7};
    // Each parameter set has a two-byte length before its data: 0, 1 for the first, 0, 2 for the
    // second and 0, 0 for the empty third. The last four bytes hold epoch 7.
    const Bytes golden = {0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x40, 0x00, 0x02,
                          0x42, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07};
    EXPECT_EQ(encodedPayload(f), golden);
    EXPECT_EQ(decodeAll<VideoFormat>(golden), f);
    VideoFormat noEpoch = f;
    noEpoch.epoch = 0;
    // The epoch counts only when all four bytes are present. Fourteen bytes end just before it,
    // and a partial one reads as 0 instead of failing.
    for (size_t n : {14, 15, 16, 17}) EXPECT_EQ(decodeAll<VideoFormat>(prefix(golden, n)), noEpoch) << n;
    // Eleven bytes are the shortest complete record: codec, one four-byte number and three empty
    // parameter sets.
    EXPECT_EQ(decodeAll<VideoFormat>({0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).codec, VideoCodec::h264);
}

TEST(VideoFormat, Failures) {
    struct Case {
        const char* name;
        Bytes payload;
        WireError expected;
    };
    // The lone 0xFF reports a bad codec, not truncation, so the codec is judged before the rest is
    // read. In the vps case the length promises five bytes and only one follows; in the pps case
    // the data ends before the third length.
    const Case cases[] = {
        {"codec 2", {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, WireError::invalidValue("VideoCodec")},
        {"codec FF", {0xFF}, WireError::invalidValue("VideoCodec")},
        {"vps longer than the record", {0x00, 0, 0, 0, 1, 0x00, 0x05, 0x40}, WireError::truncated()},
        {"pps missing", {0x00, 0, 0, 0, 1, 0, 0, 0, 0}, WireError::truncated()},
        {"empty", {}, WireError::truncated()},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeErrorIfAny<VideoFormat>(c.payload), c.expected) << c.name;
}

TEST(CursorModeMessage, Values) {
    EXPECT_EQ(decodeAll<CursorModeMessage>({0x01}).mode, CursorMode::relative);
    EXPECT_EQ(decodeAll<CursorModeMessage>({0x00}).mode, CursorMode::absolute);
    EXPECT_EQ(encodedPayload(CursorModeMessage{CursorMode::relative}), Bytes{0x01});
    // An unknown mode is an error and doesn't fall back to a default.
    EXPECT_EQ(decodeErrorIfAny<CursorModeMessage>({0x02}), WireError::invalidValue("CursorMode"));
    EXPECT_EQ(decodeErrorIfAny<CursorModeMessage>({}), WireError::truncated());
}

TEST(VideoRecords, SingleNumberRecords) {
    // Four different bytes reveal a wrong byte order, which repeated or zero bytes could hide.
    const Bytes four = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(encodedPayload(SelectDisplay{0x01020304}), four);
    EXPECT_EQ(encodedPayload(VideoStreamBegin{0x01020304}), four);
    EXPECT_EQ(encodedPayload(VideoFrameAck{0x01020304}), four);
    EXPECT_EQ(decodeAll<SelectDisplay>(four).displayID, 0x01020304u);
    EXPECT_EQ(decodeAll<VideoStreamBegin>(four).epoch, 0x01020304u);
    EXPECT_EQ(decodeAll<VideoFrameAck>(four).frameId, 0x01020304u);
    // The numbers 5 and 256 differ, so swapped fields would be noticed.
    const Bytes ready = {0, 0, 0, 5, 0, 0, 1, 0};
    EXPECT_EQ(encodedPayload(VideoStreamReady{5, 256}), ready);
    EXPECT_EQ(decodeAll<VideoStreamReady>(ready), (VideoStreamReady{5, 256}));

    EXPECT_EQ(decodeErrorIfAny<SelectDisplay>(prefix(four, 3)), WireError::truncated());
    EXPECT_EQ(decodeErrorIfAny<VideoStreamBegin>(prefix(four, 3)), WireError::truncated());
    EXPECT_EQ(decodeErrorIfAny<VideoFrameAck>({}), WireError::truncated());
    EXPECT_EQ(decodeErrorIfAny<VideoStreamReady>(prefix(ready, 7)), WireError::truncated());
}

TEST(VideoRecords, TypesAndChannels) {
    // These are compile-time checks: a wrong type or channel stops the build before any test runs.
    static_assert(DisplayGeometry::messageType == MessageType::displayGeometry);
    static_assert(CursorModeMessage::messageType == MessageType::cursorMode);
    static_assert(VideoFormat::messageType == MessageType::videoFormat);
    static_assert(ShowAirPlayPicker::messageType == MessageType::showAirPlayPicker);
    static_assert(VideoStreamControl::messageType == MessageType::videoStreamControl);
    static_assert(DisplayList::messageType == MessageType::displayList);
    static_assert(SelectDisplay::messageType == MessageType::selectDisplay);
    static_assert(VideoStreamBegin::messageType == MessageType::videoStreamBegin);
    static_assert(VideoStreamReady::messageType == MessageType::videoStreamReady);
    static_assert(VideoFrameAck::messageType == MessageType::videoFrameAck);
    static_assert(DisplayGeometry::channel == ChannelID::control && VideoFrameAck::channel == ChannelID::control);
}

// Produces varied field values from one seeded random engine. Each call advances that engine, so
// adding, removing or reordering calls changes the values drawn after that point, though the tests
// don't depend on particular ones.
class Generator {
public:
    explicit Generator(uint64_t seed) : rng_(seed) {}
    uint32_t u32() { return static_cast<uint32_t>(rng_()); }
    uint16_t u16() { return static_cast<uint16_t>(rng_()); }
    bool flag() { return rng_() % 2; }
    // The range holds only finite numbers. A NaN would make a correct round trip fail, since it
    // doesn't equal itself.
    float real() { return std::uniform_real_distribution<float>(-4, 4)(rng_); }
    Bytes bytes(size_t max) {
        // The + 1 makes max itself a possible length; 0 is possible too, giving an empty parameter
        // set.
        Bytes b(rng_() % (max + 1));
        for (auto& x : b) x = static_cast<uint8_t>(rng_());
        return b;
    }
    // The limit counts characters, not bytes. Twelve characters of four bytes each make a 48-byte
    // name.
    std::string text(size_t max) {
        // Whole UTF-8 characters of one to four bytes. Joining them in any order gives valid text,
        // which the decoder requires of names.
        static const char* pieces[] = {"a", "Z", " ", "\xC3\xA9", "\xE6\x98\xBE", "\xF0\x9F\x96\xA5", "0"};
        std::string s;
        size_t n = rng_() % (max + 1);
        // The divisor must equal the number of pieces: a larger one would read past the array, and
        // a smaller one would leave some unused.
        for (size_t i = 0; i < n; ++i) s += pieces[rng_() % 7];
        return s;
    }

private:
    std::mt19937_64 rng_;
};

// The assertion leaves only this helper, so the caller's loop continues after a mismatch. The
// index in the message tells which generated case failed.
template <class M>
void expectRoundTrip(const M& m, int i) {
    ASSERT_EQ(decodeAll<M>(encodedPayload(m)), m) << "case " << i;
}

TEST(VideoRecords, GeneratedRoundTrips) {
    // A fixed seed lets a failing case be reproduced by running the test again.
    Generator g(0xD15B1A7);
    for (int i = 0; i < 300; ++i) {
        // Braced initialisers are evaluated from left to right, so the draws reach the fields in a
        // defined order. The same calls passed as ordinary function arguments would have no such
        // guarantee.
        expectRoundTrip(DisplayGeometry{g.u16(), g.u16(), g.real(), g.flag(), {g.real(), g.real(), g.real(), g.real()},
                                        g.u32(), g.u32(), g.u32(), g.flag()},
                        i);
        expectRoundTrip(CursorModeMessage{g.flag() ? CursorMode::relative : CursorMode::absolute}, i);
        expectRoundTrip(VideoFormat{g.flag() ? VideoCodec::h264 : VideoCodec::hevc, g.u32(), g.bytes(40), g.bytes(80),
                                    g.bytes(20), g.u32()},
                        i);
        expectRoundTrip(ShowAirPlayPicker{g.u16(), g.u16()}, i);
        expectRoundTrip(VideoStreamControl{g.flag(), g.flag()}, i);
        DisplayList list;
        // The number of entries is drawn once, from 0 to 5, so empty lists are covered as well.
        for (size_t n = g.u16() % 6; n > 0; --n)
            list.displays.push_back({g.u32(), g.text(12), g.u16(), g.u16(), g.real(), g.flag(), g.flag()});
        expectRoundTrip(list, i);
        expectRoundTrip(SelectDisplay{g.u32()}, i);
        expectRoundTrip(VideoStreamBegin{g.u32()}, i);
        expectRoundTrip(VideoStreamReady{g.u32(), g.u32()}, i);
        expectRoundTrip(VideoFrameAck{g.u32()}, i);
    }
}

TEST(VideoRecords, EveryEnumeratedByte) {
    for (int byte = 0; byte <= 0xFF; ++byte) {
        const auto b = static_cast<uint8_t>(byte);
        // Everything after the codec is a complete minimal record, so only the codec byte can make
        // decoding fail.
        const Bytes format = {b, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
        if (byte <= 1) {
            // In both enumerations 0 and 1 are the only values accepted: 0 means absolute or HEVC,
            // 1 means relative or H.264.
            EXPECT_EQ(decodeAll<CursorModeMessage>({b}).mode, byte == 0 ? CursorMode::absolute : CursorMode::relative);
            EXPECT_EQ(decodeAll<VideoFormat>(format).codec, byte == 0 ? VideoCodec::hevc : VideoCodec::h264);
        } else {
            EXPECT_EQ(decodeErrorIfAny<CursorModeMessage>({b}), WireError::invalidValue("CursorMode")) << byte;
            EXPECT_EQ(decodeErrorIfAny<VideoFormat>(format), WireError::invalidValue("VideoCodec")) << byte;
        }
    }
}

}  // namespace
}  // namespace tavelo
