#pragma once

// FFmpeg's HEVC decoder for tests, fed with access units in Annex B form made
// from the encoder's length-prefixed units (and parameter sets where a key
// frame needs them).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <optional>

#include "base/coding/ByteCoding.h"
#include "host/audio/FFmpegHandles.h"

namespace tavelo::test {

inline void appendAnnexBUnit(Bytes& out, ByteView nal) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
}

// The NAL units of a unit with 4-byte big-endian lengths, each behind a start
// code; nothing when a length runs past the end.
inline std::optional<Bytes> annexBFromLengthPrefixed(ByteView unit, Bytes out = {}) {
    size_t at = 0;
    while (at + 4 <= unit.size()) {
        const size_t length =
            (size_t{unit[at]} << 24) | (size_t{unit[at + 1]} << 16) | (size_t{unit[at + 2]} << 8) | unit[at + 3];
        at += 4;
        if (at + length > unit.size()) return std::nullopt;
        appendAnnexBUnit(out, unit.subspan(at, length));
        at += length;
    }
    return out;
}

// `vps`, `sps` and `pps` as Annex B, to go in front of a key frame.
template <class ParameterSets>
Bytes annexBParameterSets(const ParameterSets& sets) {
    Bytes out;
    appendAnnexBUnit(out, sets.vps);
    appendAnnexBUnit(out, sets.sps);
    appendAnnexBUnit(out, sets.pps);
    return out;
}

// One single-threaded HEVC decoder.
class HevcTestDecoder {
public:
    HevcTestDecoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
        context_.reset(avcodec_alloc_context3(codec));
        context_->thread_count = 1;
        avcodec_open2(context_.get(), codec, nullptr);
    }
    HevcTestDecoder(const HevcTestDecoder&) = delete;
    HevcTestDecoder& operator=(const HevcTestDecoder&) = delete;

    // Decodes one Annex B access unit: the picture it gave (valid until the
    // next call), or nullptr.
    const AVFrame* decode(const Bytes& annexB) {
        av_frame_unref(frame_.get());
        av_new_packet(packet_.get(), static_cast<int>(annexB.size()));
        std::copy(annexB.begin(), annexB.end(), packet_->data);
        const int sent = avcodec_send_packet(context_.get(), packet_.get());
        av_packet_unref(packet_.get());
        if (sent < 0 || avcodec_receive_frame(context_.get(), frame_.get()) < 0) return nullptr;
        return frame_.get();
    }

private:
    ffmpeg::CodecContextPtr context_;
    ffmpeg::PacketPtr packet_{av_packet_alloc()};
    ffmpeg::FramePtr frame_{av_frame_alloc()};
};

}  // namespace tavelo::test
