/*
 * Draws a test picture straight into an FFmpeg frame and has an FFmpeg encoder turn it into one
 * packet, whose bytes are the image file. Both public makers go through encode() and differ just
 * in the codec they ask for. An empty vector stands for failure at any step.
 */
#include "support/TestImages.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <random>

namespace tavelo::test {

namespace {

std::vector<uint8_t> encode(AVCodecID id, int width, int height, TestPicture picture) {
    const AVCodec* codec = avcodec_find_encoder(id);
    if (!codec) return {};
    AVCodecContext* context = avcodec_alloc_context3(codec);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    std::vector<uint8_t> out;
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_RGB24;
    context->time_base = AVRational{1, 1};
    frame->format = AV_PIX_FMT_RGB24;
    frame->width = width;
    frame->height = height;
    AVDictionary* options = nullptr;
    // Raw strips keep the TIFF uncompressed, whichever picture it holds.
    if (id == AV_CODEC_ID_TIFF) av_dict_set(&options, "compression_algo", "raw", 0);
    if (avcodec_open2(context, codec, &options) >= 0 && av_frame_get_buffer(frame, 0) >= 0) {
        // The fixed seed gives the same noise on each call with the same size.
        std::mt19937 random(7);
        for (int y = 0; y < height; ++y) {
            uint8_t* row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
            for (int x = 0; x < width * 3; ++x) {
                // x counts bytes, three to a pixel. Bands are 64 rows high: rows 0 to 63 hold 0,
                // 1, 2 in each pixel, rows 64 to 127 hold 40, 41, 42.
                row[x] = picture == TestPicture::noise ? static_cast<uint8_t>(random()) : static_cast<uint8_t>((y / 64) * 40 + x % 3);
            }
        }
        // The null frame ends the stream, so an encoder that holds pictures back gives up its
        // packet now.
        if (avcodec_send_frame(context, frame) >= 0 && avcodec_send_frame(context, nullptr) >= 0 &&
            avcodec_receive_packet(context, packet) >= 0) {
            out.assign(packet->data, packet->data + packet->size);
        }
    }
    av_dict_free(&options);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return out;
}

}  // namespace

std::vector<uint8_t> makeTIFF(int width, int height, TestPicture picture) {
    return encode(AV_CODEC_ID_TIFF, width, height, picture);
}

std::vector<uint8_t> makePNG(int width, int height, TestPicture picture) {
    return encode(AV_CODEC_ID_PNG, width, height, picture);
}

}  // namespace tavelo::test
