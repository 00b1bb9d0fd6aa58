/*
 * Records typed text through Xlib as a client that looks up key presses ahead of its own map
 * refreshes. The reader thread first empties Xlib's queue, resolving each press at once, then goes
 * through that batch in order, refreshing the map or appending text. A test can stop it there:
 * holdAtNextMapChange() before the change is made, waitUntilHeld(), then letGo(). lock_ guards the
 * text and the hold flags, and changed_ signals both the start and the end of a hold.
 */
#include "support/XlibTypingClient.h"

#include <poll.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <variant>
#include <vector>

#include "base/text/UnicodeText.h"
#include "support/TestEnvironment.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace tavelo::test {

XlibTypingClient::XlibTypingClient(const std::string& display) {
    display_ = XOpenDisplay(display.c_str());
    if (!display_ || ::pipe(wake_) != 0) return;
    Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 640, 360, 0, 0, WhitePixel(display_, DefaultScreen(display_)));
    XStoreName(display_, window_, "tavelo xlib typing client");
    XSelectInput(display_, window_, KeyPressMask | FocusChangeMask);
    XMapWindow(display_, window_);
    XSync(display_, False);
    // The window manager may hand the focus elsewhere while it maps the window.
    ready_ = eventually([&] {
        // Focus on a window that is not viewable yet is an error.
        XWindowAttributes attributes;
        // Xlib's default error handler ends the process, so the window's state is checked before
        // each try.
        if (!XGetWindowAttributes(display_, window_, &attributes) || attributes.map_state != IsViewable) return false;
        XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        return focus == window_;
    });
    // Started last: the reader uses display_ from here until the destructor has joined it.
    reader_ = std::thread([this] { read(); });
}

XlibTypingClient::~XlibTypingClient() {
    // Set before letGo(): a reader that comes to a hold afterwards sees it and passes through.
    stopping_ = true;
    letGo();
    if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
    if (reader_.joinable()) reader_.join();
    for (int fd : wake_) {
        if (fd >= 0) ::close(fd);
    }
    if (display_) XCloseDisplay(display_);
}

void XlibTypingClient::read() {
    const int fd = ConnectionNumber(display_);
    // What was taken from Xlib's queue: a press's text, resolved when taken, or a map change.
    std::vector<std::variant<std::u32string, XMappingEvent>> taken;
    while (!stopping_) {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == MappingNotify) {
                taken.emplace_back(event.xmapping);
            } else if (event.type == KeyPress) {
                KeySym keysym = NoSymbol;
                unsigned int consumed = 0;
                // Looked up before this batch's map changes reach XRefreshKeyboardMapping, even
                // one queued ahead of this press.
                XkbLookupKeySym(display_, static_cast<KeyCode>(event.xkey.keycode), event.xkey.state, &consumed,
                                &keysym);
                std::u32string c;
                if (keysym == XK_Return) {
                    c = U"\n";
                } else if (keysym == XK_Tab) {
                    c = U"\t";
                } else if (keysym != NoSymbol && (keysym < 0xFE00 || keysym > 0xFFFF)) {
                    const char32_t scalar = xkb_keysym_to_utf32(static_cast<uint32_t>(keysym));
                    // A keysym without a character gives 0 and is dropped along with the control
                    // characters.
                    if (scalar >= 0x20 && scalar != 0x7F) c = std::u32string(1, scalar);
                }
                if (!c.empty()) taken.emplace_back(std::move(c));
            }
        }
        for (size_t i = 0; i < taken.size(); ++i) {
            auto& item = taken[i];
            if (auto* mapping = std::get_if<XMappingEvent>(&item)) {
                // The server tells of one change once per keyboard device:
                // the last of those is where a busy client holds.
                const bool last = i + 1 == taken.size() || !std::holds_alternative<XMappingEvent>(taken[i + 1]);
                std::unique_lock guard(lock_);
                // With two map changes and then an "a" taken, the first change is refreshed at
                // once; the hold comes at the second, before its refresh and before the "a" joins
                // the text.
                if (holdNext_ && last) {
                    holdNext_ = false;
                    held_ = true;
                    changed_.notify_all();
                    // Waiting frees lock_, so text() and letGo() still work during the hold.
                    changed_.wait(guard, [&] { return !held_ || stopping_; });
                }
                guard.unlock();
                XRefreshKeyboardMapping(mapping);
            } else {
                std::lock_guard guard(lock_);
                text_ += encodeUtf8(std::get<std::u32string>(item));
            }
        }
        taken.clear();
        // Events that reached Xlib's queue during this pass would not wake poll, which watches
        // only the socket and the pipe.
        if (XPending(display_) > 0) continue;
        pollfd fds[] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        ::poll(fds, 2, -1);
    }
}

std::string XlibTypingClient::text() const {
    std::lock_guard guard(lock_);
    return text_;
}

std::string XlibTypingClient::waitForText(const std::string& expected) const {
    std::string last;
    eventually([&] {
        last = text();
        return last == expected;
    });
    return last;
}

void XlibTypingClient::clear() {
    std::lock_guard guard(lock_);
    text_.clear();
}

// Serves one change: the reader clears the flag as it holds. A change it has already passed is not
// held.
void XlibTypingClient::holdAtNextMapChange() {
    std::lock_guard guard(lock_);
    holdNext_ = true;
}

// False when no hold came within patienceDuration; a hold lasts until letGo() or the destructor.
bool XlibTypingClient::waitUntilHeld() {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, patienceDuration, [&] { return held_; });
}

void XlibTypingClient::letGo() {
    std::lock_guard guard(lock_);
    held_ = false;
    changed_.notify_all();
}

}  // namespace tavelo::test
