#include "host/audio/FFmpegAACEncoder.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

namespace tavelo {

namespace {

// The codec's share of the applied rate. At 96 kbit/s for 48 kHz stereo a tone,
// noise or a chord stays at or under about 235 bytes a frame against 256; at
// 64 kbit/s the first frame of sound may pass 171 by a few bytes.
constexpr double codecShare = 0.7;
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

void FFmpegAACEncoder::open() {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) throw EncoderError::converter(AVERROR_ENCODER_NOT_FOUND);
    ffmpeg::CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) throw EncoderError::converter(AVERROR(ENOMEM));
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->sample_rate = static_cast<int>(configuration_.sampleRate);
    av_channel_layout_default(&context->ch_layout, configuration_.channels);
    context->bit_rate = codecBitrate();
    context->profile = FF_PROFILE_AAC_LOW;
    context->time_base = AVRational{1, context->sample_rate};
    if (const int status = avcodec_open2(context.get(), codec, nullptr); status < 0)
        throw EncoderError::converter(status);
    if (context->frame_size != 1024) throw EncoderError::converter(AVERROR(EINVAL));
    context_ = std::move(context);
    nextPts_ = 0;
}

int64_t FFmpegAACEncoder::codecBitrate() const {
    const double behind = static_cast<double>(schedule_->overrun()) / (overrunFrames * schedule_->frameBytes());
    const double rate = appliedBitrate_ * codecShare * std::max(0.0, 1.0 - behind);
    return std::max(static_cast<int64_t>(rate), static_cast<int64_t>(minimumBitrate_));
}

void FFmpegAACEncoder::drainPackets(std::vector<Bytes>& out) {
    while (avcodec_receive_packet(context_.get(), packet_.get()) == 0) {
        out.push_back(schedule_->fit(Bytes(packet_->data, packet_->data + packet_->size)));
        av_packet_unref(packet_.get());
    }
}

std::vector<Bytes> FFmpegAACEncoder::encode(std::span<const float> samples) {
    std::vector<Bytes> packets;
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    const int channels = configuration_.channels;
    const size_t perFrame = static_cast<size_t>(context_->frame_size) * channels;
    size_t offset = 0;
    while (pending_.size() - offset >= perFrame) {
        av_frame_unref(frame_.get());
        frame_->format = AV_SAMPLE_FMT_FLTP;
        frame_->nb_samples = context_->frame_size;
        frame_->sample_rate = context_->sample_rate;
        if (av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout) < 0 ||
            av_frame_get_buffer(frame_.get(), 0) < 0)
            break;
        const float* source = pending_.data() + offset;
        for (int c = 0; c < channels; ++c) {
            auto* plane = reinterpret_cast<float*>(frame_->extended_data[c]);
            for (int i = 0; i < frame_->nb_samples; ++i) plane[i] = source[static_cast<size_t>(i) * channels + c];
        }
        frame_->pts = nextPts_;
        nextPts_ += frame_->nb_samples;
        // The codec reads its rate afresh for every frame.
        context_->bit_rate = codecBitrate();
        // A refused frame ends this call; the packets so far are kept.
        if (avcodec_send_frame(context_.get(), frame_.get()) < 0) break;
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
