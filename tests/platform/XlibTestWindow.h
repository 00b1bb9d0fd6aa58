#pragma once

// A top-level window of the test on its own Xlib connection to a private X
// server, mapped before the constructor returns, that reads its events with a
// deadline. Include it after every other header: Xlib's macros (None, Bool,
// Status...) clash with names in them.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "support/PrivateXvfb.h"
#include "support/TestEnvironment.h"

#include <X11/Xlib.h>

namespace tavelo::test {

class XlibTestWindow {
public:
    using Clock = std::chrono::steady_clock;

    // `eventMask` is what the window selects besides StructureNotifyMask.
    XlibTestWindow(const std::string& display, int x, int y, unsigned width, unsigned height, long eventMask) {
        display_ = XOpenDisplay(display.c_str());
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y, width, height, 0, 0, 0);
        XSelectInput(display_, window_, eventMask | StructureNotifyMask);
        XMapWindow(display_, window_);
        XFlush(display_);
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(patience));
        while (!mapped_) {
            auto event = nextEvent(deadline);
            if (!event) break;
            if (event->type == MapNotify) mapped_ = true;
        }
        XSync(display_, False);
    }
    ~XlibTestWindow() {
        if (display_) XCloseDisplay(display_);
    }
    XlibTestWindow(const XlibTestWindow&) = delete;
    XlibTestWindow& operator=(const XlibTestWindow&) = delete;

    bool ready() const { return mapped_; }
    Display* display() const { return display_; }
    Window window() const { return window_; }

    // The next event that comes before `deadline`, or nothing.
    std::optional<XEvent> nextEvent(Clock::time_point deadline) {
        while (XPending(display_) == 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{ConnectionNumber(display_), POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
        }
        XEvent event;
        XNextEvent(display_, &event);
        return event;
    }

private:
    Display* display_ = nullptr;
    Window window_ = 0;
    bool mapped_ = false;
};

// A test suite that shares one private Xvfb; each test gets a fresh `Window`
// (an XlibTestWindow) mapped on it.
template <class Window>
class XvfbWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new PrivateXvfb(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        ASSERT_FALSE(server->display().empty()) << "Xvfb did not start";
        window = std::make_unique<Window>(server->display());
        ASSERT_TRUE(window->ready());
    }

    static inline PrivateXvfb* server = nullptr;
    std::unique_ptr<Window> window;
};

}  // namespace tavelo::test
