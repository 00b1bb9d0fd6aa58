#include "host/audio/FFmpegAACEncoder.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

namespace tavelo {

namespace {

// The codec's share of the applied rate. At 96 kbit/s for 48 kHz stereo a
// steady tone, noise or a chord stays at or under about 235 bytes a frame
// against 256.
constexpr double codecShare = 0.7;
// How a frame is coded again, tried in turn: at a share of the applied rate,
// or, once the lowest share is still too large, at a fixed quality (the
// encoder's lambda, 120 by default), which no history raises. At 96 and
// 64 kbit/s the first frame of a tone, a chord or a sweep after silence fits
// at the first or second share; loud broadband noise starting at once, coded
// in short windows, may need a fixed quality (30 gives about 200 bytes, 15
// about 120).
struct CodingAgain {
    double share;
    int fixedQuality;
};
constexpr CodingAgain codingAgainSteps[] = {{0.5, 0}, {0.35, 0}, {0.25, 0}, {0.15, 0}, {0, 30}, {0, 15}, {0, 6}};
// The frames a frame is coded again from: the two its transform spans, the
// next one (the encoder looks ahead to choose its window) and three before
// them, after which a fresh encoder chooses the windows the running one did.
// At the start of a stream there are fewer, as there were for the running one.
constexpr size_t codingAgainFrames = 6;
// An overrun of this many frames' bytes stops the codec's rate down to its minimum.
constexpr double overrunFrames = 4;

}  // namespace

AACEncoderFactory FFmpegAACEncoder::factory() {
    return [](const Configuration& configuration) -> std::unique_ptr<AACEncoder> {
        return std::make_unique<FFmpegAACEncoder>(configuration);
    };
}

AACEncoder::BitrateRanges FFmpegAACEncoder::applicableBitrates(double sampleRate, int channels) {
    const int maximum = static_cast<int>(6144.0 * sampleRate / 1024.0) * channels;
    return {{8'000 * channels, maximum}};
}

FFmpegAACEncoder::FFmpegAACEncoder(const Configuration& configuration) : configuration_(configuration) {
    if (configuration.channels < 1 || configuration.channels > AudioSpecificConfig::maximumChannels ||
        !(configuration.sampleRate > 0) || configuration.sampleRate > 192'000)
        throw EncoderError::unsupportedFormat();
    const auto computed = AudioSpecificConfig::make(static_cast<uint32_t>(configuration.sampleRate),
                                                    static_cast<uint8_t>(configuration.channels));
    if (!computed || computed->sampleRate != configuration.sampleRate) throw EncoderError::unsupportedFormat();
    audioSpecificConfig_ = *computed;
    const auto ranges = applicableBitrates(configuration.sampleRate, configuration.channels);
    appliedBitrate_ = clampBitrate(configuration.bitrateBitsPerSecond, ranges);
    minimumBitrate_ = ranges.front().first;
    schedule_.emplace(appliedBitrate_, static_cast<int>(configuration.sampleRate));
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!frame_ || !packet_) throw EncoderError::converter(AVERROR(ENOMEM));
    open();
    if (context_->extradata && context_->extradata_size > 0) {
        const auto fromCookie = AudioSpecificConfig::extractFromMagicCookie(
            ByteView(context_->extradata, static_cast<size_t>(context_->extradata_size)));
        if (fromCookie) audioSpecificConfig_ = *fromCookie;
    }
}

FFmpegAACEncoder::~FFmpegAACEncoder() = default;

ffmpeg::CodecContextPtr FFmpegAACEncoder::openCodec(int64_t bitrate, int fixedQuality) const {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) throw EncoderError::converter(AVERROR_ENCODER_NOT_FOUND);
    ffmpeg::CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) throw EncoderError::converter(AVERROR(ENOMEM));
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->sample_rate = static_cast<int>(configuration_.sampleRate);
    av_channel_layout_default(&context->ch_layout, configuration_.channels);
    context->bit_rate = bitrate;
    context->profile = FF_PROFILE_AAC_LOW;
    context->time_base = AVRational{1, context->sample_rate};
    // The default coder ("twoloop") codes a steady tone or chord at these
    // rates with every third frame or so up to 40 % louder or quieter, heard
    // as a flutter; the "fast" coder keeps its level.
    if (const int status = av_opt_set(context->priv_data, "aac_coder", "fast", 0); status < 0)
        throw EncoderError::converter(status);
    if (fixedQuality > 0) {
        context->flags |= AV_CODEC_FLAG_QSCALE;
        context->global_quality = fixedQuality;
    }
    if (const int status = avcodec_open2(context.get(), codec, nullptr); status < 0)
        throw EncoderError::converter(status);
    if (context->frame_size != 1024) throw EncoderError::converter(AVERROR(EINVAL));
    return context;
}

void FFmpegAACEncoder::open() {
    const int64_t bitrate = codecBitrate();
    context_ = openCodec(bitrate);
    openBitrate_ = bitrate;
    nextPts_ = 0;
    framesSent_ = 0;
    packetsReceived_ = 0;
    recentFrames_.clear();
}

int64_t FFmpegAACEncoder::codecBitrate() const {
    const double behind = static_cast<double>(schedule_->overrun()) / (overrunFrames * schedule_->frameBytes());
    const double rate = appliedBitrate_ * codecShare * std::max(0.0, 1.0 - behind);
    return std::max(static_cast<int64_t>(rate), static_cast<int64_t>(minimumBitrate_));
}

bool FFmpegAACEncoder::sendFrame(AVCodecContext* context, const float* samples, int64_t pts) {
    av_frame_unref(frame_.get());
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->nb_samples = context->frame_size;
    frame_->sample_rate = context->sample_rate;
    if (av_channel_layout_copy(&frame_->ch_layout, &context->ch_layout) < 0 ||
        av_frame_get_buffer(frame_.get(), 0) < 0)
        return false;
    const int channels = configuration_.channels;
    for (int c = 0; c < channels; ++c) {
        auto* plane = reinterpret_cast<float*>(frame_->extended_data[c]);
        for (int i = 0; i < frame_->nb_samples; ++i) plane[i] = samples[static_cast<size_t>(i) * channels + c];
    }
    frame_->pts = pts;
    return avcodec_send_frame(context, frame_.get()) >= 0;
}

void FFmpegAACEncoder::drainPackets(std::vector<Bytes>& out) {
    while (avcodec_receive_packet(context_.get(), packet_.get()) == 0) {
        Bytes unit(packet_->data, packet_->data + packet_->size);
        av_packet_unref(packet_.get());
        const int64_t due = schedule_->due();
        if (static_cast<int64_t>(unit.size()) > due && due > 0) {
            if (auto smaller = codeAgain(packetsReceived_, due, unit)) unit = std::move(*smaller);
        }
        ++packetsReceived_;
        out.push_back(schedule_->fit(std::move(unit)));
    }
}

std::optional<Bytes> FFmpegAACEncoder::codeAgain(int64_t packet, int64_t size, ByteView original) {
    // Packet n is the transform of frames n − 1 and n, with frame n + 1 looked
    // ahead at; a fresh encoder fed the frames up to n + 1 gives it as its last.
    const int64_t last = packet + 1;
    const int64_t oldest = framesSent_ - static_cast<int64_t>(recentFrames_.size());
    int64_t first = std::max(last + 1 - static_cast<int64_t>(codingAgainFrames), int64_t{0});
    if (last != framesSent_ - 1 || first < oldest) return std::nullopt;
    const auto frameAt = [&](int64_t n) -> const std::vector<float>& {
        return recentFrames_[static_cast<size_t>(n - oldest)];
    };
    // A fresh encoder has silence behind it: leading silence is left out, so
    // that it does not raise the quality the way a running encoder's silence
    // does, all but its last frame, which the encoder looks ahead from to the sound.
    const auto silent = [&](int64_t n) { return std::ranges::all_of(frameAt(n), [](float v) { return v == 0.0F; }); };
    while (first < last - 1 && silent(first) && silent(first + 1)) ++first;
    const auto window = AACConstantBitrate::firstWindow(original);
    if (!window) return std::nullopt;
    for (const CodingAgain& step : codingAgainSteps) {
        ffmpeg::CodecContextPtr context;
        try {
            context = openCodec(openBitrate_, step.fixedQuality);
        } catch (const EncoderError&) {
            return std::nullopt;
        }
        // Opened at the running codec's rate, it judges the signal as that one
        // does; it codes at the lower rate.
        if (step.fixedQuality == 0) context->bit_rate = static_cast<int64_t>(appliedBitrate_ * step.share);
        std::optional<Bytes> coded;
        for (int64_t n = first; n <= last; ++n) {
            if (!sendFrame(context.get(), frameAt(n).data(), (n - first) * context->frame_size)) return std::nullopt;
            while (avcodec_receive_packet(context.get(), packet_.get()) == 0) {
                coded = Bytes(packet_->data, packet_->data + packet_->size);
                av_packet_unref(packet_.get());
            }
        }
        if (coded && static_cast<int64_t>(coded->size()) <= size && AACConstantBitrate::firstWindow(*coded) == window)
            return coded;
    }
    return std::nullopt;
}

std::vector<Bytes> FFmpegAACEncoder::encode(std::span<const float> samples) {
    std::vector<Bytes> packets;
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    const int channels = configuration_.channels;
    const size_t perFrame = static_cast<size_t>(context_->frame_size) * channels;
    size_t offset = 0;
    while (pending_.size() - offset >= perFrame) {
        const float* source = pending_.data() + offset;
        // The codec reads its rate afresh for every frame.
        context_->bit_rate = codecBitrate();
        // A refused frame ends this call; the packets so far are kept.
        if (!sendFrame(context_.get(), source, nextPts_)) break;
        nextPts_ += context_->frame_size;
        ++framesSent_;
        recentFrames_.emplace_back(source, source + perFrame);
        if (recentFrames_.size() > codingAgainFrames) recentFrames_.pop_front();
        offset += perFrame;
        drainPackets(packets);
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(std::min(offset, pending_.size())));
    return packets;
}

void FFmpegAACEncoder::reset() {
    pending_.clear();
    schedule_->restart();
    // The native encoder cannot be flushed in place: a fresh context forgets its history.
    try {
        open();
    } catch (const EncoderError&) {
        // Keep the old context; the next packets carry some history, nothing worse.
    }
}

}  // namespace tavelo
