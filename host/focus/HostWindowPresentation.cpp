/*
 * Tells whether one of the host's own windows holds the keyboard, and shifts a host window back
 * into a display's visible area. For a move, the screen is looked up first, then the window's
 * chain of sheet parents is climbed, and the frame found there is clamped. Only the origin is
 * written, so the size stays as it was.
 */
#include "host/focus/HostWindowPresentation.h"

#include <algorithm>
#include <optional>
#include <set>

namespace tavelo::HostWindowPresentation {

bool ownsKeyboardFocus(platform::HostWindows& windows) {
    const auto keyID = windows.keyWindow();
    if (!keyID) return false;
    const auto key = windows.window(*keyID);
    if (!key || !key->isVisible || !key->isKey) return false;
    if (windows.applicationIsActive()) return true;
    return key->isNonactivatingPanel;
}

platform::DesktopRect visibleFrame(const platform::DesktopRect& frame, const platform::DesktopRect& visible) {
    if (frame.isEmpty() || visible.isEmpty()) return frame;
    const double x = std::min(std::max(frame.x, visible.x), std::max(visible.x, visible.maxX() - frame.width));
    // Unlike x, y has no lower limit: with a visible range of 0 to 800, a frame 900 high gets y =
    // -100, which keeps its top at 800 and lets the bottom hang below.
    const double y = std::min(std::max(frame.y, visible.y), visible.maxY() - frame.height);
    return {x, y, frame.width, frame.height};
}

bool keepVisible(platform::HostWindows& windows, platform::Displays& displays, uint64_t windowID, uint32_t displayID) {
    std::optional<platform::Screen> screen;
    for (auto& candidate : displays.screens()) {
        if (candidate.displayID && *candidate.displayID == displayID) {
            screen = candidate;
            break;
        }
    }
    if (!screen) return false;
    auto window = windows.window(windowID);
    std::set<uint64_t> seen{windowID};
    // The set ends the climb if sheet parents form a loop; a parent that cannot be read ends it
    // too, and the last window found is used.
    while (window && window->sheetParent && seen.insert(*window->sheetParent).second) {
        auto parent = windows.window(*window->sheetParent);
        if (!parent) break;
        window = parent;
    }
    if (!window) return false;
    const auto target = visibleFrame(window->frame, screen->visibleFrame);
    if (target.x == window->frame.x && target.y == window->frame.y) return false;
    windows.setFrameOrigin(window->id, {target.x, target.y});
    return true;
}

}  // namespace tavelo::HostWindowPresentation
