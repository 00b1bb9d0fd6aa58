#pragma once

// A deck's video decoding for tests: the reassembler of the core library,
// released units converted to Annex B with the last announced parameter sets,
// FFmpeg's HEVC decoder, and the MD5 of each decoded picture's planes.
extern "C" {
#include <libavcodec/avcodec.h>
}
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/deck/VideoReassembler.h"
#include "core/wire/Framing.h"
#include "core/wire/VideoMessages.h"

namespace tavelo::test {

inline std::string md5Hex(const uint8_t* const* planes, const int* sizes, int count) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_md5(), nullptr);
    for (int i = 0; i < count; ++i) EVP_DigestUpdate(context, planes[i], static_cast<size_t>(sizes[i]));
    unsigned char digest[16];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    std::string hex;
    char byte[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

// One deck: reassembles slices, converts released units to Annex B with the
// last announced parameter sets, decodes them and hashes the planes.
class HevcTestDeck {
public:
    HevcTestDeck() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
        context_ = avcodec_alloc_context3(codec);
        context_->thread_count = 1;
        avcodec_open2(context_, codec, nullptr);
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~HevcTestDeck() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&context_);
    }

    VideoReassembler reassembler{64, 32, 0.5};
    std::optional<VideoFormat> format;
    std::map<uint32_t, std::string> pictures;  // frame id -> MD5 of the decoded planes
    std::vector<std::pair<uint32_t, double>> keyFrames;
    std::vector<uint32_t> released;
    std::vector<uint32_t> beginEpochs;
    int pictureWidth = 0;  // of the last decoded picture
    int pictureHeight = 0;

    HevcTestDeck(const HevcTestDeck&) = delete;
    HevcTestDeck& operator=(const HevcTestDeck&) = delete;

    void receive(const FrameHeader& header, ByteReader& reader, double now) {
        switch (header.type) {
        case MessageType::videoFormat: format = VideoFormat::decode(reader); break;
        case MessageType::videoStreamBegin: beginEpochs.push_back(VideoStreamBegin::decode(reader).epoch); break;
        case MessageType::videoSlice:
            for (auto& frame : reassembler.add(VideoDatagram::decode(reader), now)) decode(frame, now);
            break;
        default: break;
        }
    }

private:
    static void appendNal(Bytes& out, ByteView nal) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), nal.begin(), nal.end());
    }

    void decode(const VideoReassembler::Frame& frame, double now) {
        released.push_back(frame.frameId);
        Bytes annexB;
        if (frame.frameType == VideoFrameType::key) {
            keyFrames.emplace_back(frame.frameId, now);
            if (!format) return;
            appendNal(annexB, format->vps);
            appendNal(annexB, format->sps);
            appendNal(annexB, format->pps);
        }
        size_t at = 0;
        const Bytes& unit = frame.data;
        while (at + 4 <= unit.size()) {
            const size_t length = (size_t{unit[at]} << 24) | (size_t{unit[at + 1]} << 16) |
                                  (size_t{unit[at + 2]} << 8) | unit[at + 3];
            at += 4;
            if (at + length > unit.size()) return;
            appendNal(annexB, ByteView(unit.data() + at, length));
            at += length;
        }
        av_new_packet(packet_, static_cast<int>(annexB.size()));
        std::copy(annexB.begin(), annexB.end(), packet_->data);
        const int sent = avcodec_send_packet(context_, packet_);
        av_packet_unref(packet_);
        if (sent < 0 || avcodec_receive_frame(context_, frame_) < 0) return;
        std::vector<uint8_t> planes[3];
        for (int p = 0; p < 3; ++p) {
            const int w = p == 0 ? frame_->width : (frame_->width + 1) / 2;
            const int h = p == 0 ? frame_->height : (frame_->height + 1) / 2;
            for (int row = 0; row < h; ++row) {
                const uint8_t* line = frame_->data[p] + static_cast<ptrdiff_t>(row) * frame_->linesize[p];
                planes[p].insert(planes[p].end(), line, line + w);
            }
        }
        const uint8_t* data[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
        const int sizes[3] = {static_cast<int>(planes[0].size()), static_cast<int>(planes[1].size()),
                              static_cast<int>(planes[2].size())};
        pictures[frame.frameId] = md5Hex(data, sizes, 3);
        pictureWidth = frame_->width;
        pictureHeight = frame_->height;
        av_frame_unref(frame_);
    }

    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
};

}  // namespace tavelo::test
