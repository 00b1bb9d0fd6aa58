#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/NV12Frame.h"
#include "platform/PixelBufferPool.h"
#include "platform/ScreenCapture.h"

struct SwsContext;

namespace tavelo::platform {

// Converts X11 screen pixels (B, G, R, unused) into 4:2:0 pictures: BT.709,
// video range, in the configuration's pixel format (NV12, or I420 for
// "y420"), scaled to the configuration's size and, with a destination
// rectangle, letterboxed on black. A picture that keeps its size is converted
// directly on the calling thread; scaling runs in libswscale on a few threads
// of its own. Keeps its scaler between calls of one geometry,
// and writes into pictures of a pool made for that geometry: the letterbox
// bars are painted once, and nothing is allocated per picture.
class NV12Converter {
public:
    NV12Converter();
    ~NV12Converter();
    NV12Converter(const NV12Converter&) = delete;
    NV12Converter& operator=(const NV12Converter&) = delete;

    // Pictures a geometry's pool holds beyond the configuration's queue depth:
    // one being converted, one being encoded, one kept for re-encodes, one spare.
    static constexpr int poolHeadroom = 4;

    // `width` x `height` pixels, rows `stride` bytes apart. Empty on failure
    // and while every picture of the pool is still held downstream.
    std::shared_ptr<NV12Frame> convert(const uint8_t* pixels, size_t stride, int width, int height,
                                       const CaptureConfiguration& configuration);

    struct Area {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Area&) const = default;
    };
    // Where a `sourceWidth` x `sourceHeight` picture lands in the output.
    static Area destinationArea(const CaptureConfiguration& configuration, int sourceWidth, int sourceHeight);

private:
    bool prepare(int sourceWidth, int sourceHeight, const Area& destination, ChromaLayout chroma);

    SwsContext* scaler_ = nullptr;
    int sourceWidth_ = 0;
    int sourceHeight_ = 0;
    Area destination_;
    ChromaLayout chroma_ = ChromaLayout::interleaved;
    std::shared_ptr<PixelBufferPool> pool_;
    Area poolArea_;
    int threads_;
};

}  // namespace tavelo::platform
