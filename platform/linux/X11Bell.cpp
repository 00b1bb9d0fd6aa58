/*
 * Rings the X server's bell over a connection of its own, with a lock round the request and its
 * flush.
 */
#include "platform/linux/X11Bell.h"

#include <xcb/xcb.h>

#include "platform/linux/XcbReply.h"

namespace tavelo::platform {

std::shared_ptr<X11Bell> X11Bell::open(const std::string& displayName) {
    auto opened = xcb::openScreen(displayName);
    if (!opened) return nullptr;
    return std::shared_ptr<X11Bell>(new X11Bell(opened->connection));
}

X11Bell::~X11Bell() { xcb_disconnect(connection_); }

void X11Bell::beep() {
    std::lock_guard guard(lock_);
    xcb_bell(connection_, 0);
    // The bell request has no reply to wait for, so the flush sends it.
    xcb_flush(connection_);
}

}  // namespace tavelo::platform
