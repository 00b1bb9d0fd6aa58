/*
 * Walks a packed list of pictures by their headers to find the biggest one, then unpacks only that
 * one into R, G, B, A bytes.
 */
#include "platform/linux/NetWMIcon.h"

namespace tavelo::platform {

std::optional<IconImage> NetWMIcon::largest(std::span<const uint32_t> property) {
    size_t bestAt = 0;
    uint64_t bestPixels = 0;
    uint32_t bestWidth = 0;
    uint32_t bestHeight = 0;
    size_t at = 0;
    while (property.size() - at >= 2) {
        const uint32_t width = property[at];
        const uint32_t height = property[at + 1];
        if (width == 0 || height == 0 || width > maximumSide || height > maximumSide) break;
        const uint64_t pixels = uint64_t(width) * height;
        // The subtraction cannot wrap, as the loop condition leaves at least two elements. With 10
        // elements left, a 3 x 3 picture needs 9 but only 8 follow its header, so the walk ends.
        if (pixels > property.size() - at - 2) break;
        if (pixels > bestPixels) {
            bestPixels = pixels;
            bestAt = at + 2;
            bestWidth = width;
            bestHeight = height;
        }
        at += 2 + pixels;
    }
    if (bestPixels == 0) return std::nullopt;
    IconImage image{static_cast<int>(bestWidth), static_cast<int>(bestHeight), Bytes(bestPixels * 4)};
    for (uint64_t i = 0; i < bestPixels; ++i) {
        const uint32_t argb = property[bestAt + i];
        image.rgba[i * 4] = static_cast<uint8_t>(argb >> 16);
        image.rgba[i * 4 + 1] = static_cast<uint8_t>(argb >> 8);
        image.rgba[i * 4 + 2] = static_cast<uint8_t>(argb);
        image.rgba[i * 4 + 3] = static_cast<uint8_t>(argb >> 24);
    }
    return image;
}

}  // namespace tavelo::platform
