#pragma once

#include <optional>

#include "base/coding/ByteCoding.h"
#include "platform/IconImages.h"

namespace tavelo {

// PNG files of RGBA pictures through libpng: 8 bits per channel, colour type
// RGBA (straight alpha), the library's default compression, no extra chunks.
namespace PngEncoding {

// Nothing for an empty or inconsistent picture, or when libpng fails.
std::optional<Bytes> encode(const platform::IconImage& image);

}  // namespace PngEncoding

}  // namespace tavelo
