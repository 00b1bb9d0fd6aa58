// A screenshot-sized picture read from the Mac's pasteboard as TIFF. ClipboardImage:
// the whole read rule (decode, the PNG encoding, then JPEG encodings at the
// compression factors in order until one fits 4,194,304 bytes). FFmpegTiffToJpeg:
// one decode and one JPEG encoding at the factor the rule chose, the least the
// conversion can cost. Both in real time.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <random>
#include <stdexcept>

#include "core/wire/ClipboardMessages.h"
#include "host/input/ClipboardImage.h"
#include "host/input/ClipboardMaterializer.h"

namespace {

using namespace tavelo;

// A desktop-like picture: soft gradients with sensor-like noise (a photo as
// wallpaper) and sharp-edged windows of text-like strokes. Its PNG does not
// fit 4 MB; its JPEG does.
Bytes screenshotTIFF(int width, int height) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_TIFF);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_RGB24;
    context->time_base = AVRational{1, 1};
    AVDictionary* options = nullptr;
    av_dict_set(&options, "compression_algo", "raw", 0);
    frame->format = AV_PIX_FMT_RGB24;
    frame->width = width;
    frame->height = height;
    Bytes out;
    if (avcodec_open2(context, codec, &options) >= 0 && av_frame_get_buffer(frame, 0) >= 0) {
        std::mt19937 random(42);
        for (int y = 0; y < height; ++y) {
            uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
            for (int x = 0; x < width; ++x) {
                const bool window = (x / 640) % 2 == 1 && (y / 480) % 2 == 0;
                const bool stroke = window && ((x * 7 + y * 3) % 11 < 2) && (y % 24) < 14;
                for (int c = 0; c < 3; ++c) {
                    int value = window ? (stroke ? 30 : 245) : (x * (c + 1) / 24 + y / 12) % 256;
                    if (!window) value += static_cast<int>(random() % 17) - 8;
                    row[x * 3 + c] = static_cast<uint8_t>(std::clamp(value, 0, 255));
                }
            }
        }
        if (avcodec_send_frame(context, frame) >= 0 && avcodec_send_frame(context, nullptr) >= 0 &&
            avcodec_receive_packet(context, packet) >= 0) {
            out.assign(packet->data, packet->data + packet->size);
        }
    }
    av_dict_free(&options);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    if (out.empty()) throw std::runtime_error("no TIFF encoder");
    return out;
}

const Bytes& picture() {
    static const Bytes tiff = screenshotTIFF(3840, 2160);
    return tiff;
}

// The factor the read rule settles on for the picture.
double chosenFactor() {
    static const double factor = [] {
        const auto image = ClipboardImage::decode(picture(), ClipboardImage::Format::tiff);
        for (double f : ClipboardImage::jpegCompressionFactors) {
            const auto jpeg = image->jpeg(f);
            if (jpeg && jpeg->size() <= size_t(ClipboardPolicy::maximumImageBytes)) return f;
        }
        return 0.0;
    }();
    return factor;
}

void ClipboardImage3840x2160(benchmark::State& state) {
    const Bytes& tiff = picture();
    size_t bytes = 0;
    for (auto _ : state) {
        const auto record = ClipboardMaterializer::fromTIFF(tiff);
        if (!record || record->mime != ClipboardPolicy::jpegMIME) state.SkipWithError("the picture did not become a JPEG");
        bytes = record ? record->payload.size() : 0;
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["jpegBytes"] = static_cast<double>(bytes);
    state.counters["factor"] = chosenFactor();
}

void FFmpegTiffToJpeg3840x2160(benchmark::State& state) {
    const Bytes& tiff = picture();
    const double factor = chosenFactor();
    for (auto _ : state) {
        const auto image = ClipboardImage::decode(tiff, ClipboardImage::Format::tiff);
        const auto jpeg = image ? image->jpeg(factor) : std::nullopt;
        if (!jpeg) state.SkipWithError("no JPEG");
        benchmark::DoNotOptimize(jpeg);
    }
    state.counters["factor"] = factor;
}

}  // namespace

BENCHMARK(ClipboardImage3840x2160)->Name("ClipboardImage/3840x2160")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FFmpegTiffToJpeg3840x2160)->Name("FFmpegTiffToJpeg/3840x2160")->Unit(benchmark::kMillisecond)->UseRealTime();
