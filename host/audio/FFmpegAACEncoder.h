#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "host/audio/AACConstantBitrate.h"
#include "host/audio/AACEncoder.h"
#include "host/audio/FFmpegHandles.h"

namespace tavelo {

// The AAC-LC encoder of the host: FFmpeg's native "aac" encoder (1,024-sample
// frames, 1,024 samples of priming). Its extradata is longer than the two bytes
// the deck gets; only object type, rate and channels are kept.
//
// That encoder has no constant bit rate of its own: its frames swing around its
// rate, and silence takes a few bytes. So it runs at 70 % of the applied
// rate, which keeps steady sound under the frame size, and every packet is
// padded to its size on the applied rate's schedule (AACConstantBitrate).
// Its rate control lets a frame with a transient (sound starting, above all
// after silence, where it has raised its quality as far as it goes) take two or
// three times its share. Such a frame is coded again from the samples it was
// made of, by a fresh encoder that has seen the frames before it (so it chooses
// the same windows) at a lower rate, until it fits. Only a frame no rate makes
// fit is kept as it is; the codec then runs lower while the frames after it
// pay its bytes back.
class FFmpegAACEncoder final : public AACEncoder {
public:
    // Throws EncoderError: unsupportedFormat for a rate or channel count without
    // an AudioSpecificConfig, codec(status) when FFmpeg refuses.
    explicit FFmpegAACEncoder(const Configuration& configuration);
    ~FFmpegAACEncoder() override;
    FFmpegAACEncoder(const FFmpegAACEncoder&) = delete;
    FFmpegAACEncoder& operator=(const FFmpegAACEncoder&) = delete;

    static AACEncoderFactory factory();
    // The native encoder's bit-rate ceiling is 6,144 bits per channel per frame.
    static BitrateRanges applicableBitrates(double sampleRate, int channels);

    const Configuration& configuration() const override { return configuration_; }
    int appliedBitrateBitsPerSecond() const override { return appliedBitrate_; }
    AudioSpecificConfig audioSpecificConfig() const override { return audioSpecificConfig_; }
    std::vector<Bytes> encode(std::span<const float> samples) override;
    void reset() override;

private:
    // At `bitrate`, or at a fixed quality (lambda) when it is above 0.
    ffmpeg::CodecContextPtr openCodec(int64_t bitrate, int fixedQuality = 0) const;
    void open();
    // One frame of interleaved samples to `context`; false when it refuses it.
    bool sendFrame(AVCodecContext* context, const float* samples, int64_t pts);
    void drainPackets(std::vector<Bytes>& out);
    // Packet `packet` of the codec coded again to at most `size` bytes with the
    // window of `original`; nothing when no rate gets there.
    std::optional<Bytes> codeAgain(int64_t packet, int64_t size, ByteView original);
    // The rate asked of the codec for the next frame.
    int64_t codecBitrate() const;

    Configuration configuration_;
    int appliedBitrate_ = 0;
    int minimumBitrate_ = 0;
    AudioSpecificConfig audioSpecificConfig_;
    ffmpeg::CodecContextPtr context_;
    ffmpeg::FramePtr frame_;
    ffmpeg::PacketPtr packet_;
    std::vector<float> pending_;  // interleaved samples not yet handed to the codec
    int64_t openBitrate_ = 0;     // the rate the codec was opened with
    int64_t nextPts_ = 0;
    int64_t framesSent_ = 0;      // frames handed to the codec since it was opened
    int64_t packetsReceived_ = 0;
    std::deque<std::vector<float>> recentFrames_;  // the last frames handed to it, interleaved
    std::optional<AACConstantBitrate> schedule_;
};

}  // namespace tavelo
