/*
 * Converts BGRX pictures to 4:2:0 YUV, scaled and placed inside an output picture that may be
 * larger. convert() works out the target area, takes a frame from a pool tied to that geometry,
 * and then either converts directly or runs swscale with the context that prepare() keeps between
 * calls. The pool and the scaler are changed without a lock, so calls on one converter must not
 * overlap.
 */
#include "platform/linux/NV12Converter.h"

#include "platform/linux/YUVConversion.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace tavelo::platform {

namespace {

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;

// Frees nothing, because the memory wrapped with it belongs to the caller of convert() or to the
// output frame.
void noFree(void*, uint8_t*) {}

int conversionThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the CPUs this process may run on, not those of the machine. Half of them are used,
    // from 1 to 4: 1 CPU gives 0, raised to 1; 6 give 3; 16 give 8, cut to 4.
    int cpus = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp(cpus / 2, 1, 4);
}

}  // namespace

NV12Converter::NV12Converter() : threads_(conversionThreads()) {}

NV12Converter::~NV12Converter() {
    if (scaler_) sws_freeContext(scaler_);
}

NV12Converter::Area NV12Converter::destinationArea(const CaptureConfiguration& config, int sourceWidth,
                                                   int sourceHeight) {
    Area all{0, 0, config.width, config.height};
    if (!config.destinationRect) return all;
    double x = config.destinationRect->x, y = config.destinationRect->y;
    double w = config.destinationRect->width, h = config.destinationRect->height;
    if (config.preservesAspectRatio && sourceWidth > 0 && sourceHeight > 0) {
        // The smaller ratio makes both sides fit. A 1920 x 1200 source in a 1280 x 720 box has
        // ratios of about 0.67 and 0.6, so it becomes 1152 x 720 and x moves right by 64 to centre
        // it.
        double scale = std::min(w / sourceWidth, h / sourceHeight);
        double fw = sourceWidth * scale, fh = sourceHeight * scale;
        x += (w - fw) / 2;
        y += (h - fh) / 2;
        w = fw;
        h = fh;
    }
    // Even positions and sizes: chroma covers 2 x 2 pixels.
    auto even = [](double v) { return static_cast<int>(std::lround(v / 2)) * 2; };
    // Rounds to the nearest even number: 101 becomes 102, and 64.6 becomes 64.
    Area area{even(x), even(y), even(w), even(h)};
    // The position is limited first because the size limits depend on it. In a picture 1280 wide,
    // x = 1200 with width 200 is cut to width 80, and an area starting beyond the right edge ends
    // up with width 0.
    area.x = std::clamp(area.x, 0, config.width);
    area.y = std::clamp(area.y, 0, config.height);
    area.width = std::clamp(area.width, 0, config.width - area.x);
    area.height = std::clamp(area.height, 0, config.height - area.y);
    return area;
}

bool NV12Converter::prepare(int sourceWidth, int sourceHeight, const Area& destination, ChromaLayout chroma) {
    if (scaler_ && sourceWidth == sourceWidth_ && sourceHeight == sourceHeight_ && destination == destination_ &&
        chroma == chroma_) {
        return true;
    }
    if (scaler_) sws_freeContext(scaler_);
    scaler_ = sws_alloc_context();
    if (!scaler_) return false;
    av_opt_set_int(scaler_, "srcw", sourceWidth, 0);
    av_opt_set_int(scaler_, "srch", sourceHeight, 0);
    av_opt_set_int(scaler_, "src_format", AV_PIX_FMT_BGR0, 0);
    av_opt_set_int(scaler_, "dstw", destination.width, 0);
    av_opt_set_int(scaler_, "dsth", destination.height, 0);
    av_opt_set_int(scaler_, "dst_format",
                   chroma == ChromaLayout::planar ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12, 0);
    av_opt_set_int(scaler_, "sws_flags", SWS_BILINEAR, 0);
    av_opt_set_int(scaler_, "threads", threads_, 0);
    // The options above have to be set before this call, which builds the scaler from them.
    if (sws_init_context(scaler_, nullptr, nullptr) < 0) {
        sws_freeContext(scaler_);
        // Null makes the next call set up a new context instead of matching the sizes remembered
        // from an earlier one.
        scaler_ = nullptr;
        return false;
    }
    // Full-range RGB in, BT.709 video range out: the matrix the stream signals.
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // The 1 and 0 after the tables select full range for the source and video range for the
    // output. The last three values are neutral: brightness 0, and contrast and saturation of 1.0
    // in 16.16 fixed point, which is 65536.
    sws_setColorspaceDetails(scaler_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    sourceWidth_ = sourceWidth;
    sourceHeight_ = sourceHeight;
    destination_ = destination;
    chroma_ = chroma;
    return true;
}

std::shared_ptr<NV12Frame> NV12Converter::convert(const uint8_t* pixels, size_t stride, int width, int height,
                                                  const CaptureConfiguration& config) {
    if (!pixels || width <= 0 || height <= 0 || config.width <= 0 || config.height <= 0) return nullptr;
    const ChromaLayout chroma = chromaLayoutOf(config.pixelFormat);
    Area area = destinationArea(config, width, height);
    // A pool per output geometry: its pictures keep the black outside `area`.
    if (!pool_ || !pool_->fits(config.width, config.height, chroma) || poolArea_ != area) {
        // The area is part of the comparison because reused pictures still hold old pixels: after
        // a change to a smaller area, the edges of the previous picture would remain visible
        // around the new one.
        pool_ = PixelBufferPool::create(config.width, config.height, chroma,
                                        std::max(config.queueDepth, 1) + poolHeadroom);
        poolArea_ = area;
    }
    auto frame = pool_->take();
    if (!frame) return nullptr;
    // An area too small for one chroma sample gets no picture, and the frame is returned as the
    // pool gave it.
    if (area.width < 2 || area.height < 2) return frame;
    // The screen at the stream's size (the usual case): converted directly,
    // quicker than swscale's general path and without its threads.
    if (area.width == width && area.height == height && reinterpret_cast<uintptr_t>(pixels) % 4 == 0 &&
        stride % 4 == 0) {
        convertBGRXToYUV420(pixels, stride, width, height, *frame, area.x, area.y);
        return frame;
    }
    if (!prepare(width, height, area, chroma)) return nullptr;

    Frame in(av_frame_alloc());
    Frame out(av_frame_alloc());
    if (!in || !out) return nullptr;
    // Both frames own their memory through buf[0] (freed by nobody), so
    // swscale's threads work on them in place.
    in->buf[0] = av_buffer_create(const_cast<uint8_t*>(pixels), static_cast<size_t>(height) * stride, noFree, nullptr,
                                  AV_BUFFER_FLAG_READONLY);
    // The cast only satisfies FFmpeg's pointer type, as the picture is just read. It is not
    // copied, so pixels must stay valid until convert() returns.
    in->data[0] = const_cast<uint8_t*>(pixels);
    in->linesize[0] = static_cast<int>(stride);
    in->width = width;
    in->height = height;
    in->format = AV_PIX_FMT_BGR0;

    out->buf[0] = av_buffer_create(frame->y.data(), frame->y.size(), noFree, nullptr, 0);
    out->buf[1] = av_buffer_create(frame->uv.data(), frame->uv.size(), noFree, nullptr, 0);
    out->data[0] = frame->rowY(area.y) + area.x;
    out->linesize[0] = frame->strideY;
    if (chroma == ChromaLayout::planar) {
        // Each chroma plane has half the width and height: an area at x = 64, y = 40 starts at row
        // 20, byte 32.
        out->data[1] = frame->rowUV(area.y / 2) + area.x / 2;
        out->data[2] = frame->rowV(area.y / 2) + area.x / 2;
        out->linesize[1] = frame->strideUV;
        out->linesize[2] = frame->strideUV;
        out->format = AV_PIX_FMT_YUV420P;
    } else {
        // U and V alternate here, so two bytes cover two pixels across and x is not halved: x =
        // 64, y = 40 starts at row 20, byte 64.
        out->data[1] = frame->rowUV(area.y / 2) + area.x;
        out->linesize[1] = frame->strideUV;
        out->format = AV_PIX_FMT_NV12;
    }
    out->width = area.width;
    out->height = area.height;
    if (!in->buf[0] || !out->buf[0] || !out->buf[1]) return nullptr;
    if (sws_scale_frame(scaler_, out.get(), in.get()) < 0) return nullptr;
    return frame;
}

}  // namespace tavelo::platform
