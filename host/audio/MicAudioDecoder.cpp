/*
 * Decodes microphone payloads one at a time into mono samples at the output rate. The constructor
 * settles the codec and, when the rates differ, the resampler; from then on decodeInPlace runs
 * decodeFrames, averages the channels, silences a non-finite frame and resamples. The stages pass
 * each other spans into buffers the object owns (the codec's frame, `scratch_`, `mono_`,
 * `resampled_`), so a new call invalidates the previous result. Codec and resampler both carry
 * state from one payload to the next, so payloads have to arrive in stream order.
 */
#include "host/audio/MicAudioDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/coding/BitWriter.h"
#include "host/audio/MicCodecConfig.h"
#include "host/audio/SampleSums.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace tavelo {

namespace {

constexpr int aacEnhancedLowDelay = 39;

// The audio object type of an AudioSpecificConfig (with the 31 escape), or -1.
int objectType(ByteView asc) {
    if (asc.empty()) return -1;
    const int type = asc[0] >> 3;
    if (type != 31) return type;
    if (asc.size() < 2) return -1;
    // The six bits after the escape straddle two bytes. F8 E6 starts 11111 000111, which gives 32
    // + ((0 << 3) | 7) = 39.
    return 32 + (((asc[0] & 0x07) << 3) | (asc[1] >> 5));
}

std::string hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

}  // namespace

MicAudioDecoder::DecoderError::DecoderError(int32_t status, std::string stage)
    : status_(status), stage_(std::move(stage)) {
    // Built here so that the noexcept what() has nothing to allocate and its pointer lives as long
    // as the exception.
    text_ = stage_ + " (status " + std::to_string(status_) + ")";
}

void MicAudioDecoder::ResamplerDeleter::operator()(SwrContext* context) const { swr_free(&context); }
// Uninit frees the pool once every buffer taken from it has come back, so a packet the codec still
// references stays valid.
void MicAudioDecoder::BufferPoolDeleter::operator()(AVBufferPool* pool) const { av_buffer_pool_uninit(&pool); }

// For 48,000 Hz, one channel and 480 samples the fields are 31, 7, index 3, channels 1, flag 1 and
// then zeros: 30 bits, or F8 E6 30 00 when packed from the top bit and padded with zeros.
std::optional<Bytes> MicAudioDecoder::eldConfig(uint32_t sampleRate, uint8_t channels, uint16_t samplesPerFrame) {
    static constexpr uint32_t rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                         22050, 16000, 12000, 11025, 8000,  7350};
    uint8_t channelConfiguration = 0;
    if (channels >= 1 && channels <= 6) channelConfiguration = channels;
    // Eight channels are coded as 7, so a count of seven has no code here and is refused along
    // with 0 and anything above 8.
    if (channels == 8) channelConfiguration = 7;
    if (channelConfiguration == 0 || (samplesPerFrame != 480 && samplesPerFrame != 512) || sampleRate == 0 ||
        sampleRate > 0xFFFFFF)
        return std::nullopt;
    BitWriter w;
    w.put(31, 5);  // escape: object type 32 + 7 = 39
    w.put(aacEnhancedLowDelay - 32, 6);
    const auto* rate = std::find(std::begin(rates), std::end(rates), sampleRate);
    if (rate != std::end(rates)) {
        w.put(static_cast<uint32_t>(rate - std::begin(rates)), 4);
    } else {
        // Index 15 announces a rate written out in 24 bits, which is why rates above 0xFFFFFF were
        // refused earlier.
        w.put(15, 4);
        w.put(sampleRate, 24);
    }
    w.put(channelConfiguration, 4);
    w.put(samplesPerFrame == 480 ? 1 : 0, 1);  // frame length flag
    w.put(0, 3);                               // no resilience tools
    w.put(0, 1);                               // no low-delay SBR
    w.put(0, 4);                               // end of the ELD extensions
    w.put(0, 2);                               // error protection configuration 0
    return w.take();
}

MicAudioDecoder::MicAudioDecoder(const MicFormat& format, std::shared_ptr<platform::DiagnosticSink> log)
    : format_(format), log_(std::move(log)), channels_(std::max<int>(format.channels, 1)) {
    const size_t initial = static_cast<size_t>(format.samplesPerFrame) * format.channels * 2;
    scratch_.assign(initial, 0.0F);
    scratchChannels_ = channels_;

    if (format.codec == MicCodec::aacELD) {
        frame_.reset(av_frame_alloc());
        next_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        // FFmpeg's bitstream readers may read past the end of a packet, so each buffer has the
        // required padding beyond the largest payload accepted.
        packetBuffers_.reset(av_buffer_pool_init(maximumPacketBytes + AV_INPUT_BUFFER_PADDING_SIZE, nullptr));
        if (!frame_ || !next_ || !packet_ || !packetBuffers_) throw DecoderError(AVERROR(ENOMEM), DecoderError::eldStage);
        if (!avcodec_find_decoder(AV_CODEC_ID_AAC)) throw DecoderError(AVERROR_DECODER_NOT_FOUND, DecoderError::eldStage);

        const Bytes& config = format.codecConfig;
        int status = AVERROR_INVALIDDATA;
        std::optional<Bytes> inner;
        if (!config.empty()) {
            inner = MicCodecConfig::audioSpecificConfig(config);
            // When the deck's bytes unwrap as an esds, the second candidate is the bare
            // configuration inside; otherwise they are taken as bare and wrapped.
            const Bytes second = inner ? *inner : MicCodecConfig::esds(config);
            for (const Bytes* candidate : {&config, &second}) {
                status = openEld(*candidate);
                if (status == 0) {
                    acceptedCodecConfig_ = true;
                    break;
                }
            }
        }
        // Reached with no configuration or with one that failed in both forms. An empty one has
        // object type -1, so it passes the check below and a configuration is built from the
        // stream description.
        if (!acceptedCodecConfig_) {
            const Bytes& deckConfig = inner ? *inner : config;
            if (objectType(deckConfig) == aacEnhancedLowDelay) {
                // The deck named its AAC-ELD stream exactly and the decoder cannot take
                // it: decoding with any other configuration would only make noise.
                if (log_) {
                    log_->recordRepeatable("microphone", "AAC-ELD config " + hex(deckConfig) +
                                                             " refused by the decoder (status " +
                                                             std::to_string(status) + ")");
                }
                throw DecoderError(status, DecoderError::eldStage);
            }
            const auto described = eldConfig(format.sampleRate, format.channels, format.samplesPerFrame);
            if (!described) throw DecoderError(AVERROR(EINVAL), DecoderError::eldStage);
            status = openEld(*described);
            if (status != 0) throw DecoderError(status, DecoderError::eldStage);
        }
    }

    // Both sides of the converter are mono, because decodeInPlace averages the channels before it
    // resamples.
    if (format.sampleRate != outputRate) {
        SwrContext* swr = nullptr;
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        int status = swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, static_cast<int>(outputRate), &mono,
                                         AV_SAMPLE_FMT_FLT, static_cast<int>(format.sampleRate), 0, nullptr);
        // Ownership is taken before the status is looked at, so the context is released on the
        // failure path too.
        resampler_.reset(swr);
        if (status >= 0 && resampler_) {
            // The high-quality setting: a longer filter than the default.
            av_opt_set_int(resampler_.get(), "filter_size", 64, 0);
            // The filter is built during init, so its size has to be set before this call.
            status = swr_init(resampler_.get());
        }
        if (status < 0 || !resampler_) {
            eld_.reset();
            throw DecoderError(status < 0 ? status : AVERROR(ENOMEM), DecoderError::resamplerStage);
        }
    }
}

MicAudioDecoder::~MicAudioDecoder() = default;

int MicAudioDecoder::openEld(ByteView config) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (!codec) return AVERROR_DECODER_NOT_FOUND;
    ffmpeg::CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) return AVERROR(ENOMEM);
    // The codec context frees its extradata itself, so the memory must come from FFmpeg's
    // allocator. The zeroed tail is the padding its parsers need.
    context->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context->extradata) return AVERROR(ENOMEM);
    if (!config.empty()) std::memcpy(context->extradata, config.data(), config.size());
    context->extradata_size = static_cast<int>(config.size());
    if (const int status = avcodec_open2(context.get(), codec, nullptr); status < 0) return status;
    // Stored only after a successful open, so a refused candidate leaves `eld_` as it was.
    eld_ = std::move(context);
    return 0;
}

std::optional<std::vector<float>> MicAudioDecoder::decode(ByteView payload) {
    const auto samples = decodeInPlace(payload);
    if (!samples) return std::nullopt;
    // Copies the samples, so this result outlives the next decode, unlike the span from
    // decodeInPlace.
    return std::vector<float>(samples->begin(), samples->end());
}

bool MicAudioDecoder::noteSquares(std::span<const float> samples) {
    lastFloatSumOfSquares_ = floatSumOfSquares(samples);
    lastSumOfSquares_ = lastFloatSumOfSquares_;
    // A float overflow does not prove a bad sample: 1e20 squared is 1e40, beyond float's limit of
    // about 3.4e38, yet finite in double. The slower sum is therefore taken only when the quick
    // one fails, and the float sum stays non-finite in that case.
    if (std::isfinite(lastFloatSumOfSquares_)) return true;
    lastSumOfSquares_ = sumOfSquares(samples);
    return std::isfinite(lastSumOfSquares_);
}

std::optional<std::span<const float>> MicAudioDecoder::decodeInPlace(ByteView payload) {
    // Cleared before the first exit, so a failed payload cannot report the flag or sums of the one
    // before.
    lastDecodeReplaced_ = false;
    lastFloatSumOfSquares_ = 0;
    lastSumOfSquares_ = 0;
    if (payload.empty()) {
        ++failures_;
        return std::nullopt;
    }
    const auto decoded = decodeFrames(payload);
    if (!decoded) {
        ++failures_;
        return std::nullopt;
    }
    // The channel count comes from the decoded data, as the codec may deliver a different count
    // from the one the format declares.
    const auto channels = static_cast<size_t>(std::max(scratchChannels_, 1));
    const size_t n = decoded->size() / channels;
    // One channel is used where the codec left it; more are averaged into `mono_`.
    std::span<float> mono = decoded->first(n);
    if (channels > 1) {
        mono_.resize(n);
        // Averaging rather than adding keeps the result within the range of the inputs: 0.5 and
        // -0.1 become 0.2.
        const float scale = 1.0F / static_cast<float>(channels);
        for (size_t i = 0; i < n; ++i) {
            float sum = 0;
            for (size_t c = 0; c < channels; ++c) sum += (*decoded)[i * channels + c];
            mono_[i] = sum * scale;
        }
        mono = std::span<float>(mono_);
    }
    // Non-finite samples must never reach the virtual microphone (or the
    // resampler's history): the frame becomes silence of the same length. The
    // quick sum is finite when every sample is; when it is not, the exact one tells.
    if (!noteSquares(mono)) {
        // With one channel this writes straight into the buffer decodeFrames returned, which may
        // be the codec's own frame; decodeEld checks that it is writable for this reason. The
        // silence still goes through the resampler below, so the timing of the stream is kept.
        std::fill(mono.begin(), mono.end(), 0.0F);
        ++failures_;
        lastDecodeReplaced_ = true;
        lastFloatSumOfSquares_ = 0;
        lastSumOfSquares_ = 0;
    }
    if (!resampler_) return std::span<const float>(mono);
    if (!resample(mono)) {
        ++failures_;
        lastFloatSumOfSquares_ = 0;
        lastSumOfSquares_ = 0;
        return std::nullopt;
    }
    // The sums must describe the samples handed out, so those taken before the conversion are
    // replaced.
    noteSquares(resampled_);
    return std::span<const float>(resampled_);
}

std::optional<std::span<float>> MicAudioDecoder::decodeFrames(ByteView payload) {
    return format_.codec == MicCodec::aacELD ? decodeEld(payload) : readPCM(payload);
}

std::optional<std::span<float>> MicAudioDecoder::decodeEld(ByteView payload) {
    av_frame_unref(frame_.get());  // the samples the last call returned in place
    // The size limit is what keeps the copy below, padding included, inside a pooled buffer.
    if (!eld_ || payload.size() > maximumPacketBytes) return std::nullopt;
    AVBufferRef* buffer = av_buffer_pool_get(packetBuffers_.get());
    if (!buffer) return std::nullopt;
    std::memcpy(buffer->data, payload.data(), payload.size());
    // A pooled buffer still holds bytes of an earlier packet, so the padding has to be cleared on
    // each use.
    std::memset(buffer->data + payload.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
    packet_->buf = buffer;  // released with the packet
    packet_->data = buffer->data;
    packet_->size = static_cast<int>(payload.size());
    const int sent = avcodec_send_packet(eld_.get(), packet_.get());
    // The codec takes its own reference to what it keeps, so ours can be dropped whether or not
    // the packet was accepted.
    av_packet_unref(packet_.get());
    if (sent < 0) {
        // Flushing drops the codec's internal state, so the next payload does not build on a
        // refused one.
        avcodec_flush_buffers(eld_.get());
        return std::nullopt;
    }
    // Room per channel for two frames of the declared length, 960 samples for 480; anything beyond
    // it is dropped.
    const size_t capacity = static_cast<size_t>(format_.samplesPerFrame) * 2;
    // The usual payload gives one frame of interleaved samples (one planar channel
    // is interleaved too): its samples are returned where the codec wrote them.
    // Anything else is gathered in `scratch_`.
    bool inPlace = false;
    size_t frames = 0;
    while (true) {
        // Receiving clears the target frame first, so while `frame_` holds samples to be returned,
        // the next request must use `next_`. Usually the first pass fills `frame_` and the second
        // gets EAGAIN and ends the loop.
        AVFrame* frame = inPlace ? next_.get() : frame_.get();
        const int status = avcodec_receive_frame(eld_.get(), frame);
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) break;
        // An error status counts as zero channels and so shares the exit for unusable formats,
        // which also discards frames already gathered from this payload.
        const int channels = status < 0 ? 0 : frame->ch_layout.nb_channels;
        const auto format = static_cast<AVSampleFormat>(frame->format);
        if (channels < 1 || (format != AV_SAMPLE_FMT_FLTP && format != AV_SAMPLE_FMT_FLT)) {
            av_frame_unref(frame_.get());
            av_frame_unref(next_.get());
            avcodec_flush_buffers(eld_.get());
            return std::nullopt;
        }
        // In place works only for a first frame that is already interleaved and whose buffer is
        // not shared, since decodeInPlace may overwrite it with silence.
        if (frame == frame_.get() && frames == 0 && (format == AV_SAMPLE_FMT_FLT || channels == 1) &&
            av_frame_is_writable(frame) != 0) {
            scratchChannels_ = channels;
            frames = std::min(static_cast<size_t>(std::max(frame->nb_samples, 0)), capacity);
            inPlace = true;
            continue;
        }
        if (inPlace) {
            // A second frame: the first goes to `scratch_` ahead of it.
            frames = 0;
            appendToScratch(*frame_, frames);
            av_frame_unref(frame_.get());
            inPlace = false;
        }
        const bool appended = appendToScratch(*frame, frames);
        av_frame_unref(frame);
        if (!appended) {
            avcodec_flush_buffers(eld_.get());
            return std::nullopt;
        }
    }
    // If the codec gave no frame, the count is still 0 and the result is an empty span rather than
    // a failure.
    const auto samples = frames * static_cast<size_t>(scratchChannels_);
    if (inPlace) return std::span<float>(reinterpret_cast<float*>(frame_->extended_data[0]), samples);
    return std::span<float>(scratch_.data(), samples);
}

bool MicAudioDecoder::appendToScratch(const AVFrame& frame, size_t& frames) {
    const int channels = frame.ch_layout.nb_channels;
    // Interleaved data has one channel count throughout, so a frame with another count cannot
    // follow those already stored.
    if (frames > 0 && channels != scratchChannels_) return false;
    scratchChannels_ = channels;
    const auto c = static_cast<size_t>(channels);
    const size_t capacity = static_cast<size_t>(format_.samplesPerFrame) * 2;
    if (scratch_.size() < capacity * c) scratch_.resize(capacity * c, 0.0F);
    // Clipped to the room left, so a frame arriving when the buffer is full adds nothing and still
    // succeeds.
    const size_t take = std::min(static_cast<size_t>(std::max(frame.nb_samples, 0)), capacity - frames);
    if (frame.format == AV_SAMPLE_FMT_FLT || c == 1) {
        std::copy_n(reinterpret_cast<const float*>(frame.extended_data[0]), take * c,
                    scratch_.begin() + static_cast<std::ptrdiff_t>(frames * c));
    } else {
        for (size_t i = 0; i < take; ++i) {
            for (size_t ch = 0; ch < c; ++ch) {
                // Interleaves the planes: with 480 frames stored and two channels, the first new
                // sample of channel 1 lands at 480 * 2 + 1 = 961.
                scratch_[(frames + i) * c + ch] = reinterpret_cast<const float*>(frame.extended_data[ch])[i];
            }
        }
    }
    frames += take;
    return true;
}

std::optional<std::span<float>> MicAudioDecoder::readPCM(ByteView payload) {
    const auto bytesPerFrame = static_cast<size_t>(channels_) * 2;
    // A payload that ends inside a frame is refused whole, since its samples could not be assigned
    // to channels reliably.
    if (payload.size() % bytesPerFrame != 0) return std::nullopt;
    const size_t frames = payload.size() / bytesPerFrame;
    const size_t samples = frames * static_cast<size_t>(channels_);
    if (scratch_.size() < samples) scratch_.resize(samples, 0.0F);
    for (size_t i = 0; i < samples; ++i) {
        // Low byte first: 00 80 is -32768 and becomes -1.0, FF 7F is 32767 and becomes just under
        // 1.0.
        const auto s = static_cast<int16_t>(static_cast<uint16_t>(payload[2 * i] | (payload[2 * i + 1] << 8)));
        scratch_[i] = static_cast<float>(s) / 32768.0F;
    }
    scratchChannels_ = channels_;
    return std::span<float>(scratch_.data(), samples);
}

bool MicAudioDecoder::resample(std::span<const float> mono) {
    const auto n = mono.size();
    // 480 samples at 44,100 Hz need 522.4, rounded up to 523, plus 64 makes 587. The spare places
    // allow for output the filter held back from earlier input.
    const auto capacity = static_cast<size_t>(std::ceil(static_cast<double>(outputRate) / format_.sampleRate *
                                                        static_cast<double>(n))) + 64;
    resampled_.assign(capacity, 0.0F);
    auto* outPointer = reinterpret_cast<uint8_t*>(resampled_.data());
    const auto* inPointer = reinterpret_cast<const uint8_t*>(mono.data());
    const int produced = swr_convert(resampler_.get(), &outPointer, static_cast<int>(capacity), &inPointer,
                                     static_cast<int>(n));
    if (produced < 0) {
        // Closing and initialising again discards the converter's history but keeps its options,
        // so the next payload starts afresh.
        swr_close(resampler_.get());
        swr_init(resampler_.get());
        return false;
    }
    // Trimmed to what was really written, which can be less than the ratio suggests while the
    // filter waits for more input.
    resampled_.resize(static_cast<size_t>(produced));
    return true;
}

}  // namespace tavelo
