#include "host/audio/AACConstantBitrate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "host/audio/FFmpegAACEncoder.h"
#include "tests/host/audio/AudioTestSupport.h"

namespace tavelo {
namespace {

constexpr double rate = 48'000;

AudioFormat streamFormat(const AACEncoder& encoder) {
    const auto config = encoder.audioSpecificConfig().bytes();
    return AudioFormat{AudioCodec::aacLC, 48'000, 2, 1'024, Bytes(config.begin(), config.end()), 1};
}

std::vector<AudioFrame> asFrames(const std::vector<Bytes>& units) {
    std::vector<AudioFrame> frames;
    for (size_t i = 0; i < units.size(); ++i)
        frames.push_back(AudioFrame{1, static_cast<uint32_t>(i), static_cast<uint64_t>(i) * 21'333, units[i]});
    return frames;
}

// Half a second of a tone, then half a second of silence, in 10 ms chunks.
std::vector<Bytes> encodeToneThenSilence(FFmpegAACEncoder& encoder, int seconds = 1) {
    std::vector<Bytes> units;
    const int chunks = 100 * seconds;
    for (int chunk = 0; chunk < chunks; ++chunk) {
        auto samples = test::tone(1000, rate, 2, chunk * 480, 480);
        if (chunk >= chunks / 2) std::fill(samples.begin(), samples.end(), 0.0F);
        for (auto& unit : encoder.encode(samples)) units.push_back(std::move(unit));
    }
    return units;
}

// What FFmpeg's encoder makes of silence, as it is: a few bytes a frame.
std::vector<Bytes> rawSilentBlocks() {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->sample_rate = 48'000;
    av_channel_layout_default(&context->ch_layout, 2);
    context->bit_rate = 96'000;
    EXPECT_EQ(avcodec_open2(context, codec, nullptr), 0);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    std::vector<Bytes> out;
    for (int i = 0; i < 6; ++i) {
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->nb_samples = 1024;
        frame->sample_rate = 48'000;
        av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
        EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
        for (int c = 0; c < 2; ++c) std::fill_n(reinterpret_cast<float*>(frame->extended_data[c]), 1024, 0.0F);
        frame->pts = i * 1024;
        EXPECT_EQ(avcodec_send_frame(context, frame), 0);
        av_frame_unref(frame);
        while (avcodec_receive_packet(context, packet) == 0) {
            out.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return out;
}

// Fill elements of every length, one or several of them, with escaped counts or
// not, change nothing a decoder gives back.
TEST(AACConstantBitrate, PaddedBlocksDecodeAsTheBlocksThemselves) {
    FFmpegAACEncoder encoder({rate, 2, 16'000});
    const auto units = encodeToneThenSilence(encoder);
    ASSERT_GE(units.size(), 40u);
    std::vector<Bytes> padded;
    for (size_t i = 0; i < units.size(); ++i) {
        // 0 to 17 bytes more (counts up to the escape), then steps past one
        // element's largest payload of 269 bytes.
        const size_t more = i < 18 ? i : (i - 18) * 23;
        const auto block = AACConstantBitrate::padRawDataBlock(units[i], units[i].size() + more);
        ASSERT_TRUE(block) << i;
        EXPECT_EQ(block->size(), units[i].size() + more);
        padded.push_back(*block);
    }
    const auto format = streamFormat(encoder);
    const auto plain = test::decodeWithFFmpeg(format, asFrames(units), 0);
    const auto filled = test::decodeWithFFmpeg(format, asFrames(padded), 0);
    ASSERT_EQ(plain.size(), 2u);
    ASSERT_GT(plain[0].size(), 40'000u);
    EXPECT_EQ(filled, plain);

    // The encoder's own bare blocks, each to a size of its own.
    const auto bare = rawSilentBlocks();
    ASSERT_GE(bare.size(), 4u);
    std::vector<Bytes> grown;
    for (size_t i = 0; i < bare.size(); ++i) grown.push_back(*AACConstantBitrate::padRawDataBlock(bare[i], 250 + i * 131));
    EXPECT_EQ(test::decodeWithFFmpeg(format, asFrames(grown), 0), test::decodeWithFFmpeg(format, asFrames(bare), 0));
}

TEST(AACConstantBitrate, BlocksThatCannotBePadded) {
    FFmpegAACEncoder encoder({rate, 2, 96'000});
    const auto units = encodeToneThenSilence(encoder);
    ASSERT_FALSE(units.empty());
    const Bytes& unit = units.back();
    EXPECT_FALSE(AACConstantBitrate::padRawDataBlock(unit, unit.size() - 1));  // larger than the size
    EXPECT_FALSE(AACConstantBitrate::padRawDataBlock({}, 10));
    // Not ending with an END element: the last bits set are not 111.
    Bytes cut = unit;
    cut.back() = 0x40;
    EXPECT_FALSE(AACConstantBitrate::padRawDataBlock(cut, unit.size() + 10));
    EXPECT_FALSE(AACConstantBitrate::padRawDataBlock(Bytes(8, 0), 16));
}

// An over-size unit is kept; the bytes it overran come off the next units until
// the stream is back on its schedule.
TEST(AACConstantBitrate, AnOverSizeUnitIsPaidBackByTheNextOnes) {
    const Bytes small = rawSilentBlocks().back();
    ASSERT_LT(small.size(), 30u);
    const Bytes large = *AACConstantBitrate::padRawDataBlock(small, 300);

    AACConstantBitrate schedule(64'000, 48'000);
    std::vector<size_t> sizes;
    for (int i = 0; i < 3; ++i) sizes.push_back(schedule.fit(small).size());
    EXPECT_EQ(schedule.overrun(), 0);
    sizes.push_back(schedule.fit(large).size());
    EXPECT_EQ(schedule.overrun(), 300 - 170);
    for (int i = 0; i < 3; ++i) sizes.push_back(schedule.fit(small).size());
    // Due on the schedule: 170, 341, 512, 682, 853, 1024, 1194 bytes in all.
    EXPECT_EQ(sizes, (std::vector<size_t>{170, 171, 171, 300, 41, 171, 170}));
    EXPECT_EQ(schedule.overrun(), 0);
    schedule.restart();
    EXPECT_EQ(schedule.fit(small).size(), 170u);
}

// Stretches of a 1 kHz tone, digital silence or loud white noise, in 10 ms chunks.
enum class Sound { tone, silence, noise };
struct Stretch {
    Sound sound;
    int chunks;
};

std::vector<Bytes> encodeStretches(FFmpegAACEncoder& encoder, const std::vector<Stretch>& stretches) {
    std::vector<Bytes> units;
    int64_t first = 0;
    uint32_t state = 1;
    for (const Stretch& stretch : stretches) {
        for (int chunk = 0; chunk < stretch.chunks; ++chunk, first += 480) {
            auto samples = test::tone(1000, rate, 2, first, 480);
            if (stretch.sound == Sound::silence) std::fill(samples.begin(), samples.end(), 0.0F);
            if (stretch.sound == Sound::noise) {
                for (float& v : samples) {
                    state = state * 1664525 + 1013904223;
                    v = 0.9F * (static_cast<float>(state >> 8) / static_cast<float>(1 << 24) * 2.0F - 1.0F);
                }
            }
            for (auto& unit : encoder.encode(samples)) units.push_back(std::move(unit));
        }
    }
    return units;
}

// The stream of the real encoder: every unit has the size of the applied rate,
// over a tone, over silence and over a tone or loud noise that starts after
// silence (where the encoder, idle for a while, would spend far more on the
// first frame of sound: about 1 KB for the noise), and FFmpeg decodes every
// stretch as it was: a tone at its level in every 10 ms, noise as noise,
// nothing in the silences.
TEST(FFmpegAACEncoder, EveryFrameHasTheSizeOfTheAppliedRate) {
    struct Case {
        int bitrate;
        std::vector<Stretch> stretches;
    };
    const std::vector<Case> cases = {
        {96'000, {{Sound::tone, 200}, {Sound::silence, 200}}},
        {64'000, {{Sound::tone, 200}, {Sound::silence, 200}}},
        {96'000,
         {{Sound::silence, 150}, {Sound::tone, 100}, {Sound::silence, 3}, {Sound::tone, 100}, {Sound::silence, 150},
          {Sound::tone, 100}}},
        {64'000, {{Sound::silence, 150}, {Sound::tone, 100}, {Sound::silence, 150}, {Sound::tone, 100}}},
        {128'000, {{Sound::silence, 50}, {Sound::tone, 50}, {Sound::silence, 100}, {Sound::tone, 50}}},
        // Loud noise that starts at once, after silence and after a tone.
        {96'000,
         {{Sound::silence, 100}, {Sound::noise, 60}, {Sound::silence, 60}, {Sound::noise, 60}, {Sound::tone, 60},
          {Sound::noise, 60}, {Sound::silence, 20}, {Sound::noise, 60}}},
        {64'000,
         {{Sound::silence, 100}, {Sound::noise, 60}, {Sound::silence, 60}, {Sound::noise, 60}, {Sound::tone, 60},
          {Sound::noise, 60}, {Sound::silence, 20}, {Sound::noise, 60}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bitrate << " bit/s, starting with "
                                          << static_cast<int>(c.stretches.size()) << " stretches");
        FFmpegAACEncoder encoder({rate, 2, c.bitrate});
        EXPECT_EQ(encoder.appliedBitrateBitsPerSecond(), c.bitrate);
        const auto units = encodeStretches(encoder, c.stretches);
        int total = 0;
        for (const Stretch& s : c.stretches) total += s.chunks * 480;
        ASSERT_EQ(units.size(), static_cast<size_t>(total / 1024 - 1)) << "one unit per frame, after the priming";
        const int64_t bitsPerFrame = int64_t{c.bitrate} * 1024;
        size_t emitted = 0;
        for (size_t i = 0; i < units.size(); ++i) {
            const auto due = static_cast<size_t>(static_cast<int64_t>(i + 1) * bitsPerFrame / 384'000) - emitted;
            EXPECT_EQ(units[i].size(), due) << "frame " << i;
            emitted += units[i].size();
        }

        // Decoded sample n is input sample n - 1,024 (the priming).
        const auto decoded = test::decodeWithFFmpeg(streamFormat(encoder), asFrames(units), 0);
        ASSERT_EQ(decoded.size(), 2u);
        for (const auto& channel : decoded) {
            ASSERT_GE(channel.size(), units.size() * 1024);
            size_t begin = 1024;
            for (const Stretch& s : c.stretches) {
                const size_t end = std::min(begin + static_cast<size_t>(s.chunks) * 480, channel.size());
                // The middle of the stretch; a frame at either edge carries the change.
                if (end > begin + 3 * 1024) {
                    const std::vector<float> middle(channel.begin() + static_cast<std::ptrdiff_t>(begin + 1536),
                                                    channel.begin() + static_cast<std::ptrdiff_t>(end - 1536));
                    // RMS of each 10 ms of the middle, as a listener hears the level.
                    std::vector<double> levels;
                    for (size_t at = 0; at + 480 <= middle.size(); at += 480)
                        levels.push_back(test::rms(std::vector<float>(middle.begin() + static_cast<std::ptrdiff_t>(at),
                                                                      middle.begin() + static_cast<std::ptrdiff_t>(at + 480))));
                    const auto [quietest, loudest] = std::ranges::minmax(levels);
                    if (s.sound == Sound::tone) {
                        EXPECT_NEAR(test::measuredFrequency(middle, rate), 1000.0, 5.0);
                        EXPECT_NEAR(test::rms(middle), 0.5 / std::sqrt(2.0), 0.03);
                        // A steady tone keeps its level from frame to frame.
                        EXPECT_NEAR(quietest, 0.5 / std::sqrt(2.0), 0.05) << "tone from input sample " << begin - 1024;
                        EXPECT_NEAR(loudest, 0.5 / std::sqrt(2.0), 0.05) << "tone from input sample " << begin - 1024;
                    } else if (s.sound == Sound::noise) {
                        // Coded below the rate, the noise (0.52 RMS) loses its highest
                        // bands, at 64 kbit/s about half its level, not its sound.
                        EXPECT_GT(test::rms(middle), 0.2) << "noise from input sample " << begin - 1024;
                        EXPECT_GT(quietest, 0.15) << "noise from input sample " << begin - 1024;
                    } else {
                        float peak = 0;
                        for (float v : middle) peak = std::max(peak, std::abs(v));
                        EXPECT_LT(peak, 1e-3) << "sound in the silence from input sample " << begin - 1024;
                    }
                }
                begin = end;
            }
        }
    }
}

}  // namespace
}  // namespace tavelo
