#pragma once

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavelo::platform {

// One active RandR 1.5 monitor. Its display id is its name atom: the atom stays
// the same while the monitor exists, whatever other monitors come, go or are
// reordered, so a saved display choice keeps pointing at the same monitor.
struct X11Monitor {
    uint32_t id = 0;  // the name atom
    int16_t x = 0;
    int16_t y = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    bool primary = false;
    std::string name;                         // the atom's text; empty when it cannot be read
    xcb_randr_output_t output = XCB_NONE;     // the monitor's first output, if any
};

// The display id of the whole screen where the server offers no RandR 1.5
// monitors (no RandR, or a version before 1.5): the screen is then the one
// display. It cannot clash with a monitor's name atom, since it is only used
// when no monitor exists.
inline constexpr uint32_t x11WholeScreenDisplayID = 1;

// The active monitors of `root` in the server's order; empty when the server
// offers no RandR 1.5 monitors (the caller then uses the whole screen as
// display `x11WholeScreenDisplayID`).
std::vector<X11Monitor> listX11Monitors(xcb_connection_t* connection, xcb_window_t root);

// The main display among `monitors`: the primary one, else the first; nothing
// when the list is empty.
const X11Monitor* mainX11Monitor(const std::vector<X11Monitor>& monitors);

}  // namespace tavelo::platform
