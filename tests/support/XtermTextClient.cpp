/*
 * Runs an xterm whose shell script records the window number and then lets cat copy raw terminal
 * input into a file. The constructor forks it, waits for the number, and sets the keyboard focus
 * on that window over a short-lived connection of its own. From then on the text is read back from
 * the file, and the process is controlled by signals to pid_.
 */
#include "support/XtermTextClient.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "support/ChildProcess.h"

namespace tavelo::test {

namespace {

constexpr const char* kXterm = "/usr/bin/xterm";

// A file that does not exist yet reads as an empty string, as before cat has started.
std::string contentOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

bool XtermTextClient::available() { return ::access(kXterm, X_OK) == 0; }

XtermTextClient::XtermTextClient(const std::string& display) {
    if (display.empty() || !available()) return;
    // The number is written to window.new and renamed only after stty succeeded, so the wait below
    // cannot read a partial number or go on before raw mode.
    const std::string windowFile = (dir_.path() / "window").string();
    const std::string textFile = (dir_.path() / "text").string();
    const std::string logPath = (dir_.path() / "xterm.log").string();
    // The window number first, then the terminal in raw mode without echo.
    const std::string script = "echo $WINDOWID > '" + windowFile + ".new' && stty raw -echo && mv '" + windowFile +
                               ".new' '" + windowFile + "' && exec cat > '" + textFile + "'";
    pid_ = fork();
    if (pid_ == 0) {
        prepareChild(logPath);
        setenv("DISPLAY", display.c_str(), 1);
        setenv("LANG", "C.UTF-8", 1);
        setenv("LC_ALL", "C.UTF-8", 1);
        execl(kXterm, kXterm, "-u8", "-geometry", "80x24+0+0", "-e", "sh", "-c", script.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid_ < 0) return;
    uint32_t window = 0;
    if (!eventually([&] {
            std::ifstream in(windowFile);
            return static_cast<bool>(in >> window) && window != 0;
        })) {
        return;
    }
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    // The window manager may hand the focus elsewhere while it maps the window.
    ready_ = !xcb_connection_has_error(c) && eventually([&] {
        // Repeated on each try, since X refuses the focus to a window that is not yet viewable.
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&std::free)> focus(
            xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr), &std::free);
        return focus && focus->focus == window;
    });
    xcb_disconnect(c);
}

XtermTextClient::~XtermTextClient() {
    if (pid_ > 0) {
        // A stopped process acts on SIGTERM only once continued; without this, waitpid would block
        // after pause().
        kill(pid_, SIGCONT);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::string XtermTextClient::text() const { return contentOf(dir_.path() / "text"); }

std::string XtermTextClient::waitForText(const std::string& expected) const {
    std::string last;
    eventually([&] {
        last = text();
        return last == expected;
    });
    return last;
}

void XtermTextClient::pause() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
}

void XtermTextClient::resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
}

}  // namespace tavelo::test
