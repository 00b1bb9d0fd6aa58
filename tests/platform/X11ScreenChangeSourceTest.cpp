// RandR changes of a private Xvfb the test starts and stops, as workspace
// notifications.
#include "platform/linux/X11ScreenChangeSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <thread>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include "support/PrivateXvfb.h"
#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

using namespace std::chrono_literals;

TEST(X11ScreenChangeSource, AScreenSizeChangeIsAScreenParametersChange) {
    test::PrivateXvfb server({"-screen", "0", "1920x1080x24"});
    if (server.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    std::atomic<int> changes{0};
    auto source = platform::X11ScreenChangeSource::open(server.display(), [&](platform::WorkspaceEvent event) {
        if (event == platform::WorkspaceEvent::screenParametersChanged) ++changes;
    });
    ASSERT_TRUE(source);
    std::this_thread::sleep_for(100ms);  // nothing changed yet
    EXPECT_EQ(changes.load(), 0);

    xcb_connection_t* c = xcb_connect(server.display().c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    // The same size at another physical size is a change of the screen.
    auto* error = xcb_request_check(c, xcb_randr_set_screen_size_checked(c, root, 1920, 1080, 400, 225));
    EXPECT_FALSE(error) << "set screen size refused";
    free(error);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    EXPECT_TRUE(test::eventually([&] { return changes.load() >= 1; }));
    xcb_disconnect(c);
    source.reset();  // joins its thread
}

TEST(X11ScreenChangeSource, AnActiveWindowOfAnotherProcessIsAnApplicationActivation) {
    test::PrivateXvfb server;
    if (server.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    std::atomic<int> activations{0};
    std::atomic<int> screenChanges{0};
    auto source = platform::X11ScreenChangeSource::open(server.display(), [&](platform::WorkspaceEvent event) {
        if (event == platform::WorkspaceEvent::applicationActivated) ++activations;
        if (event == platform::WorkspaceEvent::screenParametersChanged) ++screenChanges;
    });
    ASSERT_TRUE(source);
    xcb_connection_t* c = xcb_connect(server.display().c_str(), nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const auto atom = [c](const char* name) {
        auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : XCB_NONE;
        free(reply);
        return value;
    };
    const xcb_atom_t active = atom("_NET_ACTIVE_WINDOW");
    const xcb_atom_t pidAtom = atom("_NET_WM_PID");
    // Three windows: two of process 4242, one of 4343.
    std::vector<xcb_window_t> windows;
    for (const uint32_t pid : {4242u, 4242u, 4343u}) {
        const xcb_window_t w = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, 0, nullptr);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, pidAtom, XCB_ATOM_CARDINAL, 32, 1, &pid);
        windows.push_back(w);
    }
    const auto activate = [&](xcb_window_t w) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, active, XCB_ATOM_WINDOW, 32, 1, &w);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    };
    activate(windows[0]);
    ASSERT_TRUE(test::eventually([&] { return activations.load() >= 1; }));
    activate(windows[1]);  // the same process
    // On a quiet machine the source reads the second window on its own before
    // the third is active; on a busy one it may read both at once, which
    // reports the same one activation.
    std::this_thread::sleep_for(200ms);
    activate(windows[2]);
    EXPECT_TRUE(test::eventually([&] { return activations.load() >= 2; }));
    EXPECT_EQ(activations.load(), 2);
    xcb_disconnect(c);
    source.reset();
}

TEST(X11ScreenChangeSource, AnUnreachableDisplayOpensNothing) {
    EXPECT_FALSE(platform::X11ScreenChangeSource::open(":999999", nullptr));
}

}  // namespace
}  // namespace tavelo
