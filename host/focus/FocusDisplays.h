#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/focus/FocusGeometry.h"
#include "core/wire/AppMessages.h"
#include "platform/Displays.h"

namespace tavelo {

// An active display and its global bounds (points, y downwards).
struct DisplayBounds {
    uint32_t displayID = 0;
    FocusRect bounds;
    bool operator==(const DisplayBounds&) const = default;
};

// The displays as window focus mode sees them: the active ones, the focus
// display, its usable rectangle and the window focus size. Every call asks the
// system afresh. Main thread.
class FocusDisplays {
public:
    explicit FocusDisplays(platform::Displays& displays) : displays_(displays) {}

    // The active displays wider and taller than 1 point, in the system's order
    // (possibly none). When the query fails or reports no display: the main
    // display alone.
    std::vector<DisplayBounds> activeDisplays();
    FocusRect bounds(uint32_t displayID);
    // The first screen of the display, or none.
    std::optional<platform::Screen> screen(uint32_t displayID);
    // The selected display while it is active, else the main display.
    uint32_t focusDisplayID(uint32_t selectedDisplayID);
    // The part of the focus display not taken by the menu bar and the Dock,
    // carried over to `displayBounds`.
    FocusRect focusedWindowUsableRect(FocusRect displayBounds, uint32_t selectedDisplayID);
    // The mode's target fitted into the focus display's usable rectangle.
    FocusSize windowFocusSize(const WindowFocusMode& mode, uint32_t selectedDisplayID);

    // The screen's visible frame as fractions of its frame (a side below a
    // fifth counts as a fifth), applied to `bounds`; the bounds themselves
    // without a screen or when less than a point would remain.
    static FocusRect usableRect(FocusRect bounds, const std::optional<platform::Screen>& screen);

private:
    platform::Displays& displays_;
};

}  // namespace tavelo
