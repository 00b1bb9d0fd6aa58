/*
 * Starts openbox as a child process on the given X display and holds the constructor until a probe
 * window shows that windows are managed. The child's home and XDG folders lie in a temporary
 * folder, which keeps the user's own settings out. The callback that bounds the wait also notices
 * when openbox has exited, and then clears the PID the destructor would signal.
 */
#include "support/PrivateOpenbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "support/ChildProcess.h"
#include "support/TestEnvironment.h"

namespace tavelo::test {

namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The 0 is `only_if_exists`: a name the server doesn't know yet is made an atom, so XCB_NONE means
// the request failed.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    Reply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
        &std::free);
    return atom ? atom->atom : XCB_NONE;
}

// An unset property still gets a reply, with type XCB_NONE; a null reply means the request itself
// failed.
bool hasProperty(xcb_connection_t* c, xcb_window_t window, const char* name) {
    Reply<xcb_get_property_reply_t> property(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, internAtom(c, name), XCB_ATOM_ANY, 0, 4), nullptr),
        &std::free);
    return property && property->type != XCB_NONE && xcb_get_property_value_length(property.get()) > 0;
}

bool listsClient(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
    Reply<xcb_get_property_reply_t> property(
        xcb_get_property_reply(
            c, xcb_get_property(c, 0, root, internAtom(c, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 1024), nullptr),
        &std::free);
    if (!property || property->format != 32) return false;
    const auto* windows = static_cast<const uint32_t*>(xcb_get_property_value(property.get()));
    // The length is in bytes and a window id takes four: 12 bytes are 3 windows.
    const int count = xcb_get_property_value_length(property.get()) / 4;
    return std::find(windows, windows + count, window) != windows + count;
}

// Whether the window manager has announced itself and manages windows: a probe
// window, mapped again while it waits, gets framed. Map requests that reach
// openbox while it is still starting up are dropped, so the announcement alone
// is not enough.
bool managesWindows(xcb_connection_t* c, const std::function<bool()>& keepWaiting) {
    // A failed connect gives a connection in error state, not null; its setup must not be read.
    if (xcb_connection_has_error(c)) return false;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t probe = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    bool managed = false;
    auto nextMap = std::chrono::steady_clock::now();
    while (!managed && keepWaiting()) {
        if (hasProperty(c, screen->root, "_NET_SUPPORTING_WM_CHECK") && std::chrono::steady_clock::now() >= nextMap) {
            xcb_map_window(c, probe);
            xcb_flush(c);
            nextMap = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        }
        managed = hasProperty(c, probe, "_NET_FRAME_EXTENTS");
        if (!managed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    xcb_destroy_window(c, probe);
    xcb_flush(c);
    // Openbox handles the destroy in its own time. Waiting for the probe to leave the client list
    // keeps it out of what a test sees first. Running out of time here leaves the result true.
    while (managed && keepWaiting() && listsClient(c, screen->root, probe)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return managed;
}

}  // namespace

PrivateOpenbox::PrivateOpenbox(const std::string& display) {
    // Without a display nothing is started and `ready_` stays false.
    if (display.empty()) return;
    const std::string home = dir_.path().string();
    const std::string logPath = home + "/openbox.log";
    pid_ = fork();
    if (pid_ == 0) {
        prepareChild(logPath);
        setenv("DISPLAY", display.c_str(), 1);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
        // Reached only when exec failed; `_exit` skips the exit handlers and static destructors
        // copied from the test process.
        _exit(127);
    }
    if (pid_ < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + patienceDuration;
    // The probe's connection stays open: a client connecting after it closed
    // could get its window ids again while openbox still remembers the probe.
    probeConnection_ = xcb_connect(display.c_str(), nullptr);
    ready_ = managesWindows(probeConnection_, [&] {
        // waitpid gives 0 while openbox runs and its PID once it has exited. That call also reaps
        // it, so the PID may be reused and must not be signalled later.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return std::chrono::steady_clock::now() < deadline;
    });
}

PrivateOpenbox::~PrivateOpenbox() {
    if (probeConnection_) xcb_disconnect(probeConnection_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

}  // namespace tavelo::test
