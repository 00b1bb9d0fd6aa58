// RandR changes of a private Xvfb the test starts and stops, as workspace
// notifications.
#include "platform/linux/X11ScreenChangeSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include "support/PrivateXvfb.h"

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
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (changes.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_GE(changes.load(), 1);
    xcb_disconnect(c);
    source.reset();  // joins its thread
}

TEST(X11ScreenChangeSource, AnUnreachableDisplayOpensNothing) {
    EXPECT_FALSE(platform::X11ScreenChangeSource::open(":999999", nullptr));
}

}  // namespace
}  // namespace tavelo
