#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/IconImages.h"

namespace tavelo::platform {

// The pictures of a window's `_NET_WM_ICON` property: one after the other, a
// width, a height and width x height cardinals of 0xAARRGGBB pixels (alpha not
// multiplied in), rows from the top. The value comes from any client of the
// display, so every count is checked against what is there.
namespace NetWMIcon {

// Sides of more than this many pixels are not read.
inline constexpr uint32_t maximumSide = 2048;

// The picture with the most pixels (the first of equal ones). Reading stops
// at an entry with a zero or oversized side or one that runs past the end;
// the pictures before it count.
std::optional<IconImage> largest(std::span<const uint32_t> property);

}  // namespace NetWMIcon

}  // namespace tavelo::platform
