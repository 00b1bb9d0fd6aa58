#include "platform/linux/X11DisplayConfig.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "platform/linux/XcbReply.h"

namespace tavelo::platform {

namespace {

using xcb::FreeDeleter;

}  // namespace

std::shared_ptr<X11DisplayConfig> X11DisplayConfig::open(const std::string& displayName) {
    xcb_connection_t* connection = xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr);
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
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection_, &xcb_randr_id);
    if (randr && randr->present) {
        xcb_generic_error_t* error = nullptr;
        std::unique_ptr<xcb_randr_get_monitors_reply_t, FreeDeleter> reply(
            xcb_randr_get_monitors_reply(connection_, xcb_randr_get_monitors(connection_, screen->root, 1), &error));
        std::free(error);
        if (reply && xcb_randr_get_monitors_monitors_length(reply.get()) > 0) {
            uint32_t id = 1;
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
                 xcb_randr_monitor_info_next(&it), ++id) {
                if (id == displayID) return {it.data->width, it.data->height, 0, 0};
            }
            return {};
        }
    }
    if (displayID != 1) return {};
    return {screen->width_in_pixels, screen->height_in_pixels, 0, 0};
}

}  // namespace tavelo::platform
