// One second of captured system sound through the host's whole audio path —
// the capture ring (10 ms callbacks in, drained in chunks of up to 2,048
// frames), the AAC-LC pipeline with its packetizer and the sealed channel —
// against the same PCM through FFmpeg's AAC encoder alone: the path should
// add little to the encoder it is built around.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "base/runtime/VirtualScheduler.h"
#include "core/channel/MessageChannel.h"
#include "core/net/Transport.h"
#include "core/secure/SessionCipher.h"
#include "host/audio/AudioPipeline.h"
#include "host/audio/FFmpegAACEncoder.h"
#include "host/audio/SpeakerCaptureBuffer.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using namespace tavelo;

constexpr int rate = 48'000;
constexpr int callbackFrames = 480;

std::vector<float> toneSecond() {
    std::vector<float> pcm;
    pcm.reserve(rate * 2);
    for (int i = 0; i < rate; ++i) {
        const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * i / rate));
        pcm.push_back(v);
        pcm.push_back(v * 0.5F);
    }
    return pcm;
}

// Takes the sealed frames and drops them, as a socket with room would.
class SinkTransport final : public Transport {
public:
    void setOnReliableBytes(BytesHandler) override {}
    void setOnDatagramBytes(BytesHandler) override {}
    void setOnState(StateHandler) override {}
    bool supportsDatagrams() const override { return false; }
    int64_t reliableBacklogBytes() const override { return 0; }
    void sendReliable(Bytes bytes) override { benchmark::DoNotOptimize(bytes.data()); }
    void sendDatagram(Bytes) override {}
    void start() override {}
    void stop() override {}
    void detachDatagramLane() override {}
};

void AudioStream(benchmark::State& state) {
    const auto pcm = toneSecond();
    auto scheduler = VirtualScheduler::create();
    auto channel = MessageChannel::create(std::make_shared<SinkTransport>(), *scheduler);
    channel->installCipher(std::make_shared<SessionCipher>(Bytes(32, 0x42), false));
    channel->start();
    AudioPipeline pipeline(channel, std::make_shared<AudioGenerationCounter>(1u), 96'000, FFmpegAACEncoder::factory());
    SpeakerCaptureBuffer ring;
    std::vector<float> chunk;
    uint64_t hostNanos = 1'000'000'000;
    auto second = [&] {
        for (int at = 0; at < rate; at += callbackFrames) {
            const platform::AudioCaptureBuffer buffer{2, callbackFrames * 2 * sizeof(float), pcm.data() + at * 2};
            ring.write(std::span(&buffer, 1), hostNanos);
            hostNanos += 10'000'000;
            if ((at / callbackFrames) % 2 == 1) {  // a drain every other callback: 960 frames a read
                while (auto micros = ring.read(chunk)) pipeline.processPCM(chunk, rate, 2, *micros);
            }
        }
    };
    second();  // the encoder is built and warm
    for (auto _ : state) second();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rate);
}
BENCHMARK(AudioStream)->Name("AudioStream/48k-stereo-1s")->Unit(benchmark::kMillisecond);

void FFmpegAac(benchmark::State& state) {
    const auto pcm = toneSecond();
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->sample_rate = rate;
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&context->ch_layout, 2);
    context->bit_rate = 96'000;
    context->profile = FF_PROFILE_AAC_LOW;
    if (avcodec_open2(context, codec, nullptr) < 0) {
        state.SkipWithError("no AAC encoder");
        return;
    }
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->nb_samples = context->frame_size;
    av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
    av_frame_get_buffer(frame, 0);
    AVPacket* packet = av_packet_alloc();
    int64_t pts = 0;
    int carried = 0;  // frames of the current AVFrame already filled
    auto second = [&] {
        for (int i = 0; i < rate; ++i) {
            av_frame_make_writable(frame);
            reinterpret_cast<float*>(frame->data[0])[carried] = pcm[static_cast<size_t>(i) * 2];
            reinterpret_cast<float*>(frame->data[1])[carried] = pcm[static_cast<size_t>(i) * 2 + 1];
            if (++carried < context->frame_size) continue;
            carried = 0;
            frame->pts = pts;
            pts += context->frame_size;
            avcodec_send_frame(context, frame);
            while (avcodec_receive_packet(context, packet) == 0) {
                benchmark::DoNotOptimize(packet->data);
                av_packet_unref(packet);
            }
        }
    };
    second();
    for (auto _ : state) second();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rate);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
}
BENCHMARK(FFmpegAac)->Name("FFmpegAac/48k-stereo-1s")->Unit(benchmark::kMillisecond);

}  // namespace
