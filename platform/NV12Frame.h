#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tavelo::platform {

// A presentation time in nanoseconds of the capture clock; an invalid time
// carries no value (a frame whose time the source could not tell).
struct MediaTime {
    int64_t nanos = 0;
    bool valid = false;

    static MediaTime fromNanos(int64_t value) { return {value, true}; }
    static MediaTime fromSeconds(double seconds) {
        return {static_cast<int64_t>(seconds * 1e9 + (seconds >= 0 ? 0.5 : -0.5)), true};
    }
    static MediaTime invalid() { return {}; }
    double seconds() const { return static_cast<double>(nanos) / 1e9; }
    bool operator==(const MediaTime&) const = default;
};

// How the two chroma planes of a 4:2:0 picture are stored.
enum class ChromaLayout {
    interleaved,  // bi-planar ("420v", NV12): one half-size plane of Cb, Cr pairs
    planar,       // tri-planar ("y420", I420): a Cb plane, then a Cr plane, both half size
};

// One picture in 4:2:0 YCbCr, video range, BT.709 matrix: a full-size luma
// plane and the chroma in `uv`, laid out as `chroma` says (bi-planar by
// default). Frames are shared read-only once built (the capture path, the
// retained frame and the encoder may hold the same one).
struct NV12Frame {
    int width = 0;
    int height = 0;
    int strideY = 0;   // bytes per luma row
    int strideUV = 0;  // bytes per chroma row: interleaved, width rounded up to even; planar, half of that
    ChromaLayout chroma = ChromaLayout::interleaved;
    std::vector<uint8_t> y;
    std::vector<uint8_t> uv;  // planar: the Cb plane followed by the Cr plane

    int chromaHeight() const { return (height + 1) / 2; }
    int chromaWidth() const { return (width + 1) / 2; }

    // Blank picture (black, video range) of the given size; odd sizes are kept.
    static std::shared_ptr<NV12Frame> make(int width, int height, ChromaLayout chroma = ChromaLayout::interleaved) {
        auto frame = std::make_shared<NV12Frame>();
        frame->width = width;
        frame->height = height;
        frame->chroma = chroma;
        frame->strideY = width;
        frame->strideUV = chroma == ChromaLayout::interleaved ? frame->chromaWidth() * 2 : frame->chromaWidth();
        size_t planes = chroma == ChromaLayout::interleaved ? 1 : 2;
        frame->y.assign(static_cast<size_t>(frame->strideY) * static_cast<size_t>(height), 16);
        frame->uv.assign(planes * static_cast<size_t>(frame->strideUV) * static_cast<size_t>(frame->chromaHeight()),
                         128);
        return frame;
    }

    uint8_t* rowY(int row) { return y.data() + static_cast<size_t>(row) * static_cast<size_t>(strideY); }
    const uint8_t* rowY(int row) const { return y.data() + static_cast<size_t>(row) * static_cast<size_t>(strideY); }
    // Interleaved: a row of Cb, Cr pairs. Planar: a row of the Cb plane.
    uint8_t* rowUV(int row) { return uv.data() + static_cast<size_t>(row) * static_cast<size_t>(strideUV); }
    const uint8_t* rowUV(int row) const {
        return uv.data() + static_cast<size_t>(row) * static_cast<size_t>(strideUV);
    }
    // Planar only: a row of the Cr plane.
    uint8_t* rowV(int row) { return rowUV(chromaHeight() + row); }
    const uint8_t* rowV(int row) const { return rowUV(chromaHeight() + row); }

    // The chroma of the pixel at (x, y), whatever the layout.
    uint8_t cbAt(int x, int row) const {
        return chroma == ChromaLayout::interleaved ? rowUV(row / 2)[(x / 2) * 2] : rowUV(row / 2)[x / 2];
    }
    uint8_t crAt(int x, int row) const {
        return chroma == ChromaLayout::interleaved ? rowUV(row / 2)[(x / 2) * 2 + 1] : rowV(row / 2)[x / 2];
    }
};

using PixelBuffer = std::shared_ptr<const NV12Frame>;

}  // namespace tavelo::platform
