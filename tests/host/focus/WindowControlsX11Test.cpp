// Window controls and app activation on a real X11 desktop: a private Xvfb
// (640 x 480) managed by Debian's openbox, one client window of this process
// that offers WM_DELETE_WINDOW, acted on through the EWMH/ICCCM back-end.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "FakeFocusLayoutVideo.h"
#include "base/runtime/ThreadScheduler.h"
#include "host/focus/WindowFocusServices.h"
#include "platform/linux/X11Desktop.h"
#include "support/PrivateOpenbox.h"
#include "support/PrivateXvfb.h"
#include "support/RecordingDiagnosticSink.h"
#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

// Polls every 20 ms up to a deadline on the steady clock, which changes to the system time don't
// affect. The condition is tried once more at the end, so one that came true during the last sleep
// still counts.
bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + test::patienceDuration;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// A client window of this process with WM_CLASS "controlapp" that takes part
// in WM_DELETE_WINDOW and notes the close requests it receives.
class DeletableWindow {
public:
    explicit DeletableWindow(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        // On a failed connection the window is never created and w_ stays XCB_NONE; ok() lets the
        // test find out before it uses the id.
        if (xcb_connection_has_error(c_)) return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        w_ = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w_, screen->root, 30, 30, 220, 140, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        // The test later addresses the window by this same process id.
        const auto pid = static_cast<uint32_t>(::getpid());
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w_, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        // WM_CLASS holds two strings, instance and class, each ended by a null. The nulls are
        // appended as characters so that size() counts them.
        const std::string wmClass = std::string("controlapp") + '\0' + "ControlApp" + '\0';
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            static_cast<uint32_t>(wmClass.size()), wmClass.data());
        deleteWindow_ = atom("WM_DELETE_WINDOW");
        protocols_ = atom("WM_PROTOCOLS");
        // Announces that the client takes part in the protocol. Without this entry a window
        // manager has no agreed way to ask for a close and may end the connection instead.
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w_, protocols_, XCB_ATOM_ATOM, 32, 1, &deleteWindow_);
        // Mapped last, so the properties are in place when the window manager first looks at the
        // window.
        xcb_map_window(c_, w_);
        // XCB buffers requests; without the flush the window might not appear while the test waits
        // for it.
        xcb_flush(c_);
    }
    // XCB wants the disconnect even for a connection that failed, so there is no check here. It
    // also ends the window, which belongs to the connection.
    ~DeletableWindow() { xcb_disconnect(c_); }
    DeletableWindow(const DeletableWindow&) = delete;
    DeletableWindow& operator=(const DeletableWindow&) = delete;

    bool ok() const { return !xcb_connection_has_error(c_); }
    xcb_window_t id() const { return w_; }
    // Reads the events that arrived; true once a close request came.
    bool askedToClose() {
        // Polling returns null when nothing is queued and doesn't block, so this can be called
        // repeatedly from waitFor.
        while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
            // The top bit marks events sent by another client, as close requests are; it is masked
            // off before the type is compared.
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                // Several protocols share the WM_PROTOCOLS message type, and the first data word
                // tells which one is meant.
                if (message->type == protocols_ && message->data.data32[0] == deleteWindow_) closeAsked_ = true;
            }
            std::free(event);
        }
        // Kept in a member because the events are used up by reading: later calls must still
        // answer true.
        return closeAsked_;
    }

private:
    xcb_atom_t atom(const char* name) {
        // Makes a round trip to the server. The 0 asks for the atom to be created if it doesn't
        // exist yet, and the reply is allocated by XCB and must be freed.
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
            &std::free);
        return reply ? reply->atom : XCB_NONE;
    }
    xcb_connection_t* c_;
    xcb_window_t w_ = XCB_NONE;
    xcb_atom_t deleteWindow_ = XCB_NONE;
    xcb_atom_t protocols_ = XCB_NONE;
    bool closeAsked_ = false;
};

// Runs minimise, activate and close in sequence on one window, each step starting from the state
// the last one left. Effects pass through the X server and the window manager, so they are waited
// for and not checked at once.
TEST(WindowControlsX11, MinimiseActivateAgainAndCloseThroughTheWindowManagerConventions) {
    test::PrivateXvfb xvfb;
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    test::PrivateOpenbox wm(xvfb.display());
    ASSERT_TRUE(wm.ready()) << "openbox did not announce itself";
    DeletableWindow client(xvfb.display());
    ASSERT_TRUE(client.ok());
    const auto desktop = platform::X11Desktop::open(xvfb.display());
    ASSERT_TRUE(desktop);
    const int32_t pid = static_cast<int32_t>(::getpid());
    // On this back-end the X window id serves as the element's token.
    const platform::AXElement window{pid, client.id()};
    ASSERT_TRUE(waitFor([&] { return desktop->sizeAttribute(window, "AXSize").has_value(); }));
    // The window manager lists the window a moment after it maps.
    ASSERT_TRUE(waitFor([&] { return desktop->activate(pid); }));
    // Window controls act on the frontmost application, so the client has to be in front before
    // the first action.
    ASSERT_TRUE(waitFor([&] {
        const auto front = desktop->frontmostApplication();
        return front && front->pid == pid;
    }));

    auto scheduler = ThreadScheduler::create(2);
    auto main = scheduler->mainQueue();
    auto log = std::make_shared<test::RecordingDiagnosticSink>();
    WindowFocusServices::Ports ports;
    ports.platform = FocusPlatform{desktop, desktop, desktop, desktop, desktop};
    // The display id is read once, here, and kept by value in the lambda.
    ports.selectedDisplayID = [displayID = desktop->mainDisplayID()] { return displayID; };
    ports.video = std::make_shared<test::FakeFocusLayoutVideo>(main, FocusRect{0, 0, 640, 480});
    ports.log = log;
    ports.scheduler = scheduler;
    ports.apps = AppListService::create(RunningAppPorts{desktop, desktop, nullptr, nullptr, nullptr}, main, log);
    class NoPoster final : public platform::EventPoster {
    public:
        void postKeyboardEvent(const platform::KeyboardEvent&) override {}
        void postSystemDefinedEvent(const platform::SystemDefinedEvent&) override {}
    };
    ports.poster = std::make_shared<NoPoster>();
    std::shared_ptr<WindowFocusServices> focus;
    // The service is created and called on the main queue. sync waits for the block, so `focus` is
    // set when the next statement runs.
    main->sync([&] { focus = WindowFocusServices::create(std::move(ports)); });

    // No minimise button on X11: the window is minimised through WM_CHANGE_STATE.
    main->sync([&] { focus->performWindowControl(WindowControlAction::minimize); });
    // A missing attribute counts as not minimised yet, so the wait goes on.
    EXPECT_TRUE(waitFor([&] { return desktop->boolAttribute(window, "AXMinimized").value_or(false); }));
    bool remembered = false;
    // The state is read on the queue that changes it and only a bool is carried out.
    main->sync([&] { remembered = !focus->state().userMinimizedFocusedWindowKeys.empty(); });
    EXPECT_TRUE(remembered);

    // Activating the application brings it back through _NET_ACTIVE_WINDOW.
    main->sync([&] { focus->activateApp(static_cast<uint32_t>(pid), ""); });
    // Compared with a present false: an attribute that can't be read must not pass for a restored
    // window.
    EXPECT_TRUE(waitFor([&] { return desktop->boolAttribute(window, "AXMinimized") == std::optional<bool>(false); }));
    EXPECT_TRUE(waitFor([&] {
        const auto front = desktop->frontmostApplication();
        return front && front->pid == pid;
    }));

    // Close asks the client itself (WM_DELETE_WINDOW); the client decides.
    main->sync([&] { focus->performWindowControl(WindowControlAction::close); });
    // Only the request is checked. The client never destroys its window in answer to it.
    EXPECT_TRUE(waitFor([&] { return client.askedToClose(); }));
    // The service is released on its own queue while the scheduler is still held; in the reverse
    // order this block might have no queue to run on.
    main->sync([&] { focus.reset(); });
    scheduler.reset();
}

}  // namespace
}  // namespace tavelo
