/*
 * Reads the pointer's position and the cursor's picture from an X server over a connection of its
 * own. Opening settles the XFIXES version first, and the object exists just when that succeeds.
 * Both queries hold the lock for their round trip and give nothing when the server does not
 * answer.
 */
#include "platform/linux/X11CursorSource.h"

#include <algorithm>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include "platform/linux/XcbReply.h"

namespace tavelo::platform {

using xcb::DiscardError;
using xcb::Reply;

std::shared_ptr<X11CursorSource> X11CursorSource::open(const std::string& displayName) {
    auto opened = xcb::openScreen(displayName);
    if (!opened) return nullptr;
    xcb_connection_t* c = opened->connection;
    // XFIXES wants the client's version announced before its other requests are used.
    Reply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), DiscardError()));
    if (!version || version->major_version < 2) {
        // No object owns the connection yet, so it is closed here.
        xcb_disconnect(c);
        return nullptr;
    }
    return std::shared_ptr<X11CursorSource>(new X11CursorSource(c, opened->screen->root));
}

X11CursorSource::X11CursorSource(xcb_connection_t* connection, uint32_t root) : connection_(connection), root_(root) {}

X11CursorSource::~X11CursorSource() { xcb_disconnect(connection_); }

std::optional<DesktopPoint> X11CursorSource::pointerLocation() {
    std::lock_guard guard(lock_);
    Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), DiscardError()));
    // With the pointer on another screen, the root coordinates would belong to that screen's root.
    if (!reply || !reply->same_screen) return std::nullopt;
    return DesktopPoint{double(reply->root_x), double(reply->root_y)};
}

std::optional<CursorImage> X11CursorSource::currentCursor() {
    std::lock_guard guard(lock_);
    Reply<xcb_xfixes_get_cursor_image_reply_t> reply(
        xcb_xfixes_get_cursor_image_reply(connection_, xcb_xfixes_get_cursor_image(connection_), DiscardError()));
    if (!reply || reply->width == 0 || reply->height == 0) return std::nullopt;
    const size_t count = size_t{reply->width} * reply->height;
    // A reply with fewer pixels than its size promises is refused, as the loop below would read
    // past its end.
    if (static_cast<size_t>(xcb_xfixes_get_cursor_image_cursor_image_length(reply.get())) < count) return std::nullopt;
    const uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    CursorImage image;
    image.pixels.width = reply->width;
    image.pixels.height = reply->height;
    image.pixels.rgba.resize(count * 4);
    // Premultiplied ARGB to straight RGBA.
    for (size_t i = 0; i < count; ++i) {
        const uint32_t p = argb[i];
        const uint32_t a = p >> 24;
        // Divides the alpha back out, rounding to nearest: a stored 64 at alpha 128 gives (64 *
        // 255 + 64) / 128 = 128. Alpha 0 would divide by zero and yields 0; a colour above its
        // alpha is capped at 255.
        auto straight = [a](uint32_t v) -> uint8_t {
            if (a == 0) return 0;
            return static_cast<uint8_t>(std::min<uint32_t>(255, (v * 255 + a / 2) / a));
        };
        image.pixels.rgba[i * 4] = straight((p >> 16) & 0xFF);
        image.pixels.rgba[i * 4 + 1] = straight((p >> 8) & 0xFF);
        image.pixels.rgba[i * 4 + 2] = straight(p & 0xFF);
        image.pixels.rgba[i * 4 + 3] = static_cast<uint8_t>(a);
    }
    image.width = reply->width;
    image.height = reply->height;
    image.hotspotX = reply->xhot;
    image.hotspotY = reply->yhot;
    return image;
}

}  // namespace tavelo::platform
