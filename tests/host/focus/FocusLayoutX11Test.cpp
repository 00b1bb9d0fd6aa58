// Window layout runs on a real X11 desktop: a private Xvfb (640 x 480)
// managed by Debian's openbox, one client window of this process, the layout
// acting through the EWMH back-end and the pointer through XTEST.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "FakeFocusLayoutVideo.h"
#include "base/runtime/ThreadScheduler.h"
#include "host/focus/FocusLayoutEngine.h"
#include "host/input/PointerInjector.h"
#include "platform/linux/X11Desktop.h"
#include "platform/linux/XTestEventPoster.h"
#include "support/PrivateOpenbox.h"
#include "support/PrivateXvfb.h"
#include "support/RecordingDiagnosticSink.h"
#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

// Polls every 20 ms until the condition holds or the patience runs out. The last call after the
// loop counts a condition that came true during the final sleep. Time comes from the steady clock,
// so a change of the system's time cannot shorten or stretch the wait.
bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + test::patienceDuration;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// A client window at 20,20 (200 x 120) of this process, with WM_CLASS
// "focusapp" and optionally a minimum size in WM_NORMAL_HINTS.
class ClientWindow {
public:
    ClientWindow(const std::string& display, uint32_t minimumWidth, uint32_t minimumHeight)
        : c_(xcb_connect(display.c_str(), nullptr)) {
        // xcb_connect returns an object even when it fails, so the destructor can disconnect it
        // regardless. The window is left as XCB_NONE then, and callers check ok() before using
        // id().
        if (xcb_connection_has_error(c_)) return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        root_ = screen->root;
        w_ = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w_, root_, 20, 20, 200, 120, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, 0, nullptr);
        const auto pid = static_cast<uint32_t>(::getpid());
        // The test addresses its window by process number, so the window has to carry this
        // process's own.
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w_, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        // WM_CLASS holds two strings, instance and class, each ended by a null byte. Building them
        // in a std::string keeps the embedded nulls in size(): 8 + 1 + 8 + 1 = 18 bytes.
        const std::string wmClass = std::string("focusapp") + '\0' + "FocusApp" + '\0';
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            static_cast<uint32_t>(wmClass.size()), wmClass.data());
        // A minimum width of 0 leaves the hints out altogether, whatever the height says.
        if (minimumWidth) {
            // The size hints are 18 words of 32 bits: word 0 holds the flags, and words 5 and 6
            // the minimum width and height. Words without their flag set are ignored.
            uint32_t hints[18] = {};
            hints[0] = 1u << 4;  // PMinSize
            hints[5] = minimumWidth;
            hints[6] = minimumHeight;
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w_, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32,
                                18, hints);
        }
        // The properties are set before mapping, so the window manager finds them when it takes
        // the window over.
        xcb_map_window(c_, w_);
        // xcb buffers requests; without the flush the window might not appear until some later
        // call needs a reply.
        xcb_flush(c_);
    }
    ~ClientWindow() { xcb_disconnect(c_); }
    // A copy would disconnect the same connection a second time.
    ClientWindow(const ClientWindow&) = delete;
    ClientWindow& operator=(const ClientWindow&) = delete;

    bool ok() const { return !xcb_connection_has_error(c_); }
    xcb_window_t id() const { return w_; }
    // The window manager has put its frame (and title bar) around the window.
    bool framed() {
        // xcb hands replies over as malloc memory, so free is the matching deleter here and in the
        // other queries.
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(c_, xcb_get_property(c_, 0, w_, atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 0, 4),
                                   nullptr),
            &std::free);
        // The property is four 32-bit numbers, left, right, top and bottom, thus 16 bytes. Before
        // the window manager sets it the length is 0, and the window counts as not framed.
        if (!reply || xcb_get_property_value_length(reply.get()) < 16) return false;
        return static_cast<const uint32_t*>(xcb_get_property_value(reply.get()))[2] > 0;  // top
    }
    // Asks the server over the client's own connection and gives root window coordinates,
    // independent of the injector and the desktop under test.
    std::optional<platform::ScreenPoint> pointer() {
        std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> reply(
            xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr), &std::free);
        if (!reply) return std::nullopt;
        return platform::ScreenPoint{double(reply->root_x), double(reply->root_y)};
    }

private:
    // The second argument of xcb_intern_atom, 0, creates the atom if it does not exist yet. Each
    // call waits for a round trip to the server.
    xcb_atom_t atom(const char* name) {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
            &std::free);
        return reply ? reply->atom : XCB_NONE;
    }
    xcb_connection_t* c_;
    xcb_window_t root_ = XCB_NONE;
    xcb_window_t w_ = XCB_NONE;
};

// Runs one complete layout in real time and reads the result back from the X server. The first
// window accepts the requested 400 x 300; the second has a minimum width of 480, so the
// aspect-matched fallback has to take over.
TEST(FocusLayoutX11, ARunFitsARealWindowOrItsConstrainedSizeAndCentresThePointer) {
    struct Case {
        std::string name;
        uint32_t minimumWidth, minimumHeight;
        bool constrained;
    };
    for (const Case& c : {Case{"cooperative", 0, 0, false}, Case{"wider minimum", 480, 100, true}}) {
        SCOPED_TRACE(c.name);
        // Each case gets its own server and window manager. They are declared before the client,
        // so at the end of the case the client disconnects first and the server goes last.
        test::PrivateXvfb xvfb;
        ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
        test::PrivateOpenbox wm(xvfb.display());
        ASSERT_TRUE(wm.ready()) << "openbox did not announce itself";
        ClientWindow client(xvfb.display(), c.minimumWidth, c.minimumHeight);
        ASSERT_TRUE(client.ok());
        const auto desktop = platform::X11Desktop::open(xvfb.display());
        const auto poster = platform::XTestEventPoster::open(xvfb.display());
        ASSERT_TRUE(desktop && poster);
        const int32_t pid = static_cast<int32_t>(::getpid());
        const platform::AXElement window{pid, client.id()};
        // Until the window manager and server have caught up with the new window its attributes
        // may be unreadable, and the steps below rest on them.
        ASSERT_TRUE(waitFor([&] { return desktop->sizeAttribute(window, "AXSize").has_value(); }));
        // The window manager lists the window a moment after it maps.
        ASSERT_TRUE(waitFor([&] { return desktop->activate(pid); }));
        ASSERT_TRUE(waitFor([&] {
            const auto front = desktop->frontmostApplication();
            return front && front->pid == pid;
        }));
        // Can be dereferenced because the wait above ended with this process in front.
        const auto app = *desktop->frontmostApplication();

        // This scheduler works in real time on its own threads, so the rest of the test has to
        // wait for results instead of advancing a clock.
        auto scheduler = ThreadScheduler::create(2);
        auto main = scheduler->mainQueue();
        auto log = std::make_shared<test::RecordingDiagnosticSink>();
        auto video = std::make_shared<test::FakeFocusLayoutVideo>(main, FocusRect{0, 0, 640, 480});
        const uint32_t displayID = desktop->mainDisplayID();
        auto pointer = PointerInjector::create(poster, main, scheduler->clock(), displayID, {0, 0, 640, 480});
        // Once the run is queued the state is touched on the main queue alone, hence the
        // main->sync around the accesses below.
        WindowFocusState state;
        state.windowFocusMode.enabled = true;
        state.windowFocusMode.targetWidth = 400;
        state.windowFocusMode.targetHeight = 300;
        // One desktop object fills the five platform roles. The lambdas refer to locals of this
        // case, which therefore have to outlast the run.
        FocusLayoutEngine engine(
            state, FocusLayoutPorts{FocusPlatform{desktop, desktop, desktop, desktop, desktop}, poster,
                                    [&](FocusPoint p) { pointer->move({p.x, p.y}); }, [displayID] { return displayID; }, video,
                                    log, scheduler},
            FocusLayoutRunServices{[&](const platform::RunningApplication& a) {
                                       const auto front = desktop->frontmostApplication();
                                       return front && front->pid == a.pid;
                                   },
                                   [] {}, [] { return true; }});

        // Generation 0 is that of the fresh state; a different number would mark the run as stale.
        main->sync([&] { engine.runs().scheduleFocusedWindowLayout(app, 0.05, 10, 0, std::nullopt, true, 16); });
        const auto finished = [&] {
            bool done = false;
            // Reading the id on the main queue keeps the poll from racing with a step of the run
            // that changes it.
            main->sync([&] { done = !state.activeWindowFocusLayoutRequestID; });
            return done;
        };
        EXPECT_TRUE(waitFor(finished));
        // The application's name here is the instance part of WM_CLASS, "focusapp", not the class
        // part "FocusApp".
        EXPECT_TRUE(log->contains("viewport committed app=focusapp policy=preserve-entire-window requested=400x300"));
        // Checked in both directions: the fallback must appear for the constrained window and must
        // stay away for the cooperative one.
        EXPECT_EQ(log->contains("constraint fallback requested policy=aspect-matched"), c.constrained);

        const auto position = desktop->pointAttribute(window, "AXPosition");
        const auto size = desktop->sizeAttribute(window, "AXSize");
        ASSERT_TRUE(position && size);
        EXPECT_EQ(*position, (platform::DesktopPoint{0, 0}));
        FocusSize expected{400, 300};
        if (c.constrained) {
            // The frame keeps the client's minimum width plus the frame; the
            // height follows the deck's aspect.
            EXPECT_GT(size->width, 480);
            // The requested 400 x 300 gives the factor 300 / 400 = 0.75. A frame 482 wide, for
            // example, would have to be 361.5 high.
            expected = {size->width, size->width * 0.75};
        }
        // Two pixels of tolerance leave room for rounding to whole pixels.
        EXPECT_NEAR(size->width, expected.width, 2);
        EXPECT_NEAR(size->height, expected.height, 2);
        // The injector moves the pointer on its own X connection, and the
        // server takes that connection's requests in its own time: this
        // connection waits until it sees the pointer there.
        std::optional<platform::ScreenPoint> at;
        EXPECT_TRUE(waitFor([&] {
            at = client.pointer();
            // The frame begins at 0,0, so its centre is half its size: 200,150 for a frame of 400
            // x 300.
            return at && std::abs(at->x - size->width / 2) <= 1 && std::abs(at->y - size->height / 2) <= 1;
        })) << "the pointer is at " << (at ? std::to_string(at->x) + "," + std::to_string(at->y) : "no known place")
            << ", not at the centre of " << size->width << " x " << size->height;
        // Lets go of the scheduler before the remaining locals are destroyed. Declared ahead of
        // the state, injector and engine, it would otherwise be released after them.
        scheduler.reset();
    }
}

}  // namespace
}  // namespace tavelo

namespace tavelo {
namespace {

// Exercises the zoom step alone, without an engine or a run: the double click goes through XTEST
// to the real title bar, and openbox's reaction is read back. The pointer must end where it was
// before.
TEST(FocusLayoutX11, TheTitleBarDoubleClickThroughXTestZoomsTheWindowAndPutsThePointerBack) {
    test::PrivateXvfb xvfb;
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    test::PrivateOpenbox wm(xvfb.display());
    ASSERT_TRUE(wm.ready()) << "openbox did not announce itself";
    ClientWindow client(xvfb.display(), 0, 0);
    ASSERT_TRUE(client.ok());
    const auto desktop = platform::X11Desktop::open(xvfb.display());
    const auto poster = platform::XTestEventPoster::open(xvfb.display());
    ASSERT_TRUE(desktop && poster);
    const platform::AXElement window{static_cast<int32_t>(::getpid()), client.id()};
    ASSERT_TRUE(waitFor([&] { return desktop->sizeAttribute(window, "AXSize").has_value(); }));
    // Openbox sets the frame's extents before it places the frame and maps
    // it, and on a busy machine well before: clicks posted meanwhile go to
    // the root window. The double click waits until the frame is on screen
    // where the window's frame reads.
    const auto frameOnScreen = [&] {
        if (!client.framed()) return false;
        const auto position = desktop->pointAttribute(window, "AXPosition");
        const auto size = desktop->sizeAttribute(window, "AXSize");
        const auto list = desktop->windowList();
        if (!position || !size || !list) return false;
        for (const auto& entry : *list) {
            // The window list gives the client window's own id as its number, so the entry is
            // found by that and not by the frame's id.
            if (entry.number != static_cast<int64_t>(client.id())) continue;
            // An entry that does not say whether it is on screen counts as not on screen, so the
            // wait goes on.
            return entry.isOnScreen.value_or(false) &&
                   entry.bounds == platform::DesktopRect{position->x, position->y, size->width, size->height};
        }
        return false;
    };
    ASSERT_TRUE(waitFor(frameOnScreen));
    // The pointer is parked far from the window, which was created at 20,20 with 200 x 120. Its
    // return can then be told from a pointer left on the title bar.
    poster->warpCursor({600, 400});
    // The warp goes over the poster's connection, so the client's connection may see it a little
    // later.
    ASSERT_TRUE(waitFor([&] { return client.pointer() == platform::ScreenPoint{600, 400}; }));

    auto scheduler = ThreadScheduler::create(2);
    WindowFocusState state;
    const uint32_t displayID = desktop->mainDisplayID();
    FocusLayoutContext context(state, desktop, desktop, [displayID] { return displayID; },
                               std::make_shared<test::FakeFocusLayoutVideo>(scheduler->mainQueue(), FocusRect{0, 0, 640, 480}),
                               nullptr, scheduler->clock());
    ConstrainedWindowFallback fallback(context);
    SystemWindowZoom zoom(context, fallback, poster);
    // Read after the frame is on screen, because the double click is aimed from these numbers.
    const auto position = desktop->pointAttribute(window, "AXPosition");
    const auto size = desktop->sizeAttribute(window, "AXSize");
    ASSERT_TRUE(position && size);
    // An unreadable state counts as zoomed here and as not zoomed in the wait below, so a failed
    // read cannot pass for a successful zoom.
    ASSERT_FALSE(desktop->boolAttribute(window, "AXZoomed").value_or(true));
    EXPECT_TRUE(zoom.performTitlebarDoubleClick({position->x, position->y, size->width, size->height}));
    EXPECT_TRUE(waitFor([&] { return desktop->boolAttribute(window, "AXZoomed").value_or(false); }));
    // Waits once more, since the window may zoom before the warp back has reached the server.
    EXPECT_TRUE(waitFor([&] { return client.pointer() == platform::ScreenPoint{600, 400}; }));
    // As in the test above, the scheduler is released ahead of the objects built on it.
    scheduler.reset();
}

}  // namespace
}  // namespace tavelo
