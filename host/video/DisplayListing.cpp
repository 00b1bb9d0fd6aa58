/*
 * Orders the active displays into columns and describes each one for the list sent to the deck,
 * with defaults for facts that cannot be had. Separately, it places a viewport inside the content
 * area of a frame.
 */
#include "host/video/DisplayListing.h"

#include <algorithm>
#include <cmath>

namespace tavelo::DisplayListing {

bool listedBefore(const DisplayRect& a, const DisplayRect& b) {
    const double ax = a.minX();
    const double bx = b.minX();
    // Closeness does not carry over: with left edges 0, 0.8 and 1.6 and tops 20, 10 and 0, the
    // second precedes the first, the third the second, and the first the third. std::sort must not
    // be given such a rule.
    if (std::abs(ax - bx) <= sameColumnTolerance) return a.minY() < b.minY();
    return ax < bx;
}

std::vector<ActiveDisplay> inListOrder(std::vector<ActiveDisplay> displays) {
    for (size_t i = 1; i < displays.size(); ++i) {
        ActiveDisplay moving = displays[i];
        size_t j = i;
        while (j > 0 && listedBefore(moving.bounds, displays[j - 1].bounds)) {
            displays[j] = displays[j - 1];
            --j;
        }
        displays[j] = moving;
    }
    return displays;
}

DisplayList build(const std::vector<ActiveDisplay>& active, uint32_t capturedDisplayID, uint32_t mainDisplayID,
                  const DisplayFacts& facts) {
    DisplayList list;
    size_t position = 0;
    for (const auto& display : inListOrder(active)) {
        // Counts named displays too, so an unnamed display listed after a named one becomes
        // "Display 2".
        ++position;
        if (list.displays.size() == DisplayList::maximumCount) break;
        HostDisplayInfo info;
        info.displayID = display.displayID;
        const auto [width, height] = facts.pixelSize ? facts.pixelSize(display.displayID) : std::pair<int, int>{0, 0};
        // Clamped before narrowing, as 70000 would otherwise wrap to 4464.
        info.width = static_cast<uint16_t>(std::clamp(width, 0, 65535));
        info.height = static_cast<uint16_t>(std::clamp(height, 0, 65535));
        std::optional<std::string> name = facts.name ? facts.name(display.displayID) : std::nullopt;
        info.name = name ? *name : "Display " + std::to_string(position);
        info.scale = facts.scale ? facts.scale(display.displayID) : 1.0f;
        info.isPrimary = display.displayID == mainDisplayID;
        info.isActive = display.displayID == capturedDisplayID;
        list.displays.push_back(std::move(info));
    }
    return list;
}

VideoViewport geometryViewport(const VideoViewport& viewport, const VideoViewport& content, bool externalDisplay1080p,
                               bool windowFocusEnabled) {
    if (!externalDisplay1080p) return viewport;
    if (!windowFocusEnabled && !viewport.isCropped()) return viewport;
    // Viewport values are fractions of the content rectangle. With content x 0.1 and width 0.8, a
    // viewport at x 0.5 and 0.5 wide lands at 0.5 with width 0.4.
    return {content.x + viewport.x * content.width, content.y + viewport.y * content.height,
            viewport.width * content.width, viewport.height * content.height};
}

}  // namespace tavelo::DisplayListing
