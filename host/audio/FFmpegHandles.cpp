/*
 * Defines the deleters where FFmpeg's headers are included; each av free call takes the pointer's
 * address and nulls only the local parameter.
 */
#include "host/audio/FFmpegHandles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace tavelo::ffmpeg {

void CodecContextDeleter::operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
void FrameDeleter::operator()(AVFrame* frame) const { av_frame_free(&frame); }
void PacketDeleter::operator()(AVPacket* packet) const { av_packet_free(&packet); }

}  // namespace tavelo::ffmpeg
