#include "host/input/ClipboardImage.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tavelo {

namespace {

struct CodecContextFree {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct SwsFree {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

AVCodecID decoderID(ClipboardImage::Format format) {
    switch (format) {
        case ClipboardImage::Format::tiff: return AV_CODEC_ID_TIFF;
        case ClipboardImage::Format::png: return AV_CODEC_ID_PNG;
        case ClipboardImage::Format::jpeg: return AV_CODEC_ID_MJPEG;
    }
    return AV_CODEC_ID_NONE;
}

// The frame in another pixel format; nothing on failure.
FramePtr converted(const AVFrame& source, AVPixelFormat format) {
    FramePtr out(av_frame_alloc());
    if (!out) return nullptr;
    out->format = format;
    out->width = source.width;
    out->height = source.height;
    if (av_frame_get_buffer(out.get(), 0) < 0) return nullptr;
    std::unique_ptr<SwsContext, SwsFree> sws(sws_getContext(source.width, source.height,
                                                            static_cast<AVPixelFormat>(source.format), source.width,
                                                            source.height, format, SWS_POINT, nullptr, nullptr, nullptr));
    if (!sws) return nullptr;
    if (sws_scale(sws.get(), source.data, source.linesize, 0, source.height, out->data, out->linesize) !=
        source.height) {
        return nullptr;
    }
    return out;
}

std::optional<Bytes> encode(const AVFrame& frame, AVCodecID codecID, int qscale) {
    const AVCodec* codec = avcodec_find_encoder(codecID);
    if (!codec) return std::nullopt;
    CodecContext context(avcodec_alloc_context3(codec));
    if (!context) return std::nullopt;
    context->width = frame.width;
    context->height = frame.height;
    context->pix_fmt = static_cast<AVPixelFormat>(frame.format);
    context->time_base = AVRational{1, 1};
    if (codecID == AV_CODEC_ID_MJPEG) {
        context->flags |= AV_CODEC_FLAG_QSCALE;
        context->global_quality = FF_QP2LAMBDA * qscale;
        context->qmin = context->qmax = qscale;
        context->color_range = AVCOL_RANGE_JPEG;
    }
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return std::nullopt;
    FramePtr input(av_frame_clone(&frame));
    if (!input) return std::nullopt;
    input->pts = 0;
    if (codecID == AV_CODEC_ID_MJPEG) input->quality = FF_QP2LAMBDA * qscale;
    if (avcodec_send_frame(context.get(), input.get()) < 0) return std::nullopt;
    if (avcodec_send_frame(context.get(), nullptr) < 0) return std::nullopt;
    PacketPtr packet(av_packet_alloc());
    if (!packet || avcodec_receive_packet(context.get(), packet.get()) < 0) return std::nullopt;
    return Bytes(packet->data, packet->data + packet->size);
}

}  // namespace

struct ClipboardImage::Frame {
    FramePtr frame;
};

ClipboardImage::ClipboardImage(std::unique_ptr<Frame> frame) : frame_(std::move(frame)) {}
ClipboardImage::ClipboardImage(ClipboardImage&&) noexcept = default;
ClipboardImage& ClipboardImage::operator=(ClipboardImage&&) noexcept = default;
ClipboardImage::~ClipboardImage() = default;

int ClipboardImage::width() const { return frame_->frame->width; }
int ClipboardImage::height() const { return frame_->frame->height; }

int ClipboardImage::jpegQuantiserScale(double compressionFactor) {
    const double clamped = std::clamp(compressionFactor, 0.0, 1.0);
    return 2 + static_cast<int>(std::lround((1.0 - clamped) * 29.0));
}

std::optional<ClipboardImage> ClipboardImage::decode(ByteView data, Format format) {
    if (data.empty() || data.size() > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
        return std::nullopt;
    }
    const AVCodec* codec = avcodec_find_decoder(decoderID(format));
    if (!codec) return std::nullopt;
    CodecContext context(avcodec_alloc_context3(codec));
    if (!context) return std::nullopt;
    context->thread_count = 1;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return std::nullopt;
    PacketPtr packet(av_packet_alloc());
    if (!packet || av_new_packet(packet.get(), static_cast<int>(data.size())) < 0) return std::nullopt;
    std::memcpy(packet->data, data.data(), data.size());
    if (avcodec_send_packet(context.get(), packet.get()) < 0) return std::nullopt;
    avcodec_send_packet(context.get(), nullptr);
    FramePtr frame(av_frame_alloc());
    if (!frame || avcodec_receive_frame(context.get(), frame.get()) < 0) return std::nullopt;
    if (frame->width <= 0 || frame->height <= 0) return std::nullopt;
    return ClipboardImage(std::make_unique<Frame>(Frame{std::move(frame)}));
}

std::optional<Bytes> ClipboardImage::png() const {
    const AVFrame& source = *frame_->frame;
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(source.format));
    const bool alpha = descriptor && (descriptor->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
    const AVPixelFormat target = alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
    if (source.format == target) return encode(source, AV_CODEC_ID_PNG, 0);
    const FramePtr rgb = converted(source, target);
    if (!rgb) return std::nullopt;
    return encode(*rgb, AV_CODEC_ID_PNG, 0);
}

std::optional<Bytes> ClipboardImage::jpeg(double compressionFactor) const {
    const FramePtr yuv = converted(*frame_->frame, AV_PIX_FMT_YUVJ420P);
    if (!yuv) return std::nullopt;
    return encode(*yuv, AV_CODEC_ID_MJPEG, jpegQuantiserScale(compressionFactor));
}

}  // namespace tavelo
