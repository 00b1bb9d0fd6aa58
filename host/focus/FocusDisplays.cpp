/*
 * Decides which display window focus mode works on and how much of it a window may use. The
 * selected display is checked against the active ones, then the visible part of its screen is
 * taken as fractions of the screen's frame and applied to the caller's bounds, so frame and bounds
 * need not share an origin or a scale. Nothing is cached, so two calls in a row can see different
 * displays.
 */
#include "host/focus/FocusDisplays.h"

#include <algorithm>

namespace tavelo {

namespace {

FocusRect toFocusRect(const platform::DesktopRect& r) { return {r.x, r.y, r.width, r.height}; }

// Kept within 0.2 to 1: 100 of 1000 gives 0.2, not 0.1. NaN fails the comparison and gives 1.
double fraction(double part, double whole) {
    const double f = part / whole;
    return f < 1 ? std::max(f, 0.2) : 1.0;
}

}  // namespace

std::vector<DisplayBounds> FocusDisplays::activeDisplays() {
    const auto ids = displays_.activeDisplayIDs();
    if (!ids || ids->empty()) {
        // This fallback skips the size test below, so the list then has one entry whatever its
        // bounds are.
        const uint32_t main = displays_.mainDisplayID();
        return {DisplayBounds{main, bounds(main)}};
    }
    std::vector<DisplayBounds> list;
    for (const uint32_t id : *ids) {
        const FocusRect b = bounds(id);
        if (b.width > 1 && b.height > 1) list.push_back({id, b});
    }
    return list;
}

FocusRect FocusDisplays::bounds(uint32_t displayID) { return toFocusRect(displays_.bounds(displayID)); }

std::optional<platform::Screen> FocusDisplays::screen(uint32_t displayID) {
    for (auto& screen : displays_.screens()) {
        if (screen.displayID && *screen.displayID == displayID) return screen;
    }
    return std::nullopt;
}

uint32_t FocusDisplays::focusDisplayID(uint32_t selectedDisplayID) {
    for (const auto& display : activeDisplays()) {
        if (display.displayID == selectedDisplayID) return selectedDisplayID;
    }
    return displays_.mainDisplayID();
}

FocusRect FocusDisplays::focusedWindowUsableRect(FocusRect displayBounds, uint32_t selectedDisplayID) {
    return usableRect(displayBounds, screen(focusDisplayID(selectedDisplayID)));
}

FocusSize FocusDisplays::windowFocusSize(const WindowFocusMode& mode, uint32_t selectedDisplayID) {
    const FocusRect usable = focusedWindowUsableRect(bounds(focusDisplayID(selectedDisplayID)), selectedDisplayID);
    return FocusGeometry::aspectFit({double(mode.targetWidth), double(mode.targetHeight)},
                                    {std::max(usable.width, 1.0), std::max(usable.height, 1.0)});
}

FocusRect FocusDisplays::usableRect(FocusRect bounds, const std::optional<platform::Screen>& screen) {
    if (!screen) return bounds;
    const auto& frame = screen->frame;
    const auto& visible = screen->visibleFrame;
    const double fw = std::max(frame.width, 1.0);
    const double fh = std::max(frame.height, 1.0);
    const double left = std::clamp((visible.x - frame.x) / fw, 0.0, 1.0);
    // Screen frames grow upwards and the bounds downwards, so the top inset lies between the two
    // upper edges. A frame reaching 1000 with a visible part reaching 975 gives 0.025, or 25
    // points of bounds 1000 high.
    const double top = std::clamp((frame.maxY() - visible.maxY()) / fh, 0.0, 1.0);
    const double wf = fraction(visible.width, fw);
    const double hf = fraction(visible.height, fh);
    const double x = bounds.x + left * bounds.width;
    const double y = bounds.y + top * bounds.height;
    // The raised minimum can overshoot: with bounds 0 to 1000, a left of 0.9 and a width of 0.2
    // reach 1100, cut back to 1000.
    const double right = std::min(x + std::min(wf * bounds.width, bounds.width), bounds.maxX());
    const double bottom = std::min(y + std::min(hf * bounds.height, bounds.height), bounds.maxY());
    const double ix = std::max(x, bounds.x);
    const double iy = std::max(y, bounds.y);
    const FocusRect usable{ix, iy, right - ix, bottom - iy};
    // Written as negations so that a NaN side also falls back to the bounds.
    if (!(usable.width >= 1) || !(usable.height >= 1)) return bounds;
    return usable;
}

}  // namespace tavelo
