#pragma once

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
// rate, which keeps steady sound under the frame size, and lower still
// while an over-size frame's bytes are being paid back; every packet is then
// padded to its size on the applied rate's schedule (AACConstantBitrate).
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
    void open();
    void drainPackets(std::vector<Bytes>& out);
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
    int64_t nextPts_ = 0;
    std::optional<AACConstantBitrate> schedule_;
};

}  // namespace tavelo
