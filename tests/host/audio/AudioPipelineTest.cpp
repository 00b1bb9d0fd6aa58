#include "host/audio/AudioPipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "host/audio/FFmpegAACEncoder.h"
#include "support/RecordingDiagnosticSink.h"
#include "tests/host/audio/AudioTestSupport.h"


namespace tavelo {
namespace {

using test::RecordingChannel;

constexpr double rate = 48'000;
constexpr uint64_t base = 5'000'000'000;  // capture clock of the first chunk, µs

// Works from the packet index and rounds once, so no rounding error builds up: packet 3 is 64,000
// µs after `from`, where adding 21,333 three times would give 63,999.
uint64_t expectedTimestamp(uint64_t from, int64_t n) {
    return from + static_cast<uint64_t>(std::llround(static_cast<double>(n) * 1024 * 1e6 / rate));
}

using test::decodeWithFFmpeg;

// The real encoder end to end: a 1 kHz stereo tone in 10 ms chunks.
TEST(AudioPipeline, ToneThroughTheRealEncoderDecodesFromTheAnnouncedConfig) {
    RecordingChannel recording;
    // The counter starts at 700 and the first announced generation is 701, so the number is
    // advanced before it is used.
    auto generations = std::make_shared<AudioGenerationCounter>(700u);
    auto log = std::make_shared<test::RecordingDiagnosticSink>();
    AudioPipeline pipeline(recording.channel, generations, 96'000, FFmpegAACEncoder::factory(), log);
    for (int chunk = 0; chunk < 100; ++chunk) {
        const auto samples = test::tone(1000, rate, 2, chunk * 480, 480);
        pipeline.processPCM(samples, rate, 2, base + static_cast<uint64_t>(chunk) * 10'000);
    }

    const auto messages = recording.messages();
    ASSERT_FALSE(messages.empty());
    ASSERT_TRUE(std::holds_alternative<AudioFormat>(messages.front()));
    // A reference into `messages`, which therefore has to stay alive and unchanged for the rest of
    // the test.
    const auto& format = std::get<AudioFormat>(messages.front());
    EXPECT_EQ(format, (AudioFormat{AudioCodec::aacLC, 48'000, 2, 1'024, Bytes{0x11, 0x90}, 701}));
    EXPECT_EQ(recording.formats().size(), 1u);
    EXPECT_TRUE(log->contains("audio format generation=701 rate=48000 channels=2 bitrate=96000"));

    const auto frames = recording.frames();
    ASSERT_GE(frames.size(), 45u);  // 48,000 samples make 46 packets, one held back by priming
    for (size_t n = 0; n < frames.size(); ++n) {
        EXPECT_EQ(frames[n].generation, 701u);
        EXPECT_EQ(frames[n].seq, n);
        // Each chunk's capture time is exactly 10,000 µs after the last one, so there is no drift
        // and the stamps depend on the packet index alone.
        EXPECT_EQ(frames[n].timestampMicros, expectedTimestamp(base, static_cast<int64_t>(n))) << n;
        EXPECT_LE(frames[n].payload.size(), static_cast<size_t>(AudioFrame::maximumPayloadBytes));
    }

    // The output of the first two packets is left out, because the start of the stream would
    // disturb the level measured below.
    const auto decoded = decodeWithFFmpeg(format, frames, 2);
    ASSERT_EQ(decoded.size(), 2u);
    for (const auto& channel : decoded) {
        ASSERT_GT(channel.size(), 20'000u);
        EXPECT_NEAR(test::measuredFrequency(channel, rate), 1000.0, 10.0);
        // A sine of amplitude 0.5 has an RMS of 0.5 / √2, about 0.354.
        EXPECT_NEAR(test::rms(channel), 0.5 / std::sqrt(2.0), 0.05);
    }
    EXPECT_EQ(pipeline.statisticsSummary(),
              "sent=" + std::to_string(frames.size()) + " droppedBacklog=0 droppedStale=0 discontinuities=0");
}

// An encoder that hands back one packet per 1,024 frames and keeps what it got.
class RecordingEncoder final : public AACEncoder {
public:
    explicit RecordingEncoder(const Configuration& c) : configuration_(c) {}
    const Configuration& configuration() const override { return configuration_; }
    int appliedBitrateBitsPerSecond() const override { return configuration_.bitrateBitsPerSecond; }
    AudioSpecificConfig audioSpecificConfig() const override {
        return *AudioSpecificConfig::make(static_cast<uint32_t>(configuration_.sampleRate),
                                          static_cast<uint8_t>(configuration_.channels));
    }
    // `pending` counts interleaved samples, not frames, so a stereo packet takes 2,048 of them. A
    // 10 ms stereo chunk adds 960: the third chunk brings it to 2,880, which gives one packet and
    // leaves 832, and the fifth chunk gives the second packet.
    std::vector<Bytes> encode(std::span<const float> samples) override {
        received.insert(received.end(), samples.begin(), samples.end());
        pending += samples.size();
        std::vector<Bytes> out;
        const size_t perPacket = 1024 * static_cast<size_t>(configuration_.channels);
        while (pending >= perPacket) {
            pending -= perPacket;
            // The second byte numbers the packets, so their payloads differ until the count wraps
            // at 256.
            out.push_back(Bytes{0x21, static_cast<uint8_t>(packets++)});
        }
        return out;
    }
    // Drops the partly filled packet, but keeps `received` and `packets`, so a test can still see
    // what was fed before a restart.
    void reset() override {
        pending = 0;
        ++resets;
    }

    std::vector<float> received;
    size_t pending = 0;
    int packets = 0;
    int resets = 0;

private:
    Configuration configuration_;
};

// The members are initialised in this order: the pipeline takes the channel from `recording`, and
// its factory appends to `encoders`, so both must come before it. The factory captures `this`, so
// an object of this type must stay where it was built. With the counter starting at 10, the first
// generation is 11.
struct FakeEncoderPipeline {
    RecordingChannel recording;
    std::vector<RecordingEncoder*> encoders;
    AudioPipeline pipeline{recording.channel, std::make_shared<AudioGenerationCounter>(10u), 64'000,
                           [this](const AACEncoder::Configuration& c) {
                               auto e = std::make_unique<RecordingEncoder>(c);
                               // Only a view: ownership goes to the pipeline with the returned
                               // pointer, so the entry is valid only as long as the pipeline keeps
                               // that encoder.
                               encoders.push_back(e.get());
                               return e;
                           }};
    // Advances with every chunk whatever its capture time, so the tone itself runs on unbroken
    // even where a test makes the clock jump.
    int64_t fed = 0;  // frames fed so far

    // A 10 ms stereo chunk whose capture time is `at`.
    void chunk(uint64_t at) {
        pipeline.processPCM(test::tone(440, rate, 2, fed, 480), rate, 2, at);
        fed += 480;
    }
};

// Drift judgement of the packetizer, one chunk after a first chunk at 1,000,000 µs.
TEST(AudioFramePacketizer, VerdictTable) {
    using P = AudioFramePacketizer;
    // `driftMicros` is how far the second chunk is from its due time, and `baseAfter` is the base
    // timestamp the packetizer should hold afterwards.
    struct Case {
        int64_t driftMicros;
        P::InputVerdict verdict;
        uint64_t baseAfter;
    };
    // The rows sit on both sides of each threshold. Drift under 2,000 µs either way leaves the
    // base alone; from there up to 21,332 the base moves by the drift; from 21,333, one packet's
    // length, the base restarts at the chunk's own capture time, for example 1,010,000 + 30,000 =
    // 1,040,000.
    const Case cases[] = {
        {0, P::Continuous{}, 1'000'000},
        {1'900, P::Continuous{}, 1'000'000},
        {-1'999, P::Continuous{}, 1'000'000},
        {2'000, P::Shifted{2'000}, 1'002'000},
        {5'000, P::Shifted{5'000}, 1'005'000},
        {-5'000, P::Shifted{-5'000}, 995'000},
        {21'332, P::Shifted{21'332}, 1'021'332},
        {21'333, P::Discontinuity{21'333}, 1'031'333},
        {30'000, P::Discontinuity{30'000}, 1'040'000},
        {-30'000, P::Discontinuity{-30'000}, 980'000},
    };
    for (const auto& c : cases) {
        auto p = P::starting(rate, 3);
        // The first chunk sets the base, and its 480 frames make the next one due at 1,010,000 µs.
        EXPECT_EQ(p.noteInput(480, 1'000'000), P::InputVerdict(P::Continuous{}));
        // Added as signed numbers before the cast, since the drift can be negative.
        const uint64_t at = static_cast<uint64_t>(1'010'000 + c.driftMicros);
        EXPECT_EQ(p.noteInput(480, at), c.verdict) << c.driftMicros;
        EXPECT_EQ(p.baseTimestampMicros, c.baseAfter) << c.driftMicros;
    }
    // A shift is never taken below zero.
    auto p = P::starting(rate, 3);
    p.noteInput(480, 1'000);
    // The second chunk is due at 11,000 µs and comes at 8,000. Moving the base of 1,000 by -3,000
    // would go below zero, so it stops at 0, while the verdict still reports the whole drift.
    EXPECT_EQ(p.noteInput(480, 8'000), P::InputVerdict(P::Shifted{-3'000}));
    EXPECT_EQ(p.baseTimestampMicros, 0u);
}

TEST(AudioFramePacketizer, StampsRoundEachPacketFromTheBase) {
    auto p = AudioFramePacketizer::starting(rate, 3);
    // Starts two short of the wrap, so the four packets are numbered 0xFFFFFFFE, 0xFFFFFFFF, 0 and
    // 1.
    p.nextSeq = 0xFFFF'FFFE;
    p.noteInput(480, 100);
    const uint64_t expected[] = {100, 21'433, 42'767, 64'100};  // not multiples of 21,333
    for (int n = 0; n < 4; ++n) {
        const auto stamp = p.stampNextPacket();
        EXPECT_EQ(stamp.timestampMicros, expected[n]);
        EXPECT_EQ(stamp.seq, static_cast<uint32_t>(0xFFFF'FFFEu + static_cast<uint32_t>(n)));
    }
}

TEST(AudioPipeline, ShiftedChunkMovesTheBaseWithoutANewFormat) {
    FakeEncoderPipeline f;
    for (int k = 0; k < 5; ++k) f.chunk(base + static_cast<uint64_t>(k) * 10'000);   // packets 0, 1 at 50 ms
    // Chunk 5 is due at 50 ms and comes at 55 ms, which moves the base by 5,000 µs. The later
    // chunks keep the same offset and so are on time against the new base.
    for (int k = 5; k < 10; ++k) f.chunk(base + static_cast<uint64_t>(k) * 10'000 + 5'000);
    const auto frames = f.recording.frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(f.recording.formats().size(), 1u);
    EXPECT_EQ(frames[1].timestampMicros, expectedTimestamp(base, 1));
    // Packet 2 is the first one stamped after the shift. Its index still counts from the start of
    // the stream; only the base has changed.
    EXPECT_EQ(frames[2].timestampMicros, expectedTimestamp(base + 5'000, 2));
    EXPECT_EQ(frames[3].seq, 3u);
    // A shift leaves the encoder running, so the samples waiting for a full packet are not lost.
    EXPECT_EQ(f.encoders[0]->resets, 0);
}

TEST(AudioPipeline, ChunkOffByMoreThanAFrameStartsANewGeneration) {
    FakeEncoderPipeline f;
    for (int k = 0; k < 5; ++k) f.chunk(base + static_cast<uint64_t>(k) * 10'000);
    // The next chunk is due at 50 ms, so this is 30,000 µs late, more than a packet's length.
    const uint64_t restart = base + 5 * 10'000 + 30'000;
    for (int k = 0; k < 5; ++k) f.chunk(restart + static_cast<uint64_t>(k) * 10'000);

    const auto messages = f.recording.messages();
    // format(11), frame 0, frame 1, format(12), frame 0, frame 1
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(std::get<AudioFormat>(messages[0]).generation, 11u);
    EXPECT_EQ(std::get<AudioFormat>(messages[3]).generation, 12u);
    const auto& first = std::get<AudioFrame>(messages[4]);
    EXPECT_EQ(first.generation, 12u);
    EXPECT_EQ(first.seq, 0u);
    EXPECT_EQ(first.timestampMicros, restart);
    EXPECT_EQ(f.encoders.size(), 1u);
    // The same encoder is reused after one reset. The 352 frames left over from the first five
    // chunks are dropped, so the next five again make exactly two packets.
    EXPECT_EQ(f.encoders[0]->resets, 1);
    EXPECT_EQ(f.pipeline.statisticsSummary(), "sent=4 droppedBacklog=0 droppedStale=0 discontinuities=1");
    EXPECT_EQ(f.pipeline.format()->generation, 12u);
}

TEST(AudioPipeline, MutedChunksAreNotEncodedAndUnmutingLaterIsADiscontinuity) {
    FakeEncoderPipeline f;
    for (int k = 0; k < 3; ++k) f.chunk(base + static_cast<uint64_t>(k) * 10'000);
    f.pipeline.setMuted(true);
    for (int k = 3; k < 6; ++k) f.chunk(base + static_cast<uint64_t>(k) * 10'000);  // 30 ms muted
    const size_t received = f.encoders[0]->received.size();
    // Three stereo chunks of 960 samples each; nothing was added while muted.
    EXPECT_EQ(received, 3u * 960);
    f.pipeline.setMuted(false);
    // Muted chunks do not advance the packetizer, so it still expects a chunk at 30 ms. This one
    // comes at 60 ms, and the drift of 30,000 µs is a discontinuity.
    f.chunk(base + 6 * 10'000);
    EXPECT_EQ(f.recording.formats().size(), 2u);
    // The three chunks before muting made one packet. The single chunk after it is too short for
    // another, yet the new format has already been announced.
    EXPECT_EQ(f.pipeline.statisticsSummary(), "sent=1 droppedBacklog=0 droppedStale=0 discontinuities=1");
}

TEST(AudioPipeline, BacklogAboveTheLimitDropsPacketsAndLeavesASeqAndTimeGap) {
    FakeEncoderPipeline f;
    int k = 0;
    for (; k < 5; ++k) f.chunk(base + static_cast<uint64_t>(k) * 10'000);  // packets 0, 1
    f.recording.transport->backlog = 40'000;
    for (; k < 10; ++k) f.chunk(base + static_cast<uint64_t>(k) * 10'000);  // packets 2, 3 dropped
    // Only a backlog above the limit drops packets; one equal to it does not.
    f.recording.transport->backlog = AudioPipeline::backlogLimitBytes;   // at the limit: sent
    for (; k < 15; ++k) f.chunk(base + static_cast<uint64_t>(k) * 10'000);  // packets 4, 5, 6
    const auto frames = f.recording.frames();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[1].seq, 1u);
    // Dropped packets still use up their sequence number and their time, so the receiver can see
    // that 2 and 3 are lost and packet 4 keeps its proper timestamp.
    EXPECT_EQ(frames[2].seq, 4u);
    EXPECT_EQ(frames[2].timestampMicros, expectedTimestamp(base, 4));
    EXPECT_EQ(f.pipeline.statisticsSummary(), "sent=5 droppedBacklog=2 droppedStale=0 discontinuities=0");
}

TEST(AudioPipeline, GainScalesSamplesAndUnityGainLeavesThemBitIdentical) {
    // The volume is not mapped in proportion: half volume gives a quarter of the gain. Values
    // above 100 are held at full gain.
    EXPECT_EQ(AudioPipeline::gainForVolume(50), 0.25F);
    EXPECT_EQ(AudioPipeline::gainForVolume(100), 1.0F);
    EXPECT_EQ(AudioPipeline::gainForVolume(180), 1.0F);
    EXPECT_EQ(AudioPipeline::gainForVolume(0), 0.0F);

    FakeEncoderPipeline f;
    std::vector<float> samples = test::tone(440, rate, 2, 0, 480);
    samples[7] = 1e-38F;                                   // a denormal-adjacent value survives untouched
    samples[9] = std::nextafter(0.3F, 1.0F);
    f.pipeline.processPCM(samples, rate, 2, base);
    ASSERT_EQ(f.encoders[0]->received.size(), samples.size());
    // Compares the bytes, as comparing floats would let 0.0 and -0.0 pass as equal.
    EXPECT_EQ(std::memcmp(f.encoders[0]->received.data(), samples.data(), samples.size() * sizeof(float)), 0);

    f.pipeline.setGain(AudioPipeline::gainForVolume(50));
    f.pipeline.processPCM(samples, rate, 2, base + 10'000);
    // `received` keeps growing, so the second chunk starts at `samples.size()` and the third at
    // twice that.
    for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(f.encoders[0]->received[samples.size() + i], samples[i] * 0.25F);

    // A negative gain has to silence the sound, not invert it.
    f.pipeline.setGain(-1.0F);
    f.pipeline.processPCM(samples, rate, 2, base + 20'000);
    for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(f.encoders[0]->received[2 * samples.size() + i], 0.0F);
}

TEST(AudioPipeline, InvalidChunksAreIgnored) {
    FakeEncoderPipeline f;
    const auto samples = test::tone(440, rate, 2, 0, 480);
    f.pipeline.processPCM(samples, rate, 0, base);
    f.pipeline.processPCM(samples, std::nan(""), 2, base);
    f.pipeline.processPCM(samples, 0, 2, base);
    // One sample is less than a whole stereo frame.
    f.pipeline.processPCM(std::span<const float>(samples).first(1), rate, 2, base);
    // The factory was not called, so chunks are checked before an encoder is built.
    EXPECT_TRUE(f.encoders.empty());
    EXPECT_TRUE(f.recording.messages().empty());
    // Without a channel nothing happens either.
    f.recording.channel.reset();
    // Only the fixture's pointer was reset, so this also shows that the pipeline does not keep the
    // channel alive by itself.
    f.pipeline.processPCM(samples, rate, 2, base);
    EXPECT_TRUE(f.encoders.empty());
}

TEST(AudioPipeline, EncoderFailureIsReportedOnceAndChunksAreDiscarded) {
    RecordingChannel recording;
    int builds = 0;
    AudioPipeline pipeline(recording.channel, std::make_shared<AudioGenerationCounter>(1u), 96'000,
                           [&](const AACEncoder::Configuration& c) -> std::unique_ptr<AACEncoder> {
                               // Counted before the constructor, which throws for this sample
                               // rate, so failed attempts are counted too.
                               ++builds;
                               return std::make_unique<FFmpegAACEncoder>(c);
                           });
    std::vector<std::string> failures;
    pipeline.setOnCodecFailure([&](const std::string& text) { failures.push_back(text); });
    const auto samples = test::tone(440, 44'100.5, 2, 0, 441);
    pipeline.processPCM(samples, 44'100.5, 2, base);
    pipeline.processPCM(samples, 44'100.5, 2, base + 10'000);
    EXPECT_EQ(builds, 2);  // every chunk tries again
    // Both chunks fail in the same way, but the callback hears of it only once, so a lasting
    // failure does not repeat with every chunk.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0],
              "AAC encoder unavailable for Configuration(sampleRate: 44100.5, channels: 2, bitrateBitsPerSecond: "
              "96000): unsupportedFormat");
    EXPECT_TRUE(recording.messages().empty());
}

TEST(AudioPipeline, ConverterFailureIsReportedWithItsStatus) {
    RecordingChannel recording;
    AudioPipeline pipeline(recording.channel, std::make_shared<AudioGenerationCounter>(1u), 64'000,
                           [](const AACEncoder::Configuration&) -> std::unique_ptr<AACEncoder> {
                               // Fails before any encoder exists, so the test checks how the
                               // status is carried into the reported text.
                               throw AACEncoder::EncoderError::converter(-50);
                           });
    std::vector<std::string> failures;
    pipeline.setOnCodecFailure([&](const std::string& text) { failures.push_back(text); });
    const auto samples = test::tone(440, rate, 2, 0, 480);
    pipeline.processPCM(samples, rate, 2, base);
    pipeline.processPCM(samples, rate, 2, base + 10'000);
    EXPECT_EQ(failures, std::vector<std::string>{"AAC encoder unavailable for Configuration(sampleRate: 48000.0, "
                                                 "channels: 2, bitrateBitsPerSecond: 64000): converter(-50)"});
    EXPECT_TRUE(recording.messages().empty());
}

TEST(AudioPipeline, ResendFormatRepeatsTheLastAnnouncement) {
    FakeEncoderPipeline f;
    f.pipeline.resendFormat();  // nothing announced yet
    EXPECT_TRUE(f.recording.messages().empty());
    // Too short to fill a packet, but the format is announced with the first chunk that is
    // accepted.
    f.chunk(base);
    f.pipeline.resendFormat();
    const auto formats = f.recording.formats();
    ASSERT_EQ(formats.size(), 2u);
    // Equal in every field, the generation included: a resend does not start a new generation.
    EXPECT_EQ(formats[0], formats[1]);
    EXPECT_EQ(formats[0].codecConfig, (Bytes{0x11, 0x90}));
}

TEST(FFmpegAACEncoder, ConfigIsTwoBytesAndBitrateIsSnapped) {
    FFmpegAACEncoder stereo({48'000, 2, 96'000});
    EXPECT_EQ(stereo.audioSpecificConfig().bytes(), (std::array<uint8_t, 2>{0x11, 0x90}));
    EXPECT_EQ(stereo.appliedBitrateBitsPerSecond(), 96'000);
    FFmpegAACEncoder mono({44'100, 1, 2'000'000});
    EXPECT_EQ(mono.audioSpecificConfig().bytes(), (std::array<uint8_t, 2>{0x12, 0x08}));
    // AAC allows at most 6,144 bits per channel in a frame, which at 44,100 Hz comes to 6,144 ×
    // 44,100 / 1,024 = 264,600 bit/s.
    EXPECT_EQ(mono.appliedBitrateBitsPerSecond(), 264'600);
    // Unsupported channel counts and sample rates are refused by the constructor, so no
    // half-usable encoder is left behind.
    EXPECT_THROW(FFmpegAACEncoder({48'000, 7, 96'000}), AACEncoder::EncoderError);
    EXPECT_THROW(FFmpegAACEncoder({47'999, 2, 96'000}), AACEncoder::EncoderError);
}

TEST(AACEncoder, BitrateSnappingTable) {
    using R = AACEncoder::BitrateRanges;
    // With no list, an empty one or only reversed ranges, the request passes through unchanged.
    EXPECT_EQ(AACEncoder::clampBitrate(96'000, std::nullopt), 96'000);
    EXPECT_EQ(AACEncoder::clampBitrate(96'000, R{}), 96'000);
    EXPECT_EQ(AACEncoder::clampBitrate(96'000, R{{100'000, 50'000}}), 96'000);  // no valid range
    EXPECT_EQ(AACEncoder::clampBitrate(96'000, R{{16'000, 64'000}}), 64'000);
    // The nearest bound of any range wins: 92,000 is 4,000 away, 64,000 is 32,000 away.
    EXPECT_EQ(AACEncoder::clampBitrate(96'000, R{{16'000, 64'000}, {90'000, 92'000}}), 92'000);
    // 94,000 and 98,000 are both 2,000 away, so the range listed first decides.
    EXPECT_EQ(AACEncoder::clampBitrate(96'000, R{{80'000, 94'000}, {98'000, 120'000}}), 94'000);  // tie: earliest
    EXPECT_EQ(AACEncoder::clampBitrate(8'000, R{{16'000, 64'000}}), 16'000);
}

}  // namespace
}  // namespace tavelo
