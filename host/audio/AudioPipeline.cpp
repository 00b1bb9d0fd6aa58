/*
 * Turns captured PCM chunks into AAC packets and sends them on a message channel. processPCM
 * applies the gain, rebuilds the encoder when the configuration changes, checks the chunk against
 * the timeline, then encodes, stamps and sends. A new generation is announced by a format message
 * before its first packet. lock_ guards the gain, the mute flag, the current format and the
 * counters; the codec and the scaling buffer are used without it, so calls of processPCM must not
 * overlap.
 */
#include "host/audio/AudioPipeline.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace tavelo {

AudioPipeline::AudioPipeline(std::weak_ptr<MessageChannel> channel, std::shared_ptr<AudioGenerationCounter> generations,
                             int bitrateBitsPerSecond, AACEncoderFactory encoderFactory,
                             std::shared_ptr<platform::DiagnosticSink> log)
    : bitrateBitsPerSecond_(bitrateBitsPerSecond),
      channel_(std::move(channel)),
      generations_(std::move(generations)),
      encoderFactory_(std::move(encoderFactory)),
      log_(std::move(log)) {}

// Squaring makes the lower half of the scale finer: volume 50 gives 0.25, and 100 or more gives 1.
float AudioPipeline::gainForVolume(uint8_t volume) {
    const float linear = static_cast<float>(std::min<uint8_t>(volume, 100)) / 100.0F;
    return linear * linear;
}

// Stored without the lock, so set it before processPCM can run on another thread.
void AudioPipeline::setOnCodecFailure(std::function<void(const std::string&)> handler) {
    onCodecFailure_ = std::move(handler);
}

void AudioPipeline::setGain(float gain) {
    std::lock_guard guard(lock_);
    gain_ = gain;
}

void AudioPipeline::setMuted(bool muted) {
    std::lock_guard guard(lock_);
    muted_ = muted;
}

float AudioPipeline::gain() const {
    std::lock_guard guard(lock_);
    return gain_;
}

bool AudioPipeline::muted() const {
    std::lock_guard guard(lock_);
    return muted_;
}

std::optional<AudioFormat> AudioPipeline::format() const {
    std::lock_guard guard(lock_);
    return format_;
}

void AudioPipeline::processPCM(std::span<const float> samples, double sampleRate, int channels,
                               uint64_t captureMicros) {
    float gain = 1.0F;
    {
        // The gain is copied out so that the lock is not held while encoding and sending; a change
        // made meanwhile applies from the next chunk.
        std::lock_guard guard(lock_);
        if (muted_) return;  // nothing is encoded and the timeline does not advance
        gain = gain_;
    }
    const auto channel = channel_.lock();
    if (!channel || channels < 1 || !std::isfinite(sampleRate) || !(sampleRate > 0) ||
        samples.size() < static_cast<size_t>(channels))
        return;

    const AACEncoder::Configuration configuration{sampleRate, channels, bitrateBitsPerSecond_};
    // When a build fails, the previous codec stays in place, and the next chunk with the new
    // configuration tries again.
    if (!codec_ || codec_->encoder->configuration() != configuration) {
        auto built = buildCodec(configuration, sampleRate);
        if (!built) return;
        codec_ = std::move(built);
        sendFormat(*codec_->encoder, codec_->packetizer.generation, *channel);
    }

    std::span<const float> input = samples;
    if (gain != 1.0F) {
        scaled_.assign(samples.begin(), samples.end());
        // Writing zeros gives silence even for infinite or NaN samples, which a product with zero
        // would not. Unlike muting, zero gain still encodes and advances the timeline.
        if (gain <= 0.0F) {
            std::fill(scaled_.begin(), scaled_.end(), 0.0F);
        } else {
            for (float& s : scaled_) s *= gain;
        }
        input = scaled_;
    }

    const auto frames = static_cast<int64_t>(samples.size() / static_cast<size_t>(channels));
    AACEncoder& encoder = *codec_->encoder;
    AudioFramePacketizer& packetizer = codec_->packetizer;
    const auto verdict = packetizer.noteInput(frames, captureMicros);
    if (std::holds_alternative<AudioFramePacketizer::Discontinuity>(verdict)) {
        // Samples waiting from before the gap would otherwise end up in a packet stamped with the
        // new time.
        encoder.reset();
        packetizer = AudioFramePacketizer::starting(packetizer.sampleRate, generations_->next());
        // starting() sets the default frame size, so the pipeline's own has to be put back.
        packetizer.samplesPerFrame = samplesPerFrame;
        // The fresh packetizer has no base yet; noting the same chunk again makes its capture time
        // the base.
        packetizer.noteInput(frames, captureMicros);
        sendFormat(encoder, packetizer.generation, *channel);
        // sendFormat takes this lock itself, so it is taken only after that call.
        std::lock_guard guard(lock_);
        ++discontinuities_;
    }

    const std::vector<Bytes> packets = encoder.encode(input);
    if (packets.empty()) return;

    // Read once per chunk, so the packets of one chunk are either all sent or all dropped.
    const bool congested = channel->reliableBacklogBytes() > backlogLimitBytes;
    int64_t sent = 0;
    int64_t dropped = 0;
    for (const Bytes& packet : packets) {
        const auto stamp = packetizer.stampNextPacket();
        if (congested) {
            ++dropped;
            continue;
        }
        channel->send(AudioFrame{.generation = packetizer.generation,
                                 .seq = stamp.seq,
                                 .timestampMicros = stamp.timestampMicros,
                                 .payload = packet},
                      true);
        ++sent;
    }
    std::lock_guard guard(lock_);
    sentFrames_ += sent;
    droppedBacklogFrames_ += dropped;
}

std::optional<AudioPipeline::Codec> AudioPipeline::buildCodec(const AACEncoder::Configuration& configuration,
                                                              double sampleRate) {
    std::unique_ptr<AACEncoder> encoder;
    try {
        encoder = encoderFactory_(configuration);
    } catch (const AACEncoder::EncoderError& error) {
        // Chunks keep retrying the factory, so without this flag the handler would be called again
        // at each failed attempt.
        if (reportedCodecFailure_) return std::nullopt;
        reportedCodecFailure_ = true;
        if (onCodecFailure_)
            onCodecFailure_("AAC encoder unavailable for " + configuration.description() + ": " + error.what());
        return std::nullopt;
    }
    if (!encoder) return std::nullopt;
    // The number is drawn only after the encoder exists, so a failed build uses up no generation.
    auto packetizer = AudioFramePacketizer::starting(sampleRate, generations_->next());
    packetizer.samplesPerFrame = samplesPerFrame;
    return Codec{std::move(encoder), packetizer};
}

void AudioPipeline::sendFormat(const AACEncoder& encoder, uint32_t generation, MessageChannel& channel) {
    const auto config = encoder.audioSpecificConfig().bytes();
    // A fractional rate is cut to whole hertz for the message, while the packetizer goes on with
    // the exact value.
    AudioFormat format{.codec = AudioCodec::aacLC,
                       .sampleRate = static_cast<uint32_t>(encoder.configuration().sampleRate),
                       .channels = static_cast<uint8_t>(encoder.configuration().channels),
                       .samplesPerFrame = samplesPerFrame,
                       .codecConfig = Bytes(config.begin(), config.end()),
                       .generation = generation};
    {
        // Stored before sending, so a resendFormat from another thread after this point repeats
        // the new format, not the previous one.
        std::lock_guard guard(lock_);
        format_ = format;
    }
    channel.send(format, false);
    if (log_) {
        std::ostringstream line;
        line << "audio format generation=" << generation << " rate=" << format.sampleRate
             << " channels=" << static_cast<int>(format.channels)
             << " bitrate=" << encoder.appliedBitrateBitsPerSecond();
        log_->recordRepeatable("audio", line.str());
    }
}

void AudioPipeline::resendFormat() {
    // Works on a copy so that the send happens outside the lock; before the first format nothing
    // is sent.
    std::optional<AudioFormat> format;
    {
        std::lock_guard guard(lock_);
        format = format_;
    }
    const auto channel = channel_.lock();
    if (format && channel) channel->send(*format, false);
}

std::string AudioPipeline::statisticsSummary() const {
    // One lock for the whole line makes the counters a consistent snapshot.
    std::lock_guard guard(lock_);
    return "sent=" + std::to_string(sentFrames_) + " droppedBacklog=" + std::to_string(droppedBacklogFrames_) +
           " droppedStale=" + std::to_string(droppedStaleChunks_) +
           " discontinuities=" + std::to_string(discontinuities_);
}

}  // namespace tavelo
