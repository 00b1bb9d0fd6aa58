#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/DesktopGeometry.h"

namespace tavelo::platform {

// A screen as the application framework sees it: frame and visible frame (the
// part not taken by the menu bar and the Dock, or a panel) in screen
// coordinates whose y grows upwards from the bottom of the main display.
struct Screen {
    std::optional<uint32_t> displayID;
    DesktopRect frame;
    DesktopRect visibleFrame;
    bool operator==(const Screen&) const = default;
};

class Displays {
public:
    virtual ~Displays() = default;
    // The active displays in the system's order; absent when the query fails
    // (an empty list is a successful answer).
    virtual std::optional<std::vector<uint32_t>> activeDisplayIDs() = 0;
    virtual uint32_t mainDisplayID() = 0;
    // Global bounds, y downwards; empty for an unknown display.
    virtual DesktopRect bounds(uint32_t displayID) = 0;
    virtual std::vector<Screen> screens() = 0;
    // The display's name as the window system shows it; none when it has none.
    virtual std::optional<std::string> displayName(uint32_t /*displayID*/) { return std::nullopt; }
};

}  // namespace tavelo::platform
