#pragma once

#include <cstdint>

namespace tavelo::platform {

// A display's current mode as the display configuration reports it. The
// display's size is in pixels as the system counts them for the mode (for a
// scaled mode, the size the desktop is laid out in); the mode's pixel size is
// its backing resolution, 0 x 0 when the mode reports none.
struct DisplayModeReport {
    int pixelsWide = 0;
    int pixelsHigh = 0;
    int modePixelWidth = 0;
    int modePixelHeight = 0;
    bool operator==(const DisplayModeReport&) const = default;
};

// Reads the display configuration. Callable from the main thread.
class DisplayConfig {
public:
    virtual ~DisplayConfig() = default;
    // All zero for a display that does not exist.
    virtual DisplayModeReport currentMode(uint32_t displayID) = 0;
};

}  // namespace tavelo::platform
