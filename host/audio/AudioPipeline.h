#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/channel/MessageChannel.h"
#include "core/wire/AudioMessages.h"
#include "host/audio/AACEncoder.h"
#include "host/audio/AudioFramePacketizer.h"
#include "host/audio/AudioGenerationCounter.h"
#include "platform/DiagnosticSink.h"

namespace tavelo {

// Turns the PCM chunks of one capture attempt into the deck's audio stream:
// volume, AAC-LC encoding, packet stamps, an AudioFormat before the frames of
// each generation and one AudioFrame per packet on the session channel. While
// the reliable lane is congested it drops packets instead of queueing them.
//
// Threads: processPCM runs on the capture queue only and owns the encoder and
// packetizer. Other threads touch the pipeline through `lock_` only (gain, mute,
// format, counters); the lock is never held while encoding or sending.
class AudioPipeline {
public:
    static constexpr int samplesPerFrame = 1'024;
    // Above this reliable backlog the chunk's packets are dropped.
    static constexpr int64_t backlogLimitBytes = 32'768;

    AudioPipeline(std::weak_ptr<MessageChannel> channel, std::shared_ptr<AudioGenerationCounter> generations,
                  int bitrateBitsPerSecond, AACEncoderFactory encoderFactory,
                  std::shared_ptr<platform::DiagnosticSink> log = nullptr);
    AudioPipeline(const AudioPipeline&) = delete;
    AudioPipeline& operator=(const AudioPipeline&) = delete;

    // The deck's volume as a linear gain: (min(volume, 100) / 100) squared.
    static float gainForVolume(uint8_t volume);

    int bitrateBitsPerSecond() const { return bitrateBitsPerSecond_; }
    // Called at most once, on the capture queue, when no encoder can be built.
    void setOnCodecFailure(std::function<void(const std::string&)> handler);

    void setGain(float gain);
    void setMuted(bool muted);
    float gain() const;
    bool muted() const;
    std::optional<AudioFormat> format() const;

    // One chunk of interleaved samples captured at `captureMicros` (capture queue).
    void processPCM(std::span<const float> samples, double sampleRate, int channels, uint64_t captureMicros);
    // Sends the last announced format again.
    void resendFormat();
    // "sent=… droppedBacklog=… droppedStale=… discontinuities=…"
    std::string statisticsSummary() const;

private:
    struct Codec {
        std::unique_ptr<AACEncoder> encoder;
        AudioFramePacketizer packetizer;
    };

    std::optional<Codec> buildCodec(const AACEncoder::Configuration& configuration, double sampleRate);
    void sendFormat(const AACEncoder& encoder, uint32_t generation, MessageChannel& channel);

    const int bitrateBitsPerSecond_;
    std::function<void(const std::string&)> onCodecFailure_;
    const std::weak_ptr<MessageChannel> channel_;
    const std::shared_ptr<AudioGenerationCounter> generations_;
    const AACEncoderFactory encoderFactory_;
    const std::shared_ptr<platform::DiagnosticSink> log_;

    mutable std::mutex lock_;  // guards the fields down to discontinuities_
    float gain_ = 1.0F;
    bool muted_ = false;
    std::optional<AudioFormat> format_;
    int64_t sentFrames_ = 0;
    int64_t droppedBacklogFrames_ = 0;
    int64_t droppedStaleChunks_ = 0;  // no stage drops stale chunks; reported as 0
    int64_t discontinuities_ = 0;

    // Capture queue only.
    std::optional<Codec> codec_;
    bool reportedCodecFailure_ = false;
    std::vector<float> scaled_;  // the chunk after gain, reused
};

}  // namespace tavelo
