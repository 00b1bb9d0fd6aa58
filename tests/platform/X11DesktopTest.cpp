// The X11 desktop's windows and displays under a private Xvfb managed by
// Debian's openbox, both started and stopped by the test.
#include "platform/linux/X11Desktop.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/focus/FocusDisplays.h"
#include "host/focus/FocusWindowChoice.h"
#include "support/PrivateOpenbox.h"
#include "support/PrivateXvfb.h"
#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

using platform::AXElement;

// These ids are only written into _NET_WM_PID, so one client connection can pose as several
// applications without starting any process.
constexpr int32_t editorPID = 4242;
constexpr int32_t viewerPID = 4343;

// Polls `condition` until it holds or the tests' patience runs out.
bool waitFor(const std::function<bool()>& condition) {
    // The steady clock keeps the deadline unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + test::patienceDuration;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the deadline counts a condition that came true during the final sleep.
    return condition();
}

// A client of the display that makes windows with the properties an
// application would set.
class TestClient {
public:
    // The tests fill this by position, so the order of the fields matters. For example {viewerPID,
    // "viewer", "Viewer", "Fixed", 250, 180, false, true, false} is a managed window of fixed size
    // that offers no delete protocol.
    struct Spec {
        int32_t pid = 0;
        std::string instance, className, title;
        int width = 200, height = 150;
        bool overrideRedirect = false;
        bool fixedSize = false;
        bool offersDelete = true;
        const char* type = nullptr;     // an _NET_WM_WINDOW_TYPE_... atom name
        uint32_t topStrut = 0;          // reserves a band at the top (a panel)
    };

    explicit TestClient(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        // Windows are made on the first screen of the display, whatever screen number the display
        // name carries.
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    }
    ~TestClient() { xcb_disconnect(c_); }

    bool ok() const { return !xcb_connection_has_error(c_); }
    xcb_window_t root() const { return screen_->root; }

    // Interns the name if the server does not know it yet, so a property can be set before anyone
    // else has used its atom. Each call waits for a reply from the server, and a failed request
    // gives XCB_NONE.
    xcb_atom_t atom(const char* name) {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
            &std::free);
        return reply ? reply->atom : XCB_NONE;
    }

    // Sets every property before mapping the window, so the window manager finds them all when it
    // first takes the window. It returns once the requests are flushed, without waiting for the
    // window manager, which is why the tests then wait for managed().
    xcb_window_t create(const Spec& spec) {
        const xcb_window_t w = xcb_generate_id(c_);
        // The values must stand in the order of their mask bits: the background pixel comes before
        // override-redirect.
        const uint32_t values[] = {screen_->white_pixel, spec.overrideRedirect ? 1u : 0u};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root, 40, 40, static_cast<uint16_t>(spec.width),
                          static_cast<uint16_t>(spec.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        const uint32_t pid = static_cast<uint32_t>(spec.pid);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        // WM_CLASS is two strings, each ended by a null byte. Appending the nulls as characters
        // keeps them in the size: "editor" and "Editor" make 14 bytes.
        const std::string wmClass = spec.instance + '\0' + spec.className + '\0';
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            static_cast<uint32_t>(wmClass.size()), wmClass.data());
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                            static_cast<uint32_t>(spec.title.size()), spec.title.data());
        if (spec.offersDelete) {
            const xcb_atom_t deleteWindow = atom("WM_DELETE_WINDOW");
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("WM_PROTOCOLS"), XCB_ATOM_ATOM, 32, 1,
                                &deleteWindow);
        }
        if (spec.fixedSize) {
            // WM_NORMAL_HINTS is 18 words: word 0 holds the flags, words 5 and 6 the minimum width
            // and height, words 7 and 8 the maximum. Equal limits leave no room to resize; a 250 x
            // 180 window gets 250 in words 5 and 7 and 180 in words 6 and 8.
            uint32_t hints[18] = {};
            hints[0] = (1u << 4) | (1u << 5);  // minimum and maximum size
            hints[5] = hints[7] = static_cast<uint32_t>(spec.width);
            hints[6] = hints[8] = static_cast<uint32_t>(spec.height);
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32,
                                18, hints);
        }
        if (spec.type) {
            const xcb_atom_t type = atom(spec.type);
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1,
                                &type);
        }
        if (spec.topStrut) {
            // A strut lists left, right, top and bottom. The partial form adds a start and an end
            // for each edge, and words 8 and 9 are those of the top edge. They span the whole
            // width, 0 to 639 on a screen 640 pixels wide.
            const uint32_t strut[4] = {0, 0, spec.topStrut, 0};
            const uint32_t partial[12] = {0, 0, spec.topStrut, 0, 0, 0, 0, 0, 0, screen_->width_in_pixels - 1u, 0, 0};
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_STRUT"), XCB_ATOM_CARDINAL, 32, 4, strut);
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_STRUT_PARTIAL"), XCB_ATOM_CARDINAL, 32, 12,
                                partial);
        }
        xcb_map_window(c_, w);
        xcb_flush(c_);
        return w;
    }

    // A client message to the root about `window`, as ICCCM and EWMH ask.
    void tellWindowManager(xcb_window_t window, const char* type, std::vector<uint32_t> data) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom(type);
        // A 32-bit client message carries five words: further ones are dropped, and words not
        // given stay zero from the event's initialisation.
        for (size_t i = 0; i < data.size() && i < 5; ++i) event.data.data32[i] = data[i];
        // The message goes to the root window with the substructure masks, because the window
        // manager is the client that selects those events there.
        xcb_send_event(c_, 0, screen_->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&event));
        xcb_flush(c_);
    }

    // Replaces the whole property on a window that may already be mapped, so flags absent from the
    // new hints no longer apply.
    void setSizeHints(xcb_window_t window, const uint32_t (&hints)[18]) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                            hints);
        xcb_flush(c_);
    }

    void destroy(xcb_window_t window) {
        xcb_destroy_window(c_, window);
        xcb_flush(c_);
    }

    // Asks the window manager to activate `window` (as a pager would).
    void activate(xcb_window_t window) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("_NET_ACTIVE_WINDOW");
        event.data.data32[0] = 2;  // source: a pager
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c_, 0, screen_->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&event));
        xcb_flush(c_);
    }

    // The client area's geometry in root coordinates.
    platform::DesktopRect clientRect(xcb_window_t window) {
        // A framed window's own x and y are relative to the frame it was put into, so only the
        // width and height are used from here. The origin comes from translating the window's
        // point 0,0 to the root.
        std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
            xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr), &std::free);
        std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> origin(
            xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, window, screen_->root, 0, 0), nullptr),
            &std::free);
        if (!geometry || !origin) return {};
        return {double(origin->dst_x), double(origin->dst_y), double(geometry->width), double(geometry->height)};
    }

    // Reads at most 64 values. A property that is missing, unreadable or not made of 32-bit items
    // gives an empty list, so callers can test the size alone to learn whether it has been set.
    std::vector<uint32_t> cardinals(xcb_window_t window, const char* property) {
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(c_, xcb_get_property(c_, 0, window, atom(property), XCB_ATOM_ANY, 0, 64), nullptr),
            &std::free);
        if (!reply || reply->format != 32) return {};
        const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
        // The value length is in bytes, and each 32-bit item takes four of them.
        return {v, v + xcb_get_property_value_length(reply.get()) / 4};
    }

private:
    xcb_connection_t* c_;
    // Points into the setup data that belongs to the connection, so it must not be used after the
    // disconnect.
    const xcb_screen_t* screen_;
};

// Gives each test its own X server, window manager, client connection and desktop under test. The
// client plays the applications, and the desktop reads and changes their windows over a connection
// of its own.
class X11DesktopTest : public ::testing::Test {
protected:
    // The order matters: the window manager needs the server, and it must be ready before a test
    // maps a window, or there would be nobody to frame it. A failed assertion here keeps the test
    // body from running.
    void SetUp() override {
        ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
        wm = std::make_unique<test::PrivateOpenbox>(xvfb.display());
        ASSERT_TRUE(wm->ready()) << "openbox did not announce itself";
        client = std::make_unique<TestClient>(xvfb.display());
        ASSERT_TRUE(client->ok());
        desktop = platform::X11Desktop::open(xvfb.display());
        ASSERT_NE(desktop, nullptr);
        // The one desktop object fills all five platform roles, so window lists, attributes and
        // displays come from the same source.
        choice = std::make_unique<FocusWindowChoice>(FocusPlatform{desktop, desktop, desktop, desktop, desktop}, state);
    }

    // Takes things down in the reverse order of SetUp, so the users of the display are gone before
    // the server stops.
    void TearDown() override {
        choice.reset();
        desktop.reset();
        client.reset();
        wm.reset();  // before the server
    }

    // Managed: the window manager framed it and told its frame extents.
    bool managed(xcb_window_t window) { return client->cardinals(window, "_NET_FRAME_EXTENTS").size() == 4; }

    // An application that is not known yet reads as having no windows, so a wait on the size can
    // simply poll again.
    std::vector<AXElement> windowsOf(int32_t pid) {
        return desktop->elementListAttribute(desktop->applicationElement(pid), "AXWindows").value_or(
            std::vector<AXElement>{});
    }

    // Declared first and so destroyed last: the server outlives every other member, even when
    // SetUp stops halfway.
    test::PrivateXvfb xvfb;
    std::unique_ptr<test::PrivateOpenbox> wm;
    std::unique_ptr<TestClient> client;
    std::shared_ptr<platform::X11Desktop> desktop;
    // Tests change this directly to switch the focus mode. It is declared before the choice that
    // was built with it, so it also outlives it.
    WindowFocusState state;
    std::unique_ptr<FocusWindowChoice> choice;
};

TEST_F(X11DesktopTest, ListsClientWindowsWithKeysFramesAndLayers) {
    const xcb_window_t first = client->create({editorPID, "editor", "Editor", "Notes — one", 300, 200});
    const xcb_window_t second = client->create({editorPID, "editor", "Editor", "Notes — two", 320, 240});
    const xcb_window_t fixed = client->create({viewerPID, "viewer", "Viewer", "Fixed", 250, 180, false, true, false});
    // The last value sets override-redirect, so the window manager never frames this window and
    // the wait below must leave it out.
    TestClient::Spec popup{editorPID, "editor", "Editor", "", 120, 80, true};
    const xcb_window_t menu = client->create(popup);
    ASSERT_TRUE(waitFor([&] { return managed(first) && managed(second) && managed(fixed); }));
    ASSERT_TRUE(waitFor([&] { return windowsOf(editorPID).size() == 2 && windowsOf(viewerPID).size() == 1; }));

    EXPECT_TRUE(desktop->isProcessTrusted());
    const platform::RunningApplication editor{editorPID, "Editor", "editor"};
    std::vector<std::string> keys;
    // A key is the process id, the word window and the X window id, such as 4242:window: followed
    // by the number. Both lists are sorted because the stacking order of the two windows is not
    // the point here.
    for (const auto& c : choice->windowCandidates(desktop->applicationElement(editorPID), editor)) keys.push_back(c.key);
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> expected{"4242:window:" + std::to_string(first), "4242:window:" + std::to_string(second)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);

    const AXElement firstElement{editorPID, first};
    EXPECT_EQ(desktop->stringAttribute(firstElement, "AXTitle"), "Notes — one");
    EXPECT_EQ(desktop->stringAttribute(firstElement, "AXRole"), "AXWindow");
    EXPECT_EQ(desktop->stringAttribute(firstElement, "AXSubrole"), "AXStandardWindow");
    EXPECT_EQ(desktop->boolAttribute(firstElement, "AXMinimized"), false);
    EXPECT_TRUE(desktop->elementAttribute(firstElement, "AXCloseButton").has_value());
    // This window was made without WM_DELETE_WINDOW, so it has no close button to offer.
    EXPECT_FALSE(desktop->elementAttribute({viewerPID, fixed}, "AXCloseButton").has_value());
    EXPECT_EQ(desktop->isAttributeSettable(firstElement, "AXSize"), true);
    // Its minimum and maximum sizes are equal, which makes the size read as not settable.
    EXPECT_EQ(desktop->isAttributeSettable({viewerPID, fixed}, "AXSize"), false);
    // Another process's window is not this application's element.
    EXPECT_EQ(desktop->stringAttribute({viewerPID, first}, "AXTitle"), std::nullopt);

    // The frame is the client area plus the window manager's frame extents, and
    // it is what the window server reports for the client's number.
    const auto extents = client->cardinals(first, "_NET_FRAME_EXTENTS");
    const auto inner = client->clientRect(first);
    const auto frame = choice->readers().axFrame(firstElement);
    ASSERT_TRUE(frame);
    // The extents come as left, right, top and bottom. The origin therefore moves back by items 0
    // and 2, while the width grows by items 0 and 1 and the height by items 2 and 3.
    EXPECT_EQ(*frame, (FocusRect{inner.x - extents[0], inner.y - extents[2], inner.width + extents[0] + extents[1],
                                 inner.height + extents[2] + extents[3]}));
    EXPECT_EQ(frame->width, 300 + extents[0] + extents[1]);

    const auto snapshots = choice->windowSnapshots(editorPID);
    const auto match = choice->matchingWindowSnapshot(firstElement, frame, snapshots);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->number, first);
    EXPECT_EQ(match->layer, 0);
    EXPECT_TRUE(match->isOnScreen);
    // The limit covers the four differences added together, so the two readings may be two pixels
    // apart in total and not on each side.
    EXPECT_LE(std::abs(match->bounds.x - frame->x) + std::abs(match->bounds.y - frame->y) +
                  std::abs(match->bounds.width - frame->width) + std::abs(match->bounds.height - frame->height),
              2.0);
    const auto describedFirst = choice->focusWindowDescriptor({"k", firstElement, 0, false, false, true}, snapshots);
    EXPECT_EQ(describedFirst.surface, FocusWindowCandidate::Surface::normal);
    EXPECT_TRUE(describedFirst.hasTitle);

    // The override-redirect popup is elevated and no window of the application's list.
    bool popupSeen = false;
    // The popup must turn up in the snapshots with a layer other than 0, yet stay out of the
    // application's window list. The flag makes a popup missing from the snapshots a failure
    // instead of a loop that checks nothing.
    for (const auto& s : snapshots) {
        if (s.number == menu) {
            popupSeen = true;
            EXPECT_NE(s.layer, 0);
        }
    }
    EXPECT_TRUE(popupSeen);
    for (const auto& w : windowsOf(editorPID)) EXPECT_NE(w.token, menu);

    // The workspace lists the owning processes by WM_CLASS.
    bool editorListed = false, viewerListed = false;
    for (const auto& app : desktop->runningApplications()) {
        if (app.pid == editorPID) {
            editorListed = true;
            EXPECT_EQ(app.localizedName, "Editor");
            EXPECT_EQ(app.bundleIdentifier, "editor");
        }
        if (app.pid == viewerPID) viewerListed = true;
    }
    EXPECT_TRUE(editorListed && viewerListed);
}

TEST_F(X11DesktopTest, UsableRectangleComesFromTheWorkArea) {
    FocusDisplays displays(*desktop);
    const auto active = displays.activeDisplays();
    ASSERT_FALSE(active.empty());
    const uint32_t main = desktop->mainDisplayID();
    EXPECT_EQ(displays.bounds(main), (FocusRect{0, 0, 640, 480}));
    // Without a panel nothing is reserved, so the usable rectangle is the whole display.
    EXPECT_EQ(displays.focusedWindowUsableRect(displays.bounds(main), main), (FocusRect{0, 0, 640, 480}));

    // A dock 640 wide and 30 high that reserves its 30 rows through the strut.
    const xcb_window_t panel =
        client->create({4545, "panel", "Panel", "", 640, 30, false, false, false, "_NET_WM_WINDOW_TYPE_DOCK", 30});
    ASSERT_TRUE(waitFor([&] {
        const auto area = client->cardinals(client->root(), "_NET_WORKAREA");
        // The work area is x, y, width and height for each desktop, so item 1 is the top edge.
        // Waiting for 30 makes sure that the window manager has taken the strut into account
        // before the desktop is asked.
        return area.size() >= 4 && area[1] == 30;
    }));
    // The 30 reserved rows move the top down and leave 480 - 30 = 450 rows.
    EXPECT_EQ(displays.focusedWindowUsableRect(displays.bounds(main), main), (FocusRect{0, 30, 640, 450}));
    WindowFocusMode mode;
    mode.targetWidth = 1600;
    mode.targetHeight = 1000;
    // The target's shape is 1600 / 1000 = 1.6. At the full width of 640 the height is 640 / 1.6 =
    // 400, which fits into the 450 usable rows, so the width sets the size.
    EXPECT_EQ(displays.windowFocusSize(mode, main), (FocusSize{640, 400}));

    // The panel is a dock: elevated in the window server's list.
    ASSERT_TRUE(waitFor([&] {
        for (const auto& entry : desktop->windowList().value_or(std::vector<platform::WindowServerEntry>{})) {
            // An entry without a layer counts as layer 0, so the wait goes on until the panel is
            // listed with another one.
            if (entry.number == panel) return entry.layer.value_or(0) != 0;
        }
        return false;
    }));
}

TEST_F(X11DesktopTest, WindowStatesComeFromWMStateAndNetWMState) {
    const xcb_window_t window = client->create({editorPID, "editor", "Editor", "States", 300, 200});
    ASSERT_TRUE(waitFor([&] { return managed(window); }));
    const AXElement element{editorPID, window};
    // An attribute that cannot be read counts as false here, so only the checks for true prove
    // that it was read.
    const auto flag = [&](const char* attribute) { return desktop->boolAttribute(element, attribute).value_or(false); };
    // A window absent from the snapshots also counts as off screen.
    const auto onScreen = [&] {
        for (const auto& s : choice->windowSnapshots(editorPID)) {
            if (s.number == window) return s.isOnScreen;
        }
        return false;
    };
    EXPECT_FALSE(flag("AXFullScreen"));
    EXPECT_FALSE(flag("AXZoomed"));
    // The window manager maps its frame a moment after it takes the window.
    EXPECT_TRUE(waitFor(onScreen));

    const uint32_t add = 1;
    // The message holds the action, up to two states and the source, where 2 stands for a pager.
    // Both directions go in one message, so the window becomes maximised in a single step.
    client->tellWindowManager(window, "_NET_WM_STATE",
                              {add, client->atom("_NET_WM_STATE_MAXIMIZED_VERT"),
                               client->atom("_NET_WM_STATE_MAXIMIZED_HORZ"), 2});
    EXPECT_TRUE(waitFor([&] { return flag("AXZoomed"); }));
    // Only one state changes here, so the second place is 0.
    client->tellWindowManager(window, "_NET_WM_STATE", {add, client->atom("_NET_WM_STATE_FULLSCREEN"), 0, 2});
    EXPECT_TRUE(waitFor([&] { return flag("AXFullScreen"); }));

    // This is IconicState of ICCCM, the value with which WM_CHANGE_STATE asks for a window to be
    // minimised.
    const uint32_t iconic = 3;
    client->tellWindowManager(window, "WM_CHANGE_STATE", {iconic});
    EXPECT_TRUE(waitFor([&] { return flag("AXMinimized"); }));
    EXPECT_TRUE(waitFor([&] { return !onScreen(); }));
    // Still one of the application's windows, as a minimised window is.
    const auto windows = windowsOf(editorPID);
    // The off-screen check above would also pass for a window that had vanished, so this one
    // proves that it is still listed.
    EXPECT_NE(std::find(windows.begin(), windows.end(), element), windows.end());
}

TEST_F(X11DesktopTest, TargetWindowIsTheActiveOne) {
    const xcb_window_t first = client->create({editorPID, "editor", "Editor", "One", 400, 300});
    const xcb_window_t second = client->create({editorPID, "editor", "Editor", "Two", 420, 320});
    const xcb_window_t other = client->create({viewerPID, "viewer", "Viewer", "Other", 300, 200});
    ASSERT_TRUE(waitFor([&] { return managed(first) && managed(second) && managed(other); }));
    const platform::RunningApplication editor{editorPID, "Editor", "editor"};
    const AXElement app = desktop->applicationElement(editorPID);

    // Openbox may still be moving the focus to a window it has just mapped, so
    // a check counts only while the window stays active around it.
    const auto activeIs = [&](xcb_window_t window) {
        // The root's property names the active window. An empty list means that the property could
        // not be read, which counts as not active.
        const auto active = client->cardinals(client->root(), "_NET_ACTIVE_WINDOW");
        return !active.empty() && active[0] == window;
    };
    // Openbox gives each new window the focus as it maps it; let that end first.
    waitFor([&] { return activeIs(other); });
    // The target, read while `wanted` stays active all along.
    const auto targetWhileActive = [&](xcb_window_t wanted, bool focusMode) -> std::optional<AXElement> {
        // A reading counts only if the wanted window is active both before and after it. If the
        // focus moved in between, the window is activated again and the reading repeated, up to
        // five times. Running out of tries, or an activation that never takes hold, gives no
        // target and fails the comparison.
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (!activeIs(wanted)) {
                client->activate(wanted);
                if (!waitFor([&] { return activeIs(wanted); })) return std::nullopt;
            }
            state.windowFocusMode.enabled = focusMode;
            const auto target = choice->targetWindow(app, editor);
            if (activeIs(wanted)) return target;
        }
        return std::nullopt;
    };
    // Going back to the first window shows that the target follows each activation and not the
    // order in which the windows were made. Both focus mode settings must agree on it.
    for (const xcb_window_t wanted : {first, second, first}) {
        EXPECT_EQ(targetWhileActive(wanted, false), (AXElement{editorPID, wanted}));
        EXPECT_EQ(targetWhileActive(wanted, true), (AXElement{editorPID, wanted}));
        const auto front = choice->frontmostApplication();
        ASSERT_TRUE(front);
        EXPECT_EQ(front->pid, editorPID);
        EXPECT_TRUE(choice->isWindowFocusTarget(*front));
    }
    client->activate(other);
    // While no frontmost application can be read, the editor stands in for it. Its id is not the
    // viewer's, so the wait continues.
    ASSERT_TRUE(waitFor([&] { return desktop->frontmostApplication().value_or(editor).pid == viewerPID; }));
    // The editor no longer has a focused or main window: the first listed one.
    state.windowFocusMode.enabled = false;
    // With the viewer active, nothing marks one of the editor's windows as focused, and the choice
    // falls back to the front of the editor's own list.
    const auto target = choice->targetWindow(app, editor);
    ASSERT_TRUE(target);
    EXPECT_EQ(target, windowsOf(editorPID).front());

    // A window that is gone reads as absent, and the others are still read.
    client->destroy(second);
    ASSERT_TRUE(waitFor([&] { return windowsOf(editorPID).size() == 1; }));
    // Reads of the destroyed window alternate with reads of a live one, so an error left over from
    // the first kind would show up in the second.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(desktop->stringAttribute({editorPID, second}, "AXTitle"), std::nullopt);
        EXPECT_EQ(desktop->sizeAttribute({editorPID, second}, "AXSize"), std::nullopt);
        EXPECT_EQ(desktop->stringAttribute({editorPID, first}, "AXTitle"), "One");
    }
}

}  // namespace
}  // namespace tavelo

namespace tavelo {
namespace {

using platform::AXElement;
using platform::DesktopPoint;
using platform::DesktopSize;

TEST_F(X11DesktopTest, WritesAndActionsGoThroughTheWindowManager) {
    TestClient::Spec spec{editorPID, "editor", "Editor", "Writes", 300, 200};
    // Both windows use the same spec apart from the title, and the later one is the window that
    // the writes below act on.
    const xcb_window_t lower = client->create(spec);
    spec.title = "Upper";
    const xcb_window_t window = client->create(spec);
    ASSERT_TRUE(waitFor([&] { return managed(window) && managed(lower); }));
    const AXElement element{editorPID, window};
    const AXElement app = desktop->applicationElement(editorPID);
    const auto flag = [&](const AXElement& e, const char* attribute) {
        return desktop->boolAttribute(e, attribute).value_or(false);
    };

    // Position and size are the frame's, decorations included.
    ASSERT_TRUE(desktop->setPointAttribute(element, "AXPosition", {100, 50}));
    ASSERT_TRUE(desktop->setSizeAttribute(element, "AXSize", {360, 260}));
    // A successful write means only that the request was made. The window manager applies it
    // later, so the result is polled, and position and size must hold at the same moment.
    EXPECT_TRUE(waitFor([&] {
        return desktop->pointAttribute(element, "AXPosition") == DesktopPoint{100, 50} &&
               desktop->sizeAttribute(element, "AXSize") == DesktopSize{360, 260};
    }));
    // A size that is not a number is refused at once, before any request could change the window.
    EXPECT_FALSE(desktop->setSizeAttribute(element, "AXSize", {NAN, 10}));

    struct Case {
        const char* attribute;
        bool value;
    };
    // Each state is switched on and then off again, and each change is awaited, so the next one
    // starts from a settled window. The last step restores the window from being minimised, which
    // the focus and stacking checks below need.
    for (const Case& c : {Case{"AXZoomed", true}, Case{"AXZoomed", false}, Case{"AXFullScreen", true},
                          Case{"AXFullScreen", false}, Case{"AXMinimized", true}, Case{"AXMinimized", false}}) {
        SCOPED_TRACE(std::string(c.attribute) + (c.value ? " on" : " off"));
        EXPECT_TRUE(desktop->setBoolAttribute(element, c.attribute, c.value));
        EXPECT_TRUE(waitFor([&] { return flag(element, c.attribute) == c.value; }));
    }

    // Focus and stacking.
    EXPECT_TRUE(desktop->setElementAttribute(app, "AXMainWindow", AXElement{editorPID, lower}));
    EXPECT_TRUE(waitFor([&] { return flag(AXElement{editorPID, lower}, "AXMain"); }));
    EXPECT_TRUE(desktop->setElementAttribute(app, "AXFocusedWindow", element));
    EXPECT_TRUE(waitFor([&] { return flag(element, "AXFocused"); }));
    // The front of the list is taken as the topmost window. An empty list gives a default element,
    // which matches neither window.
    const auto frontOf = [&] {
        const auto list = windowsOf(editorPID);
        return list.empty() ? AXElement{} : list.front();
    };
    // Raising one window and then the other makes the front change at least once, so a raise that
    // did nothing could not pass both checks.
    EXPECT_TRUE(desktop->performAction(AXElement{editorPID, lower}, "AXRaise"));
    EXPECT_TRUE(waitFor([&] { return frontOf() == AXElement{editorPID, lower}; }));
    EXPECT_TRUE(desktop->performAction(element, "AXRaise"));
    EXPECT_TRUE(waitFor([&] { return frontOf() == element; }));
    EXPECT_FALSE(desktop->performAction(element, "AXPress"));
}

TEST_F(X11DesktopTest, AMinimumSizeRefusesASmallerSizeForReal) {
    TestClient::Spec spec{editorPID, "editor", "Editor", "Minimum", 300, 200};
    const xcb_window_t window = client->create(spec);
    ASSERT_TRUE(waitFor([&] { return managed(window); }));
    // The client asks a minimum of 280 x 180 after mapping, as applications may.
    uint32_t hints[18] = {};
    // Only the minimum size flag is set, so the window can still grow freely.
    hints[0] = 1u << 4;
    hints[5] = 280;
    hints[6] = 180;
    client->setSizeHints(window, hints);
    const AXElement element{editorPID, window};
    const auto before = desktop->sizeAttribute(element, "AXSize");
    ASSERT_TRUE(before);
    // The client area was made 300 x 200, so whatever the frame has beyond that is decoration. A
    // frame of 302 x 222, for example, would give 2 and 22.
    const double decorationWidth = before->width - 300;
    const double decorationHeight = before->height - 200;
    // The write itself succeeds; the window manager holds the minimum.
    ASSERT_TRUE(desktop->setSizeAttribute(element, "AXSize", {100, 100}));
    EXPECT_TRUE(waitFor([&] {
        // The minimum applies to the client area while AXSize is the frame's, so the decorations
        // are added back. With decorations of 2 and 22 the frame would settle at 282 x 202.
        return desktop->sizeAttribute(element, "AXSize") == DesktopSize{280 + decorationWidth, 180 + decorationHeight};
    }));
}

}  // namespace
}  // namespace tavelo
