/*
 * Puts up a focused X window over xcb and turns the key presses it gets into UTF-8 text, looking
 * each up in a copy of the core keyboard map. The constructor makes the window, fetches the map
 * and takes the focus before it starts the reader thread, which then handles the events and
 * fetches the map again when it changes. Text and button states pass to other threads under lock_.
 * The destructor wakes the reader through a pipe and joins it before it closes the connection.
 */
#include "support/XTypingClient.h"

#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>
// The XKB header names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/text/UnicodeText.h"
#include "support/TestEnvironment.h"

namespace tavelo::test {

XTypingClient::XTypingClient(const std::string& display, Reading reading)
    : XTypingClient(display, reading, Placement{}) {}

XTypingClient::XTypingClient(const std::string& display, Reading reading, Placement placement) : reading_(reading) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    // A failed connection or pipe ends the constructor here: ready_ stays false and no reader
    // starts.
    if (xcb_connection_has_error(connection_) || ::pipe(wake_) != 0) return;
    // As Xlib does: the server then puts the keyboard group in the events'
    // state, and tells of map changes through XKB's events.
    if (reading_ == Reading::groups) {
        std::free(xcb_xkb_use_extension_reply(connection_, xcb_xkb_use_extension(connection_, 1, 0), nullptr));
    }
    if (const auto* xkb = xcb_get_extension_data(connection_, &xcb_xkb_id);
        reading_ == Reading::groups && xkb && xkb->present) {
        xkbFirstEvent_ = xkb->first_event;
        constexpr uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
        xcb_xkb_select_events(connection_, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, 0xFF, 0xFF, nullptr);
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    // xcb takes the values in the order of their mask bits: the back pixel, then the event mask.
    const uint32_t values[] = {screen->white_pixel,
                               XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, placement.x, placement.y,
                      placement.width, placement.height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                      values);
    const char title[] = "tavelo typing client";
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        sizeof title - 1, title);
    // The place is the user's choice (USPosition, USSize): the window manager keeps it.
    const uint32_t hints[18] = {1u | 2u, static_cast<uint32_t>(placement.x), static_cast<uint32_t>(placement.y),
                                placement.width, placement.height};
    // Flags 3, x, y, width and height fill the first five of the 18 units, the rest are zero; an x
    // of -5 travels as 0xFFFFFFFB.
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS,
                        32, 18, hints);
    xcb_map_window(connection_, window_);
    // Loaded while no reader runs yet, since keysyms_ has no lock; without a map keyPressed()
    // drops each press.
    loadMapping();
    // The window manager may hand the focus elsewhere while it maps the window.
    ready_ = focus();
    reader_ = std::thread([this] { read(); });
}

// Setting the focus brings no reply, so each try reads it back and compares. A try refused because
// the window is not viewable yet leaves an error in the event queue, which read() passes over.
bool XTypingClient::focus() {
    return eventually([&] {
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&std::free)> focused(
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr), &std::free);
        return focused && focused->focus == window_;
    });
}

std::vector<uint16_t> XTypingClient::buttonStates() const {
    std::lock_guard guard(lock_);
    return buttonStates_;
}

XTypingClient::~XTypingClient() {
    // Set before the byte is written, so that the reader, woken from a poll without timeout, finds
    // it and leaves.
    stopping_ = true;
    if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
    if (reader_.joinable()) reader_.join();
    for (int fd : wake_) {
        if (fd >= 0) ::close(fd);
    }
    xcb_disconnect(connection_);
}

void XTypingClient::loadMapping() {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const auto count = static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> reply(
        xcb_get_keyboard_mapping_reply(connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, count),
                                       nullptr),
        &std::free);
    // Without a reply the former map stays in use.
    if (!reply) return;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
    minKeycode_ = setup->min_keycode;
    perKeycode_ = reply->keysyms_per_keycode;
    // One flat table: a row of perKeycode_ columns for each keycode from minKeycode_ up.
    keysyms_.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
}

void XTypingClient::read() {
    const int fd = xcb_get_file_descriptor(connection_);
    while (!stopping_ && !xcb_connection_has_error(connection_)) {
        // The queue is emptied before poll: fetching a reply, as loadMapping() does, can move
        // events off the socket into it, where poll would not see them.
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            // The top bit marks an event another client sent: 0x82 counts as 2, a key press.
            const uint8_t type = event->response_type & 0x7F;
            // XKB's events share one number, the second byte tells the kind. Errors come with type
            // 0, so an unset xkbFirstEvent_ must not match.
            const bool xkbMapChange = xkbFirstEvent_ != 0 && type == xkbFirstEvent_ &&
                                      (reinterpret_cast<const uint8_t*>(event)[1] == XCB_XKB_MAP_NOTIFY ||
                                       reinterpret_cast<const uint8_t*>(event)[1] == XCB_XKB_NEW_KEYBOARD_NOTIFY);
            if (xkbMapChange || (type == XCB_MAPPING_NOTIFY &&
                                 reinterpret_cast<xcb_mapping_notify_event_t*>(event)->request == XCB_MAPPING_KEYBOARD)) {
                // Events that come while the map is fetched wait in the
                // connection's queue and are handled after it.
                loadMapping();
            } else if (type == XCB_KEY_PRESS) {
                keyPressed(*reinterpret_cast<xcb_key_press_event_t*>(event));
            } else if (type == XCB_BUTTON_PRESS) {
                const auto* press = reinterpret_cast<xcb_button_press_event_t*>(event);
                {
                    std::lock_guard guard(lock_);
                    buttonStates_.push_back(press->state);
                }
                // The press's own time lets the server ignore the request if the focus has changed
                // since; the flush sends it before the loop sleeps in poll.
                xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, press->time);
                xcb_flush(connection_);
            }
            std::free(event);
        }
        pollfd fds[] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        ::poll(fds, 2, -1);
    }
}

void XTypingClient::keyPressed(const xcb_key_press_event_t& event) {
    if (perKeycode_ == 0 || event.detail < minKeycode_) return;
    // With minimum keycode 8 and 7 columns, keycode 38 starts at (38 - 8) * 7 = 210.
    const size_t row = static_cast<size_t>(event.detail - minKeycode_) * perKeycode_;
    if (row + perKeycode_ > keysyms_.size()) return;
    // The core map shows a key's groups as pairs of columns; a group or level
    // without keysyms of its own falls back to the first.
    const size_t group = reading_ == Reading::groups ? (event.state >> 13) & 3 : 0;
    // With 7 columns group 1 reads columns 2 and 3, while group 3 would need column 7 and so falls
    // back to 0.
    const size_t first = 2 * group + 1 < perKeycode_ && keysyms_[row + 2 * group] != 0 ? 2 * group : 0;
    uint32_t keysym = keysyms_[row + first];
    if ((event.state & XCB_MOD_MASK_SHIFT) != 0 && keysyms_[row + first + 1] != 0) keysym = keysyms_[row + first + 1];
    char32_t c = 0;
    // Other keysyms from 0xFE00 to 0xFFFF (cursor, function, keypad keys) give no text, even the
    // keypad digits xkbcommon could turn into characters.
    if (keysym == XK_Return) {
        c = U'\n';
    } else if (keysym == XK_Tab) {
        c = U'\t';
    } else if (keysym < 0xFE00 || keysym > 0xFFFF) {
        c = xkb_keysym_to_utf32(keysym);
    }
    if (c == 0 || (c < 0x20 && c != U'\n' && c != U'\t') || c == 0x7F) return;
    std::lock_guard guard(lock_);
    text_ += encodeUtf8(std::u32string(1, c));
}

std::string XTypingClient::text() const {
    std::lock_guard guard(lock_);
    return text_;
}

std::string XTypingClient::waitForText(const std::string& expected) const {
    std::string last;
    // The text returned is the one last compared, not a later reading.
    eventually([&] {
        last = text();
        return last == expected;
    });
    return last;
}

void XTypingClient::clear() {
    std::lock_guard guard(lock_);
    text_.clear();
}

}  // namespace tavelo::test
