#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/NV12Frame.h"

namespace tavelo::platform {

// X11 screen pixels (B, G, R, unused; full range) to 4:2:0 BT.709 video range
// at the same size, on the calling thread: luma per pixel, chroma from the
// mean of each 2 x 2 block. `pixels` and `stride` are multiples of 4 bytes,
// `width` and `height` even; the picture lands in `frame` with its top left
// corner at (`x`, `y`), both even, in the frame's chroma layout.
void convertBGRXToYUV420(const uint8_t* pixels, size_t stride, int width, int height, NV12Frame& frame, int x,
                         int y);

}  // namespace tavelo::platform
