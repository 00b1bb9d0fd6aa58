#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/wire/VideoMessages.h"
#include "host/session/CaptureHelpers.h"

namespace tavelo {

// What the deck is told about the displays: their order, names and sizes, and
// the viewport a display geometry message carries.
namespace DisplayListing {

// Left edges this close count as one column, ordered top first.
inline constexpr double sameColumnTolerance = 1.0;

// True when `a` is listed before `b`: by left edge, or by top edge when the
// left edges are at most a point apart.
bool listedBefore(const DisplayRect& a, const DisplayRect& b);

// The displays in list order. The rule above is no strict weak ordering (three
// displays can form a cycle), so it is applied pairwise by an insertion sort
// over the system's order: each display moves before its predecessors while it
// is listed before them; displays the rule does not separate keep their order.
std::vector<ActiveDisplay> inListOrder(std::vector<ActiveDisplay> displays);

// What the list needs to know of one display.
struct DisplayFacts {
    // The window system's name of the display; none for a display without one.
    std::function<std::optional<std::string>(uint32_t displayID)> name;
    // The display's size in pixels (width, height).
    std::function<std::pair<int, int>(uint32_t displayID)> pixelSize;
    std::function<float(uint32_t displayID)> scale;
};

// The display list in list order: sizes capped at 65535, "Display N" (N the
// 1-based place in the list) for a display without a name, primary the main
// display, active the captured one. At most 255 entries (the count is one byte).
DisplayList build(const std::vector<ActiveDisplay>& active, uint32_t capturedDisplayID, uint32_t mainDisplayID,
                  const DisplayFacts& facts);

// The viewport a display geometry message carries. With the fixed 16:9 output
// the viewport is placed inside the content rectangle of the frame: always in
// window focus mode, otherwise only when it is a real crop (the full picture and
// a degenerate viewport are sent as they are, showing the whole frame).
VideoViewport geometryViewport(const VideoViewport& viewport, const VideoViewport& content, bool externalDisplay1080p,
                               bool windowFocusEnabled);

}  // namespace DisplayListing

}  // namespace tavelo
