/*
 * Finds an application's icon by walking the window manager's client list on the root window and
 * comparing the process identifier of the windows with the one asked for. Matching windows supply
 * their icon property, NetWMIcon picks the largest picture in it, and the largest across the
 * windows wins. The connection and the atom cache are shared state, so applicationIcon holds the
 * lock for its whole run and the private helpers rely on that.
 */
#include "platform/linux/X11AppIcons.h"

#include <cstdlib>
#include <cstring>

#include "platform/linux/NetWMIcon.h"
#include "platform/linux/XcbReply.h"

namespace tavelo::platform {

namespace {

using xcb::FreeDeleter;
using xcb::Reply;
using xcb::DiscardError;

// The largest icon read: 2048 x 2048 pixels and the two sides, plus room for
// the smaller pictures before it.
constexpr uint32_t iconPropertyLimit = 8u * 1024 * 1024;

}  // namespace

std::shared_ptr<X11AppIcons> X11AppIcons::open(const std::string& displayName) {
    const auto opened = xcb::openScreen(displayName);
    if (!opened) return nullptr;
    // The new object takes over the connection, and its destructor closes it.
    return std::shared_ptr<X11AppIcons>(new X11AppIcons(opened->connection, opened->screen->root));
}

X11AppIcons::X11AppIcons(xcb_connection_t* connection, xcb_window_t root) : connection_(connection), root_(root) {}

X11AppIcons::~X11AppIcons() { xcb_disconnect(connection_); }

xcb_atom_t X11AppIcons::atom(const char* name) {
    // Interning costs a round trip to the server, so atoms are kept by name.
    if (auto found = atoms_.find(name); found != atoms_.end()) return found->second;
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name), DiscardError()));
    const xcb_atom_t value = reply ? reply->atom : XCB_NONE;
    atoms_[name] = value;
    return value;
}

std::vector<uint32_t> X11AppIcons::cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                             uint32_t limit) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, type, 0, limit), DiscardError()));
    // Format 32 is required before the bytes are read as 32-bit values. A property of another type
    // comes back without value bytes and yields an empty list.
    if (!reply || reply->format != 32 || reply->type == XCB_NONE) return {};
    const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    return std::vector<uint32_t>(values, values + count);
}

std::optional<IconImage> X11AppIcons::applicationIcon(const RunningApplication& application) {
    std::lock_guard guard(lock_);
    if (xcb_connection_has_error(connection_)) return std::nullopt;
    std::optional<IconImage> best;
    const auto clients = cardinals(root_, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 65536);
    for (const xcb_window_t client : clients) {
        const auto pid = cardinals(client, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 1);
        if (pid.empty() || static_cast<int32_t>(pid[0]) != application.pid) continue;
        const auto property = cardinals(client, atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL, iconPropertyLimit);
        auto icon = NetWMIcon::largest(property);
        // The areas are compared in 64 bits so that large sides cannot overflow; on a tie the
        // earlier window's icon stays.
        if (icon && (!best || int64_t(icon->width) * icon->height > int64_t(best->width) * best->height)) {
            best = std::move(icon);
        }
    }
    return best;
}

std::optional<IconImage> X11AppIcons::fileIcon(const std::string&) { return std::nullopt; }

}  // namespace tavelo::platform
