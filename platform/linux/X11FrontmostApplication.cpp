/*
 * Asks an X server which application is in front and answers with the class part of WM_CLASS. The
 * constructor looks up the root window and the property's atom once; identifier() then makes two
 * round trips, from root to active window and from window to class. Root and atom stay zero when
 * their lookup fails, and identifier() then answers nothing. The mutex lets one query at a time
 * use the connection.
 */
#include "platform/linux/X11FrontmostApplication.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tavelo::platform {

namespace {

template <typename T>
struct FreeReply {
    // xcb allocates replies with malloc and leaves them to the caller, so free() must release
    // them, not delete.
    void operator()(T* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

}  // namespace

void X11FrontmostApplication::ConnectionCloser::operator()(xcb_connection_t* connection) const {
    xcb_disconnect(connection);
}

std::shared_ptr<X11FrontmostApplication> X11FrontmostApplication::open(const std::string& displayName) {
    std::unique_ptr<xcb_connection_t, ConnectionCloser> connection(
        xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr));
    // xcb_connect returns an object even when it fails, so the error has to be asked for; the
    // owner already holds it and disconnects on this return.
    if (!connection || xcb_connection_has_error(connection.get())) return nullptr;
    return std::shared_ptr<X11FrontmostApplication>(new X11FrontmostApplication(std::move(connection)));
}

X11FrontmostApplication::X11FrontmostApplication(std::unique_ptr<xcb_connection_t, ConnectionCloser> connection)
    : connection_(std::move(connection)) {
    auto* c = connection_.get();
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    if (screens.rem > 0) root_ = screens.data->root;
    static constexpr char name[] = "_NET_ACTIVE_WINDOW";
    // The zero lets the server create a missing atom, so a window manager started later uses the
    // same one.
    Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr));
    if (atom) activeAtom_ = atom->atom;
}

std::optional<std::string> X11FrontmostApplication::identifier() {
    std::lock_guard guard(lock_);
    auto* c = connection_.get();
    if (xcb_connection_has_error(c) || root_ == 0 || activeAtom_ == 0) return std::nullopt;
    Reply<xcb_get_property_reply_t> active(
        xcb_get_property_reply(c, xcb_get_property(c, 0, root_, activeAtom_, XCB_ATOM_WINDOW, 0, 1), nullptr));
    // A missing property, or one of another type, comes with no value bytes.
    if (!active || xcb_get_property_value_length(active.get()) < 4) return std::nullopt;
    xcb_window_t window = 0;
    std::memcpy(&window, xcb_get_property_value(active.get()), sizeof window);
    if (window == XCB_NONE) return std::nullopt;
    Reply<xcb_get_property_reply_t> wmClass(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
    if (!wmClass) return std::nullopt;
    const int length = xcb_get_property_value_length(wmClass.get());
    const char* value = static_cast<const char*>(xcb_get_property_value(wmClass.get()));
    // "instance\0class\0": the class names the application.
    const std::string both(value, static_cast<size_t>(std::max(length, 0)));
    const size_t split = both.find('\0');
    if (split == std::string::npos) return std::nullopt;
    // "xterm\0XTerm\0" gives "XTerm"; a missing final zero is accepted.
    std::string className = both.substr(split + 1);
    if (const size_t end = className.find('\0'); end != std::string::npos) className.resize(end);
    if (className.empty()) return std::nullopt;
    return className;
}

}  // namespace tavelo::platform
