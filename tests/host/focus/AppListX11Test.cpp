// The app list of an X11 desktop: a private Xvfb managed by Debian's openbox,
// an application window that sets its process, class and two icon pictures,
// and a deck built from the core library that reads the list and the icon
// over real loopback TCP.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "AppSessionHarness.h"
#include "platform/linux/X11AppIcons.h"
#include "platform/linux/X11Desktop.h"
#include "support/PngDecoding.h"
#include "support/PrivateOpenbox.h"
#include "support/PrivateXvfb.h"
#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

// Polls in real time, because the X server and the window manager are processes of their own that
// no virtual clock can drive.
bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + test::patienceDuration;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the deadline, so that a condition met during the final sleep still
    // counts.
    return condition();
}

// A window as an application makes it: `_NET_WM_PID`, WM_CLASS and a
// `_NET_WM_ICON` of a red 32 x 32 and a blue 64 x 64 picture.
class IconWindowClient {
public:
    explicit IconWindowClient(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}
    // Closing the connection makes the X server destroy the client's windows, so the client must
    // live as long as the application is expected in the list.
    ~IconWindowClient() { xcb_disconnect(c_); }
    // A copy would share the connection and disconnect it a second time.
    IconWindowClient(const IconWindowClient&) = delete;
    IconWindowClient& operator=(const IconWindowClient&) = delete;

    // xcb_connect returns a connection object even when it fails, so a null check would tell
    // nothing and the error state has to be asked for.
    bool ok() const { return !xcb_connection_has_error(c_); }

    // Sets every property before mapping the window, so whoever reacts to the mapping finds
    // process, class and icon already in place.
    void create(int32_t pid) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        const xcb_window_t w = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen->root, 20, 20, 200, 120, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        const uint32_t pidValue = static_cast<uint32_t>(pid);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pidValue);
        // WM_CLASS holds two strings, instance then class, each ended by a zero byte that counts
        // towards the length. The test expects the first as the bundle identifier and the second
        // as the name.
        const std::string wmClass = std::string("iconapp") + '\0' + "IconApp" + '\0';
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            static_cast<uint32_t>(wmClass.size()), wmClass.data());
        // Pictures follow one another as width, height and then one ARGB word per pixel: 2 + 1024
        // words for the red one and 2 + 4096 for the blue one, 5124 in all.
        std::vector<uint32_t> icon{32, 32};
        icon.insert(icon.end(), 32 * 32, 0xFFFF0000u);
        icon.push_back(64);
        icon.push_back(64);
        icon.insert(icon.end(), 64 * 64, 0xFF0000FFu);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL, 32,
                            static_cast<uint32_t>(icon.size()), icon.data());
        xcb_map_window(c_, w);
        // Requests are buffered on the client side; without the flush the window might never reach
        // the server.
        xcb_flush(c_);
    }

private:
    // Waits for the server's reply and creates the atom if it does not exist yet. The reply is
    // allocated with malloc, hence the free deleter; a failed request gives XCB_NONE.
    xcb_atom_t atom(const char* name) {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
            &std::free);
        return reply ? reply->atom : XCB_NONE;
    }
    xcb_connection_t* c_;
};

struct X11Ports {
    std::shared_ptr<platform::X11Desktop> desktop;
    std::shared_ptr<platform::X11AppIcons> icons;
};
// The ports are a base listed first, so the harness constructor can read desktop and icons from it
// after the parameter has been moved from.
struct X11AppSession : X11Ports, test::AppSessionHarness {
    explicit X11AppSession(X11Ports ports)
        : X11Ports(std::move(ports)),
          AppSessionHarness(0x40, RunningAppPorts{desktop, desktop, nullptr, nullptr, icons}) {}
};

TEST(AppListX11, TheDeckGetsTheAppWithItsLargestWindowIcon) {
    test::PrivateXvfb xvfb;
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    test::PrivateOpenbox wm(xvfb.display());
    ASSERT_TRUE(wm.ready()) << "openbox did not announce itself";
    IconWindowClient client(xvfb.display());
    ASSERT_TRUE(client.ok());
    // The test's own process serves as the application, so the window names a process that is sure
    // to be running.
    const int32_t pid = static_cast<int32_t>(::getpid());
    client.create(pid);

    X11Ports ports{platform::X11Desktop::open(xvfb.display()), platform::X11AppIcons::open(xvfb.display())};
    ASSERT_TRUE(ports.desktop && ports.icons);
    // The window shows up in the list only some time after mapping, so the session starts once it
    // has been seen there.
    ASSERT_TRUE(waitFor([&] {
        for (const auto& app : ports.desktop->runningApplications()) {
            if (app.bundleIdentifier == "iconapp") return true;
        }
        return false;
    }));
    {
        // The session holds copies of the ports, and its own scope makes it end before they are
        // released below.
        X11AppSession s(ports);
        ASSERT_TRUE(s.pair());
        s.deck->channel->send(RequestRunningApps{});
        ASSERT_TRUE(s.waitForCount(MessageType::runningApps, 1));
        const auto& apps = s.deck->lists.at(0).apps;
        ASSERT_EQ(apps.size(), 1u);
        EXPECT_EQ(apps[0].name, "IconApp");
        EXPECT_EQ(apps[0].bundleIdentifier, "iconapp");
        EXPECT_EQ(apps[0].pid, static_cast<uint32_t>(pid));
        EXPECT_FALSE(apps[0].iconPNG);
        EXPECT_GE(apps[0].iconHash, 1u);

        s.deck->channel->send(RequestAppIcons{{"iconapp"}});
        ASSERT_TRUE(s.waitForCount(MessageType::appIcons, 1));
        ASSERT_EQ(s.deck->icons.at(0).icons.size(), 1u);
        const auto& entry = s.deck->icons[0].icons[0];
        EXPECT_EQ(entry.hash, apps[0].iconHash);
        const auto decoded = test::decodePng(entry.png);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, 192);
        EXPECT_EQ(decoded->height, 192);
        // The pixel at row 96, column 96 of a 192-wide picture with four bytes each: (96 * 192 +
        // 96) * 4 = 74112. Opaque blue there means the 64 x 64 picture was chosen; the 32 x 32 one
        // would give red.
        const uint8_t* centre = decoded->rgba.data() + (96 * 192 + 96) * 4;
        EXPECT_EQ((std::vector<uint8_t>{centre[0], centre[1], centre[2], centre[3]}),
                  (std::vector<uint8_t>{0, 0, 255, 255}));
    }
    // With the session gone, this drops the test's own references while the X server is still
    // running.
    ports = {};
}

}  // namespace
}  // namespace tavelo
