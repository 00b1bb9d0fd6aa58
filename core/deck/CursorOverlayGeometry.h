#pragma once

#include <optional>

#include "core/focus/FocusGeometry.h"

namespace tavelo {

// Where and how large the deck draws its local pointer image over the streamed picture.
namespace CursorOverlayGeometry {

struct Layout {
    // The overlay's drawn size in points.
    FocusSize size;
    // The hotspot as a fraction of the size, each coordinate in 0 to 1.
    FocusPoint anchor;
    // Where the hotspot lands on the deck's screen, in points.
    FocusPoint position;
    bool operator==(const Layout&) const = default;
};

// The pointer image (size and hotspot in image points) of a display of
// `displaySize` drawn into the picture at `streamFrame`, at the normalised pointer
// position: it follows the picture's scale but is never shorter than
// max(minimumHeight, 12) points. Nothing for sizes that are not positive and
// finite or other values that are not finite.
std::optional<Layout> layout(FocusSize pointSize, FocusPoint hotspot, FocusSize displaySize, FocusRect streamFrame,
                             FocusPoint normalizedPosition, double minimumHeight);

}  // namespace CursorOverlayGeometry

}  // namespace tavelo
