/*
 * Checks the microphone audio path by feeding known bytes to the codec-config parsers and to
 * MicAudioDecoder and comparing what comes back. The config tables wrap and unwrap MPEG-4
 * descriptors by hand. The decoder tests build a MicFormat, construct a decoder from it and pass
 * payloads to decode(), which keeps state between calls: the failure count adds up, and resampling
 * carries over from one payload to the next. Order inside a test therefore matters, and each count
 * assertion covers everything that decoder has seen so far. A small subclass at the end injects
 * bad samples between decoding and the checks that follow it.
 */
#include "host/audio/MicAudioDecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/audio/AudioSpecificConfig.h"
#include "host/audio/MicCodecConfig.h"
#include "support/RecordingDiagnosticSink.h"
#include "tests/host/audio/AudioTestSupport.h"

namespace tavelo {
namespace {

const Bytes eldAsc{0xF8, 0xE6, 0x20, 0x00};  // 48 kHz mono, 512-sample frames, no SBR

// The generation, rate, channels and frame length are fixed, so tests vary just the codec config.
// An empty config is a valid argument; the decoder then has to work from the other fields.
MicFormat eldFormat(Bytes config) {
    return MicFormat{.generation = 4, .codec = MicCodec::aacELD, .sampleRate = 48'000, .channels = 1,
                     .samplesPerFrame = 512, .codecConfig = std::move(config)};
}

MicFormat pcmFormat(uint32_t rate, uint8_t channels, uint16_t samplesPerFrame) {
    return MicFormat{.generation = 1, .codec = MicCodec::pcmS16LE, .sampleRate = rate, .channels = channels,
                     .samplesPerFrame = samplesPerFrame};
}

// Decodes every fixture unit; returns the samples after the decoder's start-up.
std::vector<float> decodeFixture(MicAudioDecoder& decoder) {
    std::vector<float> all;
    const auto units = test::readUnits("eld_48k_mono_512.units");
    // These checks don't stop the run, so a damaged fixture shows up here as well as in the
    // caller's assertions. Complete decoding gives 29 * 512 = 14,848 samples.
    EXPECT_EQ(units.size(), 29u);
    for (const Bytes& unit : units) {
        const auto samples = decoder.decode(unit);
        EXPECT_TRUE(samples.has_value());
        if (samples) {
            EXPECT_EQ(samples->size(), 512u);
            all.insert(all.end(), samples->begin(), samples->end());
        }
    }
    // Failures accumulate over a decoder's life, so callers must pass one that has not yet refused
    // anything.
    EXPECT_EQ(decoder.failures(), 0);
    // Drops four frames (4 * 512 = 2,048 samples) so that start-up does not distort the frequency
    // and level measurements. A full run leaves 12,800 samples; a run of 2,048 or fewer gives an
    // empty vector, which the caller's size assertion catches.
    return all.size() > 2048 ? std::vector<float>(all.begin() + 2048, all.end()) : std::vector<float>{};
}

TEST(MicCodecConfig, EsdsAroundAFourByteConfigIsFortyOneBytes) {
    const Bytes esds = MicCodecConfig::esds(eldAsc);
    // Sizes are written in four bytes, seven bits each, with 0x80 marking that another follows.
    // They nest: 0x16 = 22 is 13 fixed bytes plus a 5-byte header and the 4-byte config, and 0x24
    // = 36 is 3 + (5 + 22) + (5 + 1). With the outer 5-byte header that makes 41, so a config of
    // another length changes all three sizes.
    const Bytes expected{0x03, 0x80, 0x80, 0x80, 0x24, 0x00, 0x00, 0x00,                          // ES descriptor
                         0x04, 0x80, 0x80, 0x80, 0x16, 0x40, 0x14, 0x00, 0x18, 0x00,              // decoder config
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // bit rates
                         0x05, 0x80, 0x80, 0x80, 0x04, 0xF8, 0xE6, 0x20, 0x00,                    // the ASC
                         0x06, 0x80, 0x80, 0x80, 0x01, 0x02};                                     // SL config
    EXPECT_EQ(esds, expected);
    EXPECT_EQ(esds.size(), 41u);
    EXPECT_EQ(MicCodecConfig::audioSpecificConfig(esds), eldAsc);
}

TEST(MicCodecConfig, UnwrapTable) {
    struct Case {
        const char* name;
        Bytes esds;
        std::optional<Bytes> asc;
    };
    // A decoder config with one-byte sizes: 0x11 = 17 covers 13 fixed bytes and the 4-byte item
    // holding 11 90. The table changes what stands before it, so a parser that skips the optional
    // fields wrongly misses this tag.
    const Bytes body{0x04, 0x11, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x02, 0x11, 0x90};
    // Prepends tag 3 and a one-byte size, which holds only while head and body together stay below
    // 128 bytes. The head is a two-byte id, a flags byte and the optional fields in fixed order:
    // two bytes for 0x80, a length-prefixed URL for 0x40, two bytes for 0x20. With 0xE0 all of
    // them appear, so the parser must skip 2 + 2 + 2 bytes to reach the body.
    auto es = [&](Bytes head) {
        Bytes out{0x03, static_cast<uint8_t>(head.size() + body.size())};
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    const Case cases[] = {
        {"written by the encoder of the fixtures", test::readFixture("eld_48k_mono_512.esds"), eldAsc},
        {"one-byte sizes, no flags", es({0x00, 0x01, 0x00}), Bytes{0x11, 0x90}},
        {"stream dependence", es({0x00, 0x01, 0x80, 0xAA, 0xBB}), Bytes{0x11, 0x90}},
        {"URL", es({0x00, 0x01, 0x40, 0x03, 'a', 'b', 'c'}), Bytes{0x11, 0x90}},
        {"OCR stream", es({0x00, 0x01, 0x20, 0xAA, 0xBB}), Bytes{0x11, 0x90}},
        {"all three", es({0x00, 0x01, 0xE0, 0xAA, 0xBB, 0x01, 'u', 0xCC, 0xDD}), Bytes{0x11, 0x90}},
        {"not starting with tag 3", eldAsc, std::nullopt},
        {"empty", Bytes{}, std::nullopt},
        {"size past the end", Bytes{0x03, 0x80, 0x80, 0x80, 0x24, 0x00, 0x00, 0x00}, std::nullopt},
        {"five size bytes", Bytes{0x03, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00}, std::nullopt},
        {"URL runs past the body", es({0x00, 0x01, 0x40, 0x7F}), std::nullopt},
        {"no decoder config", Bytes{0x03, 0x05, 0x00, 0x01, 0x00, 0x06, 0x00}, std::nullopt},
        {"empty decoder-specific info", Bytes{0x03, 0x14, 0, 1, 0, 0x04, 0x0F, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0,
                                              0, 0, 0, 0, 0x05, 0x00},
         std::nullopt},
    };
    // The name is attached to the failure message because all rows share this one assertion.
    for (const auto& c : cases) EXPECT_EQ(MicCodecConfig::audioSpecificConfig(c.esds), c.asc) << c.name;
}

// The AAC-LC config reader of the audio pipeline, over the cookie forms it meets.
TEST(AudioSpecificConfig, MagicCookieTable) {
    const auto stereo48 = AudioSpecificConfig{48'000, 2};
    auto esdsWith = [](Bytes head) {
        // ES descriptor with 4-byte sizes, decoder config, the LC config 11 90.
        Bytes decoderConfig{0x04, 0x80, 0x80, 0x80, 0x14, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                            0x05, 0x80, 0x80, 0x80, 0x02, 0x11, 0x90};
        Bytes body = head;
        body.insert(body.end(), decoderConfig.begin(), decoderConfig.end());
        body.insert(body.end(), {0x06, 0x01, 0x02});
        // The total goes in the last of the four size bytes, so the body must stay under 128
        // bytes. With no flags it is 3 + 25 + 3 = 31.
        Bytes out{0x03, 0x80, 0x80, 0x80, static_cast<uint8_t>(body.size())};
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    struct Case {
        const char* name;
        Bytes cookie;
        std::optional<AudioSpecificConfig> config;
    };
    // The bare configs pack a 5-bit object type, a 4-bit rate index and a 4-bit channel
    // configuration. 11 90 is 00010 0011 0010, meaning type 2, index 3 (48 kHz) and two channels;
    // 12 08 gives index 4 (44.1 kHz) and one channel. The refused rows mostly change one of these
    // fields or cut the data short, while extra bytes after the first two are accepted.
    const Case cases[] = {
        {"esds, no flags", esdsWith({0x00, 0x00, 0x00}), stereo48},
        {"esds, flag 0x80", esdsWith({0x00, 0x00, 0x80, 0x12, 0x34}), stereo48},
        {"esds, flag 0x40", esdsWith({0x00, 0x00, 0x40, 0x02, 'x', 'y'}), stereo48},
        {"esds, flag 0x20", esdsWith({0x00, 0x00, 0x20, 0x12, 0x34}), stereo48},
        {"FFmpeg's extradata", Bytes{0x11, 0x90, 0x56, 0xE5, 0x00}, stereo48},
        {"bare config", Bytes{0x11, 0x90}, stereo48},
        {"bare config 44.1 kHz mono", Bytes{0x12, 0x08}, AudioSpecificConfig{44'100, 1}},
        {"six channels", Bytes{0x11, 0xB0}, AudioSpecificConfig{48'000, 6}},
        {"channel configuration 7 (eight channels)", Bytes{0x11, 0xB8}, std::nullopt},
        {"channel configuration 0", Bytes{0x11, 0x80}, std::nullopt},
        {"object type 5", Bytes{0x29, 0x90}, std::nullopt},
        {"index 13", Bytes{0x16, 0x90}, std::nullopt},
        {"one byte", Bytes{0x11}, std::nullopt},
        {"empty", Bytes{}, std::nullopt},
        {"truncated esds", Bytes{0x03, 0x80, 0x80, 0x80, 0x24, 0x00, 0x00, 0x00, 0x04}, std::nullopt},
        {"esds whose config is cut", Bytes{0x03, 0x19, 0, 0, 0, 0x04, 0x14, 0x40}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(AudioSpecificConfig::extractFromMagicCookie(c.cookie), c.config) << c.name;

    EXPECT_EQ(stereo48.bytes(), (std::array<uint8_t, 2>{0x11, 0x90}));
    // make() must refuse what the two bytes cannot carry or the reader would reject: channel
    // counts 7 and 0, and a rate outside the standard table. 7,350 Hz with six channels is still
    // allowed.
    EXPECT_FALSE(AudioSpecificConfig::make(48'000, 7));
    EXPECT_FALSE(AudioSpecificConfig::make(48'000, 0));
    EXPECT_FALSE(AudioSpecificConfig::make(47'000, 2));
    EXPECT_TRUE(AudioSpecificConfig::make(7'350, 6));
}

TEST(MicAudioDecoder, DescribedEldConfigMatchesTheReferenceEncoder) {
    EXPECT_EQ(MicAudioDecoder::eldConfig(48'000, 1, 512), eldAsc);
    // The 480-sample config differs from the 512-sample one in a single bit, 0x30 against 0x20 in
    // the third byte. Other frame lengths, such as 1,024, have no encoding here and give no
    // config.
    EXPECT_EQ(MicAudioDecoder::eldConfig(48'000, 1, 480), (Bytes{0xF8, 0xE6, 0x30, 0x00}));
    EXPECT_FALSE(MicAudioDecoder::eldConfig(48'000, 7, 512));
    EXPECT_FALSE(MicAudioDecoder::eldConfig(48'000, 1, 1024));
}

TEST(MicAudioDecoder, EldFixtureDecodesToTheToneFromEveryConfigForm) {
    struct Case {
        const char* name;
        Bytes config;
        bool accepted;
    };
    const Case cases[] = {
        {"bare config", eldAsc, true},
        {"esds from the reference encoder", test::readFixture("eld_48k_mono_512.esds"), true},
        {"esds built here", MicCodecConfig::esds(eldAsc), true},
        {"no config: described by the format", Bytes{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MicAudioDecoder decoder(eldFormat(c.config));
        // False does not mean that opening failed. Without a supplied config the decoder still
        // opens from the format's rate, channels and frame length, and must produce the same tone.
        EXPECT_EQ(decoder.acceptedCodecConfig(), c.accepted);
        const auto samples = decodeFixture(decoder);
        ASSERT_GT(samples.size(), 8'000u);
        EXPECT_NEAR(test::measuredFrequency(samples, 48'000), 1000.0, 10.0);
        // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354, so this catches a
        // wrong output scale that the frequency check would miss.
        EXPECT_NEAR(test::rms(samples), 0.5 / std::sqrt(2.0), 0.05);
    }
}

TEST(MicAudioDecoder, LowDelaySbrConfigCannotOpenAndIsLogged) {
    const Bytes sbr = test::readFixture("eld_sbr_48k_mono.asc");
    ASSERT_EQ(sbr.size(), 7u);
    // Both forms must end in the same log text, so the wrapped config has to be unwrapped before
    // it is logged.
    for (const Bytes& config : {sbr, MicCodecConfig::esds(sbr)}) {
        auto log = std::make_shared<test::RecordingDiagnosticSink>();
        // The refusal has to come from the constructor; a decoder that opened and failed later
        // would reach ADD_FAILURE.
        try {
            MicAudioDecoder decoder(eldFormat(config), log);
            ADD_FAILURE() << "opened a low-delay SBR stream";
        } catch (const MicAudioDecoder::DecoderError& error) {
            EXPECT_EQ(error.stage(), "AAC-ELD decoder");
            EXPECT_LT(error.status(), 0);
        }
        EXPECT_TRUE(log->contains("AAC-ELD config f8e6212880bc00 refused by the decoder"));
    }
}

TEST(MicAudioDecoder, BadEldPayloadsFailWithoutStoppingTheStream) {
    MicAudioDecoder decoder(eldFormat(eldAsc));
    EXPECT_FALSE(decoder.decode(Bytes{}));
    // 32,769 is one byte more than 32 KiB. An oversized payload is refused and counted just like
    // an empty one.
    EXPECT_FALSE(decoder.decode(Bytes(32'769, 0x55)));
    EXPECT_EQ(decoder.failures(), 2);
    (void)decoder.decode(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x12});  // garbage: whatever FFmpeg makes of it
    // The failure count is not checked after the garbage payload, since either outcome is allowed
    // there. What matters is that the same decoder goes on to return whole frames.
    const auto units = test::readUnits("eld_48k_mono_512.units");
    for (size_t i = 0; i < 8; ++i) {
        const auto samples = decoder.decode(units[i]);
        ASSERT_TRUE(samples);
        EXPECT_EQ(samples->size(), 512u);
    }
}

TEST(MicAudioDecoder, PcmMonoIsScaledAndWrongLengthsAreRefused) {
    MicAudioDecoder decoder(pcmFormat(48'000, 1, 480));
    Bytes payload;
    std::vector<float> expected;
    for (int i = 0; i < 480; ++i) {
        // Steps of 137 cover nearly the whole 16-bit range, starting at -32,768. The last one, 479
        // * 137 - 32,768 = 32,855, does not fit and wraps to -32,681; payload and expectation both
        // use the wrapped value, so they still agree.
        const auto v = static_cast<int16_t>(i * 137 - 32768);
        payload.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) & 0xFF));
        payload.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
        expected.push_back(static_cast<float>(v) / 32768.0F);
    }
    ASSERT_EQ(payload.size(), 960u);
    // Exact comparison works because dividing a 16-bit integer by 32,768 loses nothing in a float.
    EXPECT_EQ(decoder.decode(payload), expected);
    EXPECT_EQ(decoder.failures(), 0);
    payload.pop_back();
    EXPECT_FALSE(decoder.decode(payload));
    EXPECT_EQ(decoder.failures(), 1);
    EXPECT_FALSE(decoder.decode(Bytes{}));
    EXPECT_EQ(decoder.failures(), 2);
}

TEST(MicAudioDecoder, StereoPcmIsAveraged) {
    MicAudioDecoder decoder(pcmFormat(48'000, 2, 1));
    // Samples are little-endian: 00 40 is 16,384, or 0.5, and averaging with a silent right
    // channel gives 0.25. The next case has both channels at -32,768 and must give exactly -1, so
    // the sum of the two must not overflow.
    EXPECT_EQ(decoder.decode(Bytes{0x00, 0x40, 0x00, 0x00}), std::vector<float>{0.25F});
    EXPECT_EQ(decoder.decode(Bytes{0x00, 0x80, 0x00, 0x80}), std::vector<float>{-1.0F});
    EXPECT_FALSE(decoder.decode(Bytes{0x00, 0x40}));  // half a frame
}

TEST(MicAudioDecoder, OtherRatesAreResampledWithinTheCapacityBound) {
    MicAudioDecoder decoder(pcmFormat(16'000, 1, 160));
    std::vector<float> all;
    for (int k = 0; k < 50; ++k) {
        const auto samples = test::tone(1000, 16'000, 1, k * 160, 160);
        Bytes payload;
        for (float s : samples) {
            // Scaling by 32,767 keeps a full-scale sample inside int16_t, and the unsigned cast
            // keeps sign bits out of the shift below.
            const auto v = static_cast<uint16_t>(static_cast<int16_t>(std::lround(s * 32767)));
            payload.push_back(static_cast<uint8_t>(v & 0xFF));
            payload.push_back(static_cast<uint8_t>(v >> 8));
        }
        const auto out = decoder.decode(payload);
        ASSERT_TRUE(out);
        // 160 samples at 16 kHz become 480 at 48 kHz; the bound allows 64 more for samples the
        // converter held back from earlier calls.
        EXPECT_LE(out->size(), 544u);
        all.insert(all.end(), out->begin(), out->end());
    }
    // 8,000 input samples become about 24,000 (less the converter's delay).
    EXPECT_NEAR(static_cast<double>(all.size()), 24'000.0, 100.0);
    const std::vector<float> steady(all.begin() + 1'000, all.end());
    EXPECT_NEAR(test::measuredFrequency(steady, 48'000), 1000.0, 10.0);
}

// A codec whose output for one frame is not finite (or is `poisonValue`).
class NonFiniteOnce final : public MicAudioDecoder {
public:
    explicit NonFiniteOnce(uint32_t rate = 16'000) : MicAudioDecoder(pcmFormat(rate, 2, 4)) {}
    // Stays in effect for every decode until a test clears it.
    bool poison = false;
    float poisonValue = std::numeric_limits<float>::infinity();

protected:
    std::optional<std::span<float>> decodeFrames(ByteView payload) override {
        auto samples = MicAudioDecoder::decodeFrames(payload);
        // Writes through the span into the samples the base class returned, so the caller's
        // finiteness check sees the bad value. A refused payload is passed on untouched.
        if (samples && poison) (*samples)[1] = poisonValue;
        return samples;
    }
};

TEST(MicAudioDecoder, NonFiniteOutputBecomesSilenceAndCounts) {
    NonFiniteOnce decoder;
    // Every 16-bit sample reads as 0x1010 = 4,112, about 0.125, whichever byte comes first.
    const Bytes frame(4 * 2 * 160, 0x10);  // 160 stereo frames of a small constant
    const auto first = decoder.decode(frame);
    ASSERT_TRUE(first);
    decoder.poison = true;
    const auto poisoned = decoder.decode(frame);
    // Unlike a refused payload, a replaced one still returns samples, yet it raises the same
    // failure count.
    ASSERT_TRUE(poisoned);
    EXPECT_TRUE(decoder.lastDecodeReplaced());
    EXPECT_EQ(decoder.failures(), 1);
    EXPECT_GE(poisoned->size(), 3 * 160u - 64);
    for (float v : *poisoned) EXPECT_TRUE(std::isfinite(v));
    decoder.poison = false;
    const auto after = decoder.decode(frame);
    ASSERT_TRUE(after);
    EXPECT_FALSE(decoder.lastDecodeReplaced());
    for (float v : *after) ASSERT_TRUE(std::isfinite(v));  // the resampler's history stayed clean
}

// Samples too loud for a single-precision sum of squares are still finite:
// they pass, and the level's sum stays finite; NaN is replaced like infinity.
TEST(MicAudioDecoder, OnlyNonFiniteSamplesAreReplaced) {
    struct Case {
        uint32_t rate;
        float value;
        bool replaced;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 1e20 squared is 1e40, beyond the float maximum of about 3.4e38, so a float sum becomes
    // infinite although the sample is finite. That must not count as a bad sample. 48 kHz and 16
    // kHz cover the paths without and with resampling.
    for (const auto& c : {Case{48'000, 1e20F, false}, Case{16'000, 1e20F, false}, Case{48'000, nan, true},
                          Case{16'000, -std::numeric_limits<float>::infinity(), true}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.value);
        NonFiniteOnce decoder(c.rate);
        decoder.poison = true;
        decoder.poisonValue = c.value;
        const auto samples = decoder.decode(Bytes(4 * 2 * 160, 0x10));
        ASSERT_TRUE(samples);
        EXPECT_EQ(decoder.lastDecodeReplaced(), c.replaced);
        EXPECT_EQ(decoder.failures(), c.replaced ? 1 : 0);
        EXPECT_TRUE(std::isfinite(decoder.lastSumOfSquares()));
        double expected = 0;
        for (float v : *samples) expected += static_cast<double>(v) * v;
        // The tolerance is relative, so for an all-zero output it is zero and the sum must match
        // exactly.
        EXPECT_NEAR(decoder.lastSumOfSquares(), expected, expected * 1e-6);
        if (c.replaced) {
            // Zero shows that the sum was not left at the NaN or infinity the injected sample
            // would have caused.
            EXPECT_EQ(decoder.lastFloatSumOfSquares(), 0.0F);
        }
    }
}

}  // namespace
}  // namespace tavelo
