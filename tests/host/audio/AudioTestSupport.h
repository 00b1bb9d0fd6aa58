/*
 * Gives the audio tests a way to look at both ends of the stream. A recording channel parses the
 * bytes handed to a fake transport back into messages, and an FFmpeg decoder turns their payloads
 * into samples again. The signal helpers make tones and measure frequency and level, so tests can
 * judge lossy output by its sound instead of its exact samples. Failed checks in here are
 * GoogleTest expectations: they mark the calling test as failed but let it run on.
 */
#pragma once

#include <cmath>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>
#include <string>
#include <variant>
#include <vector>

#include "core/channel/MessageChannel.h"
#include "core/net/Transport.h"
#include "base/runtime/VirtualScheduler.h"
#include "core/wire/AudioMessages.h"
#include "core/wire/Framing.h"
#include "support/FakeTransport.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace tavelo::test {

// A session channel over a recording transport; `messages()` reads back what was
// sent, in order, as AudioFormat or AudioFrame records.
struct RecordingChannel {
    using Message = std::variant<AudioFormat, AudioFrame>;

    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>(true);
    // Built from the two members above, which must therefore stay declared before it.
    std::shared_ptr<MessageChannel> channel = MessageChannel::create(transport, *scheduler);

    std::vector<Message> messages() const {
        std::vector<Message> out;
        // Checked on every read, also when it comes through `frames()` or `formats()`.
        EXPECT_TRUE(transport->datagramsSent.empty()) << "audio travels on the reliable lane only";
        for (const Bytes& bytes : transport->reliableSent) {
            // Each sent buffer gets a parser of its own and only its first frame is read, so this
            // relies on a message being sent whole in one buffer. Incomplete buffers and other
            // message types are skipped.
            FrameParser parser(Framing::maximumFrameLength);
            parser.append(bytes);
            auto frame = parser.nextFrame();
            if (!frame) continue;
            if (frame->header.type == MessageType::audioFormat) out.emplace_back(AudioFormat::decode(frame->reader));
            if (frame->header.type == MessageType::audioFrame) out.emplace_back(AudioFrame::decode(frame->reader));
        }
        return out;
    }
    // Parses the whole record again and returns copies, so the result does not change with later
    // sends.
    std::vector<AudioFrame> frames() const {
        std::vector<AudioFrame> out;
        for (auto& m : messages())
            if (auto* f = std::get_if<AudioFrame>(&m)) out.push_back(*f);
        return out;
    }
    std::vector<AudioFormat> formats() const {
        std::vector<AudioFormat> out;
        for (auto& m : messages())
            if (auto* f = std::get_if<AudioFormat>(&m)) out.push_back(*f);
        return out;
    }
};

// Interleaved sine samples, `channels` equal channels, starting at sample `first`.
inline std::vector<float> tone(double frequency, double rate, int channels, int64_t first, int count,
                               float amplitude = 0.5F) {
    std::vector<float> out;
    out.reserve(static_cast<size_t>(count) * channels);
    for (int i = 0; i < count; ++i) {
        // The phase comes from the absolute sample index, so a chunk starting at sample 480 joins
        // the one before it without a click.
        const double t = static_cast<double>(first + i) / rate;
        const auto v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * t));
        for (int c = 0; c < channels; ++c) out.push_back(v);
    }
    return out;
}

// The frequency of a clean tone, from the span between its first and last upward
// zero crossings (linearly interpolated).
inline double measuredFrequency(const std::vector<float>& x, double rate) {
    // -1 means that no crossing has been found yet; a real position is never negative.
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            // Going from -0.1 to 0.3, the crossing lies 0.1 / 0.4 = 0.25 of a sample after the
            // earlier one. The two values have different signs or the later is zero, so the
            // divisor is never zero.
            const double at = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0) first = at;
            last = at;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    // The span between n crossings holds n - 1 periods: 101 crossings over 4,800 samples at 48 kHz
    // give 100 × 48,000 / 4,800 = 1,000 Hz.
    return (crossings - 1) * rate / (last - first);
}

inline double rms(const std::vector<float>& x) {
    double sum = 0;
    for (float v : x) sum += static_cast<double>(v) * v;
    return x.empty() ? 0 : std::sqrt(sum / static_cast<double>(x.size()));
}

inline std::filesystem::path fixturePath(const std::string& name) {
    return std::filesystem::path(TAVELO_SOURCE_DIR) / "tests/host/audio/fixtures" / name;
}

inline Bytes readFixture(const std::string& name) {
    // A file that cannot be opened gives an empty result, not an error.
    std::ifstream in(fixturePath(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The access units of a fixture: each a u16 big-endian length, then the unit.
inline std::vector<Bytes> readUnits(const std::string& name) {
    const Bytes all = readFixture(name);
    std::vector<Bytes> units;
    size_t i = 0;
    while (i + 2 <= all.size()) {
        // The high byte comes first: 0x01 0x2C is a length of 300.
        const size_t length = (static_cast<size_t>(all[i]) << 8) | all[i + 1];
        i += 2;
        // A last unit that is cut short is left out, and the units before it are kept.
        if (i + length > all.size()) break;
        units.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(i),
                           all.begin() + static_cast<std::ptrdiff_t>(i + length));
        i += length;
    }
    return units;
}

// Decodes AAC-LC access units with FFmpeg from the announced AudioSpecificConfig
// alone, as the deck does; returns one interleaved vector per channel.
inline std::vector<std::vector<float>> decodeWithFFmpeg(const AudioFormat& format, const std::vector<AudioFrame>& frames,
                                                 size_t skip) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    // Has to come from FFmpeg's allocator, because freeing the context frees it too. The zeroed
    // padding is there since FFmpeg's bit readers may read past the end of the data.
    context->extradata = static_cast<uint8_t*>(av_mallocz(format.codecConfig.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(context->extradata, format.codecConfig.data(), format.codecConfig.size());
    context->extradata_size = static_cast<int>(format.codecConfig.size());
    EXPECT_EQ(avcodec_open2(context, codec, nullptr), 0);
    std::vector<std::vector<float>> channels(format.channels);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (size_t i = 0; i < frames.size(); ++i) {
        av_new_packet(packet, static_cast<int>(frames[i].payload.size()));
        std::memcpy(packet->data, frames[i].payload.data(), frames[i].payload.size());
        EXPECT_EQ(avcodec_send_packet(context, packet), 0);
        // The decoder holds its own reference to the data, so the packet can be reused at once.
        av_packet_unref(packet);
        while (avcodec_receive_frame(context, frame) == 0) {
            EXPECT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
            // Skipped packets are still decoded, because each AAC frame overlaps the one before it
            // and the first kept frame needs that history.
            if (i >= skip) {
                for (int c = 0; c < format.channels; ++c) {
                    // The samples are planar, one plane per channel, so each plane is appended
                    // whole to its channel's vector.
                    const auto* plane = reinterpret_cast<const float*>(frame->extended_data[c]);
                    channels[static_cast<size_t>(c)].insert(channels[static_cast<size_t>(c)].end(), plane,
                                                            plane + frame->nb_samples);
                }
            }
            av_frame_unref(frame);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return channels;
}

}  // namespace tavelo::test
