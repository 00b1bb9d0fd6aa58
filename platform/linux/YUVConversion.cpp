#include "platform/linux/YUVConversion.h"

namespace tavelo::platform {

namespace {

// BT.709 from full-range R'G'B' to video-range Y'CbCr, in units of 2^-15.
// Each row of chroma weights sums to zero and each luma row to 219/255, so
// no result leaves 16...235 (luma) or 16...240 (chroma).
constexpr int32_t lumaR = 5983, lumaG = 20127, lumaB = 2032;
constexpr int32_t cbR = -3298, cbG = -11094, cbB = 14392;
constexpr int32_t crR = 14392, crG = -13073, crB = -1319;

// One pixel read as a whole from memory written byte by byte.
using PixelWord = uint32_t __attribute__((may_alias));

inline int32_t blue(uint32_t pixel) { return static_cast<int32_t>(pixel & 0xFF); }
inline int32_t green(uint32_t pixel) { return static_cast<int32_t>((pixel >> 8) & 0xFF); }
inline int32_t red(uint32_t pixel) { return static_cast<int32_t>((pixel >> 16) & 0xFF); }

inline uint8_t luma(uint32_t pixel) {
    return static_cast<uint8_t>((lumaR * red(pixel) + lumaG * green(pixel) + lumaB * blue(pixel) + (16 << 15) +
                                 (1 << 14)) >> 15);
}

// Two rows of pixels into two rows of luma and one of chroma; `chromaStep` is
// 1 for separate Cb and Cr rows, 2 for interleaved pairs. Written for the
// vectoriser; the AVX2 clone is picked at load time where the CPU has it.
__attribute__((target_clones("avx2", "default"))) void convertRowPair(
    const PixelWord* __restrict top, const PixelWord* __restrict bottom, int chromaWidth, uint8_t* __restrict lumaTop,
    uint8_t* __restrict lumaBottom, uint8_t* __restrict cb, uint8_t* __restrict cr, int chromaStep) {
    for (int c = 0; c < chromaWidth; ++c) {
        const uint32_t p0 = top[2 * c], p1 = top[2 * c + 1], p2 = bottom[2 * c], p3 = bottom[2 * c + 1];
        lumaTop[2 * c] = luma(p0);
        lumaTop[2 * c + 1] = luma(p1);
        lumaBottom[2 * c] = luma(p2);
        lumaBottom[2 * c + 1] = luma(p3);
        const int32_t r = red(p0) + red(p1) + red(p2) + red(p3);
        const int32_t g = green(p0) + green(p1) + green(p2) + green(p3);
        const int32_t b = blue(p0) + blue(p1) + blue(p2) + blue(p3);
        cb[c * chromaStep] = static_cast<uint8_t>((cbR * r + cbG * g + cbB * b + (128 << 17) + (1 << 16)) >> 17);
        cr[c * chromaStep] = static_cast<uint8_t>((crR * r + crG * g + crB * b + (128 << 17) + (1 << 16)) >> 17);
    }
}

}  // namespace

void convertBGRXToYUV420(const uint8_t* pixels, size_t stride, int width, int height, NV12Frame& frame, int x,
                         int y) {
    const bool planar = frame.chroma == ChromaLayout::planar;
    const int chromaWidth = width / 2;
    for (int row = 0; row + 1 < height; row += 2) {
        const uint8_t* topBytes = pixels + static_cast<size_t>(row) * stride;
        const auto* top = reinterpret_cast<const PixelWord*>(topBytes);
        const auto* bottom = reinterpret_cast<const PixelWord*>(topBytes + stride);
        uint8_t* chroma = frame.rowUV((y + row) / 2);
        uint8_t* cb = planar ? chroma + x / 2 : chroma + x;
        uint8_t* cr = planar ? frame.rowV((y + row) / 2) + x / 2 : chroma + x + 1;
        convertRowPair(top, bottom, chromaWidth, frame.rowY(y + row) + x, frame.rowY(y + row + 1) + x, cb, cr,
                       planar ? 1 : 2);
    }
}

}  // namespace tavelo::platform
