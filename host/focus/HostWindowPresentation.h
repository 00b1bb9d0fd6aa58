#pragma once

#include <cstdint>

#include "platform/DesktopGeometry.h"
#include "platform/Displays.h"
#include "platform/HostWindows.h"

namespace tavelo {

// The host's own windows as window focus mode sees them. Frames are in screen
// coordinates, y growing upwards. Main thread.
namespace HostWindowPresentation {

// Whether one of the host's windows holds the keyboard: a visible key window
// while the host is active, or a non-activating panel that is key while it is
// not. While it does, the host counts as the frontmost application.
bool ownsKeyboardFocus(platform::HostWindows& windows);

// `frame` moved (never resized) into `visible`: left-aligned when wider, its
// top at the visible top when taller. Unchanged when either is empty.
platform::DesktopRect visibleFrame(const platform::DesktopRect& frame, const platform::DesktopRect& visible);

// Pulls the window (the outermost parent of a sheet) into the visible frame of
// the display's screen; true when it was moved.
bool keepVisible(platform::HostWindows& windows, platform::Displays& displays, uint64_t windowID, uint32_t displayID);

}  // namespace HostWindowPresentation

}  // namespace tavelo
