/*
 * Decodes a PNG held in memory to RGBA in libpng's two steps: the header gives the size, then the
 * pixels fill a buffer made to fit.
 */
#include "support/PngDecoding.h"

#include <png.h>

#include <cstring>

namespace tavelo::test {

std::optional<DecodedPng> decodePng(const std::vector<uint8_t>& file) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    DecodedPng out;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    // Four bytes a pixel: a 3 by 2 image takes 24.
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return out;
}

}  // namespace tavelo::test
