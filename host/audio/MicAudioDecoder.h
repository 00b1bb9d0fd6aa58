#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/coding/ByteCoding.h"
#include "core/wire/MicrophoneMessages.h"
#include "host/audio/FFmpegHandles.h"
#include "platform/DiagnosticSink.h"

struct AVBufferPool;
struct SwrContext;

namespace tavelo {

// Turns the payload of one MicFrame into 48 kHz mono Float32 samples for the
// jitter buffer, according to the stream's MicFormat: AAC-ELD through FFmpeg's
// AAC decoder, or raw signed 16-bit little-endian PCM; several channels are
// averaged; other rates are converted with libswresample. One decoder per
// format, used on the microphone receiver's queue only.
class MicAudioDecoder {
public:
    static constexpr uint32_t outputRate = 48'000;
    static constexpr size_t maximumPacketBytes = 32'768;

    // Why the decoder could not be built: the codec library's status and the stage.
    class DecoderError : public std::exception {
    public:
        static constexpr const char* eldStage = "AAC-ELD decoder";
        static constexpr const char* resamplerStage = "sample-rate converter";

        DecoderError(int32_t status, std::string stage);
        int32_t status() const { return status_; }
        const std::string& stage() const { return stage_; }
        // "AAC-ELD decoder (status -1163346256)", for logs only.
        const char* what() const noexcept override { return text_.c_str(); }

    private:
        int32_t status_;
        std::string stage_;
        std::string text_;
    };

    // Throws DecoderError. For AAC-ELD the codec configuration is tried as sent,
    // then unwrapped from (or wrapped into) an esds. When the deck sent no
    // AAC-ELD configuration at all, one is built from the stream description;
    // an AAC-ELD configuration the decoder refuses (low-delay SBR, for one)
    // cannot be decoded here and throws.
    explicit MicAudioDecoder(const MicFormat& format, std::shared_ptr<platform::DiagnosticSink> log = nullptr);
    virtual ~MicAudioDecoder();
    MicAudioDecoder(const MicAudioDecoder&) = delete;
    MicAudioDecoder& operator=(const MicAudioDecoder&) = delete;

    // The AudioSpecificConfig of an AAC-ELD stream described only by its rate,
    // channel count and frame length (480 or 512); nothing when those cannot be
    // expressed.
    static std::optional<Bytes> eldConfig(uint32_t sampleRate, uint8_t channels, uint16_t samplesPerFrame);

    // 48 kHz mono samples, or nothing when the payload produced none. A frame the
    // codec turned into non-finite samples comes back as silence of its length
    // and counts as a failure.
    std::optional<std::vector<float>> decode(ByteView payload);
    // The same samples in the decoder's own buffer, valid until the next call.
    std::optional<std::span<const float>> decodeInPlace(ByteView payload);

    const MicFormat& format() const { return format_; }
    // The decoder took one form of the deck's codec configuration.
    bool acceptedCodecConfig() const { return acceptedCodecConfig_; }
    // Payloads that produced no usable samples.
    int64_t failures() const { return failures_; }
    // The last decode returned silence in place of non-finite samples.
    bool lastDecodeReplaced() const { return lastDecodeReplaced_; }
    // floatSumOfSquares of the samples the last decode returned, 0 when it
    // returned none.
    float lastFloatSumOfSquares() const { return lastFloatSumOfSquares_; }
    // The same sum, finite for every finite frame: sumOfSquares when the float
    // sum overflowed.
    double lastSumOfSquares() const { return lastSumOfSquares_; }

protected:
    // Decodes one payload into interleaved frames of `scratchChannels_` channels
    // at the stream rate: in `scratch_`, or left in the codec's own frame when it
    // holds them all. Valid until the next call; nothing on failure.
    virtual std::optional<std::span<float>> decodeFrames(ByteView payload);

    std::vector<float> scratch_;
    int scratchChannels_ = 1;

private:
    struct ResamplerDeleter {
        void operator()(SwrContext* context) const;
    };
    struct BufferPoolDeleter {
        void operator()(AVBufferPool* pool) const;
    };

    // Opens the AAC decoder with `config`; the FFmpeg status.
    int openEld(ByteView config);
    std::optional<std::span<float>> decodeEld(ByteView payload);
    // Appends `frame` to the `frames` already in `scratch_`; false when it cannot
    // follow them.
    bool appendToScratch(const AVFrame& frame, size_t& frames);
    std::optional<std::span<float>> readPCM(ByteView payload);
    // Sets the last sums of squares from `samples`; false when a sample is not finite.
    bool noteSquares(std::span<const float> samples);
    // Converts `mono` into `resampled_`; false when the converter failed.
    bool resample(std::span<const float> mono);

    MicFormat format_;
    std::shared_ptr<platform::DiagnosticSink> log_;
    bool acceptedCodecConfig_ = false;
    int64_t failures_ = 0;
    bool lastDecodeReplaced_ = false;
    float lastFloatSumOfSquares_ = 0;
    double lastSumOfSquares_ = 0;
    int channels_ = 1;
    ffmpeg::CodecContextPtr eld_;
    ffmpeg::FramePtr frame_;  // the last frame, when its samples were returned in place
    ffmpeg::FramePtr next_;   // any further frame of the same payload
    ffmpeg::PacketPtr packet_;
    // Packet buffers of maximumPacketBytes and the decoder's padding, reused
    // once the decoder lets go of them.
    std::unique_ptr<AVBufferPool, BufferPoolDeleter> packetBuffers_;
    std::unique_ptr<SwrContext, ResamplerDeleter> resampler_;
    std::vector<float> mono_;
    std::vector<float> resampled_;
};

}  // namespace tavelo
