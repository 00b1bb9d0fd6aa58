/*
 * Checks the byte layout and limits of the audio format, the on/off and volume control, and the
 * audio frame. Tables of hand-built payloads fix both the accepted ranges and the order of the
 * decoder's checks, which decides the error reported when a payload has two faults. Out-of-range
 * values are not treated alike: a bad format is refused, while a volume above 100 is lowered.
 * Random records within the limits and a pass over the possible codec bytes complete the tests,
 * which share no state.
 */
#include "core/wire/AudioMessages.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "support/RecordChecks.h"

namespace tavelo {
namespace {

using test::concat;
using test::decodeAll;
using test::decodeErrorIfAny;
using test::expectTruncatedBelow;
using test::u16;
using test::u32;

// codec, rate, channels, samples per frame, config, generation
Bytes audioFormatBytes(uint8_t codec, uint32_t rate, uint8_t channels, uint16_t samples, uint16_t configLength,
                       const Bytes& config, uint32_t generation) {
    // The config length is a parameter of its own so that a case can announce a length that
    // differs from the bytes supplied.
    return concat({{codec}, u32(rate), {channels}, u16(samples), u16(configLength), config, u32(generation)});
}

TEST(AudioFormat, GoldenBytes) {
    // 48,000 is 0x0000BB80 and 1,024 is 0x0400. The fixed fields take 14 bytes and the config 2,
    // which gives the 16 bytes below.
    const AudioFormat format{AudioCodec::aacLC, 48'000, 2, 1'024, {0x11, 0x90}, 1};
    const Bytes expected{0x01, 0x00, 0x00, 0xBB, 0x80, 0x02, 0x04, 0x00, 0x00, 0x02, 0x11, 0x90, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(encodedPayload(format), expected);
    EXPECT_EQ(decodeAll<AudioFormat>(expected), format);
    static_assert(AudioFormat::messageType == MessageType::audioFormat && AudioFormat::channel == ChannelID::control);
}

TEST(AudioFormat, ValueAndLimitTable) {
    const Bytes config{0x11, 0x90};
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<WireError> error;
    };
    // The first two rows also cover the ends of other ranges: one channel, eight channels and a
    // single sample per frame. Rate, channels and samples are judged only after the last field has
    // been read, so the payload with rate 7 and no generation counts as truncated. The codec and
    // the config length are judged earlier, at the point where they are read.
    const Case cases[] = {
        {"lowest rate", audioFormatBytes(1, 8'000, 1, 1024, 2, config, 1), std::nullopt},
        {"highest rate", audioFormatBytes(1, 192'000, 8, 1, 2, config, 1), std::nullopt},
        {"rate below", audioFormatBytes(1, 7'999, 2, 1024, 2, config, 1), WireError::invalidValue("audio format")},
        {"rate above", audioFormatBytes(1, 192'001, 2, 1024, 2, config, 1), WireError::invalidValue("audio format")},
        {"no channels", audioFormatBytes(1, 48'000, 0, 1024, 2, config, 1), WireError::invalidValue("audio format")},
        {"nine channels", audioFormatBytes(1, 48'000, 9, 1024, 2, config, 1), WireError::invalidValue("audio format")},
        {"no samples", audioFormatBytes(1, 48'000, 2, 0, 2, config, 1), WireError::invalidValue("audio format")},
        {"codec 0", audioFormatBytes(0, 48'000, 2, 1024, 2, config, 1), WireError::invalidValue("AudioCodec")},
        {"codec 2", audioFormatBytes(2, 48'000, 2, 1024, 2, config, 1), WireError::invalidValue("AudioCodec")},
        // The codec is judged as soon as it is read, before anything else is missing.
        {"codec 2 alone", Bytes{0x02}, WireError::invalidValue("AudioCodec")},
        {"config at limit", audioFormatBytes(1, 48'000, 2, 1024, 256, Bytes(256, 0xAB), 1), std::nullopt},
        {"config over limit", audioFormatBytes(1, 48'000, 2, 1024, 257, Bytes(257, 0xAB), 1),
         WireError::invalidValue("audio codec config too large")},
        // The bound is checked before the bytes are looked for.
        {"config over limit, no bytes", concat({{1}, u32(48'000), {2}, u16(1024), u16(257)}),
         WireError::invalidValue("audio codec config too large")},
        // A short payload reports truncation even when a value is also wrong.
        {"bad rate, cut short", concat({{1}, u32(7), {2}, u16(1024), u16(2), config}), WireError::truncated()},
        {"empty", Bytes{}, WireError::truncated()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeErrorIfAny<AudioFormat>(c.bytes), c.error) << c.name;
    }
}

TEST(AudioFormat, EveryShorterPrefixIsTruncated) {
    // The values are all within their limits, so being cut short is the only fault a prefix of
    // these 17 bytes can have.
    const Bytes full = encodedPayload(AudioFormat{AudioCodec::aacLC, 44'100, 1, 1024, {1, 2, 3}, 0xDEADBEEF});
    expectTruncatedBelow<AudioFormat>(full, full.size());
    // Bytes after the last field are ignored.
    Bytes longer = full;
    longer.push_back(0x7F);
    EXPECT_EQ(decodeAll<AudioFormat>(longer), decodeAll<AudioFormat>(full));
}

TEST(AudioStreamControl, DecodingTable) {
    struct Case {
        Bytes bytes;
        bool enabled;
        uint8_t volume;
    };
    // Any non-zero flag means enabled. Volumes above 100 are lowered, so 0x65 (101) and 0xFF both
    // give 100, while 0x63 stays 99. The third byte in the last row is extra and ignored.
    const Case cases[] = {
        {{0x01, 0xFF}, true, 100}, {{0x05, 0x00}, true, 0},  {{0x00, 0x32}, false, 50},
        {{0x01, 0x64}, true, 100}, {{0x01, 0x65}, true, 100}, {{0x00, 0x63, 0xEE}, false, 99},
    };
    for (const auto& c : cases) {
        const auto control = decodeAll<AudioStreamControl>(c.bytes);
        EXPECT_EQ(control.enabled, c.enabled);
        EXPECT_EQ(control.volume, c.volume);
    }
    EXPECT_EQ(decodeErrorIfAny<AudioStreamControl>({0x01}), WireError::truncated());
    EXPECT_EQ(decodeErrorIfAny<AudioStreamControl>({}), WireError::truncated());
}

TEST(AudioStreamControl, ConstructorClampsVolumeAndEncodesTwoBytes) {
    // The constructor applies the same ceiling as the decoder, so a volume of 180 is already 100
    // (0x64) when it is encoded.
    EXPECT_EQ(AudioStreamControl(true, 180).volume, 100);
    EXPECT_EQ(AudioStreamControl(true, 100).volume, 100);
    EXPECT_EQ(AudioStreamControl(false, 0).volume, 0);
    EXPECT_EQ(encodedPayload(AudioStreamControl(true, 180)), (Bytes{0x01, 0x64}));
    EXPECT_EQ(encodedPayload(AudioStreamControl(false, 37)), (Bytes{0x00, 0x25}));
}

TEST(AudioFrame, PayloadBoundsAndLayout) {
    // The timestamp has 64 bits and goes high half first, hence the zero word before the
    // 1,000,000.
    const Bytes header = concat({u32(7), u32(0x01020304), u32(0), u32(1'000'000)});
    ASSERT_EQ(header.size(), 16u);
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<WireError> error;
    };
    // The frame has no length field: whatever follows the 16-byte header is payload. A header
    // alone is therefore a valid empty frame, and extra bytes count towards the 32,768 limit
    // instead of being ignored.
    const Case cases[] = {
        {"header only", header, std::nullopt},
        {"15 bytes", Bytes(header.begin(), header.end() - 1), WireError::truncated()},
        {"payload at limit", concat({header, Bytes(32'768, 0x5A)}), std::nullopt},
        {"payload over limit", concat({header, Bytes(32'769, 0x5A)}), WireError::invalidValue("audio frame too large")},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeErrorIfAny<AudioFrame>(c.bytes), c.error) << c.name;

    const auto empty = decodeAll<AudioFrame>(header);
    EXPECT_EQ(empty.generation, 7u);
    EXPECT_EQ(empty.seq, 0x01020304u);
    EXPECT_EQ(empty.timestampMicros, 1'000'000u);
    EXPECT_TRUE(empty.payload.empty());

    const AudioFrame frame{1, 2, 0x0102030405060708ull, {0xAA, 0xBB}};
    EXPECT_EQ(encodedPayload(frame),
              (Bytes{0, 0, 0, 1, 0, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8, 0xAA, 0xBB}));
    // Frames travel on another channel than the format, which uses the control channel. The
    // generation number is present in both records.
    static_assert(AudioFrame::channel == ChannelID::pointer && AudioFrame::messageType == MessageType::audioFrame);
}

TEST(AudioMessages, GeneratedRecordsRoundTrip) {
    std::mt19937 rng(1233);
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    auto bytes = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<uint8_t>(pick(0, 255));
        return b;
    };
    for (int i = 0; i < 300; ++i) {
        // The ranges match the limits that the decoder enforces, so a refusal here would be a
        // failure of the code and not of the generated data.
        const AudioFormat format{AudioCodec::aacLC,
                                 pick(8'000, 192'000),
                                 static_cast<uint8_t>(pick(1, 8)),
                                 static_cast<uint16_t>(pick(1, 0xFFFF)),
                                 bytes(pick(0, 256)),
                                 pick(0, 0xFFFFFFFF)};
        const Bytes encoded = encodedPayload(format);
        // 1 + 4 + 1 + 2 + 2 bytes stand before the config and the 4-byte generation follows it, 14
        // in total.
        EXPECT_EQ(encoded.size(), 14 + format.codecConfig.size());
        ASSERT_EQ(decodeAll<AudioFormat>(encoded), format);

        const AudioStreamControl control(pick(0, 1) == 1, static_cast<uint8_t>(pick(0, 100)));
        ASSERT_EQ(decodeAll<AudioStreamControl>(encodedPayload(control)), control);

        // Two 32-bit draws form the timestamp. The first has to be widened before the shift,
        // because shifting a 32-bit value by 32 is undefined.
        const AudioFrame frame{pick(0, 0xFFFFFFFF), pick(0, 0xFFFFFFFF),
                               (uint64_t(pick(0, 0xFFFFFFFF)) << 32) | pick(0, 0xFFFFFFFF), bytes(pick(0, 2000))};
        const Bytes frameBytes = encodedPayload(frame);
        EXPECT_EQ(frameBytes.size(), 16 + frame.payload.size());
        ASSERT_EQ(decodeAll<AudioFrame>(frameBytes), frame);
    }
}

TEST(AudioFormat, EveryCodecByte) {
    for (int byte = 0; byte <= 0xFF; ++byte) {
        // Apart from the codec the record is valid, with an empty config being allowed, so the
        // codec byte alone decides the outcome.
        const Bytes bytes = audioFormatBytes(static_cast<uint8_t>(byte), 48'000, 2, 1024, 0, {}, 1);
        if (byte == 1) {
            EXPECT_EQ(decodeAll<AudioFormat>(bytes).codec, AudioCodec::aacLC);
        } else {
            EXPECT_EQ(decodeErrorIfAny<AudioFormat>(bytes), WireError::invalidValue("AudioCodec")) << byte;
        }
    }
}

}  // namespace
}  // namespace tavelo
