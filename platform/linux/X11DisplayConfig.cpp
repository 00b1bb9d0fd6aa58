/*
 * Reports the pixel size of one display by asking the server for its monitors afresh on each call,
 * over a connection that the object owns and that a lock keeps to one caller at a time.
 */
#include "platform/linux/X11DisplayConfig.h"

#include <xcb/xcb.h>

#include "platform/linux/X11Monitors.h"

namespace tavelo::platform {

std::shared_ptr<X11DisplayConfig> X11DisplayConfig::open(const std::string& displayName) {
    xcb_connection_t* connection = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr);
    // xcb_connect hands back an object even when it fails, so failure shows only in its error
    // state, and the failed object still has to be released.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    return std::shared_ptr<X11DisplayConfig>(new X11DisplayConfig(connection));
}

X11DisplayConfig::X11DisplayConfig(xcb_connection_t* connection) : connection_(connection) {}

X11DisplayConfig::~X11DisplayConfig() { xcb_disconnect(connection_); }

DisplayModeReport X11DisplayConfig::currentMode(uint32_t displayID) {
    std::lock_guard guard(lock_);
    if (xcb_connection_has_error(connection_)) return {};
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    const auto monitors = listX11Monitors(connection_, screen->root);
    for (const auto& m : monitors) {
        if (m.id == displayID) return {m.width, m.height, 0, 0};
    }
    // When monitors exist, an unknown identifier gets an empty report, even if it equals the
    // whole-screen one.
    if (!monitors.empty()) return {};
    // Without RandR 1.5 monitors the whole screen is the one display.
    if (displayID != x11WholeScreenDisplayID) return {};
    return {screen->width_in_pixels, screen->height_in_pixels, 0, 0};
}

}  // namespace tavelo::platform
