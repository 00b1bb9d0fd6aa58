#pragma once

// A deck's video decoding for tests: the reassembler of the core library,
// released units converted to Annex B with the last announced parameter sets,
// FFmpeg's HEVC decoder, and the MD5 of each decoded picture's planes.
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
#include "host/video/HevcTestDecoder.h"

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
    HevcTestDeck() = default;

    VideoReassembler reassembler{64, 32, 0.5};
    std::optional<VideoFormat> format;
    std::map<uint32_t, std::string> pictures;  // frame id -> MD5 of the decoded planes
    std::vector<std::pair<uint32_t, double>> keyFrames;
    std::vector<uint32_t> released;
    std::vector<uint32_t> beginEpochs;
    int pictureWidth = 0;  // of the last decoded picture
    int pictureHeight = 0;
    std::vector<uint8_t> lastLuma;  // of the last decoded picture, rows of pictureWidth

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
    void decode(const VideoReassembler::Frame& frame, double now) {
        released.push_back(frame.frameId);
        Bytes parameterSets;
        if (frame.frameType == VideoFrameType::key) {
            keyFrames.emplace_back(frame.frameId, now);
            if (!format) return;
            parameterSets = annexBParameterSets(*format);
        }
        auto annexB = annexBFromLengthPrefixed(frame.data, std::move(parameterSets));
        if (!annexB) return;
        const AVFrame* picture = decoder_.decode(*annexB);
        if (!picture) return;
        std::vector<uint8_t> planes[3];
        for (int p = 0; p < 3; ++p) {
            const int w = p == 0 ? picture->width : (picture->width + 1) / 2;
            const int h = p == 0 ? picture->height : (picture->height + 1) / 2;
            for (int row = 0; row < h; ++row) {
                const uint8_t* line = picture->data[p] + static_cast<ptrdiff_t>(row) * picture->linesize[p];
                planes[p].insert(planes[p].end(), line, line + w);
            }
        }
        const uint8_t* data[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
        const int sizes[3] = {static_cast<int>(planes[0].size()), static_cast<int>(planes[1].size()),
                              static_cast<int>(planes[2].size())};
        pictures[frame.frameId] = md5Hex(data, sizes, 3);
        pictureWidth = picture->width;
        pictureHeight = picture->height;
        lastLuma = std::move(planes[0]);
    }

    HevcTestDecoder decoder_;
};

}  // namespace tavelo::test
