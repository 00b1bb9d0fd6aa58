// The Display Scale submenu over a real X display's RandR modes, under a
// private Xvfb the test starts and stops.
#include <gtest/gtest.h>

#include "host/shell/DisplayScaleMenuController.h"
#include "platform/linux/X11DisplayConfiguration.h"
#include "platform/sim/SimDisplayPanel.h"
#include "support/PrivateXvfb.h"
#include "support/RandrTestModes.h"

namespace tavelo::host {
namespace {

TEST(X11DisplayScale, RandrModesAreSetOnTheCrtcAndAnUnknownOneBeeps) {
    test::PrivateXvfb server({"-screen", "0", "1920x1080x24"});
    if (server.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    auto displays = platform::X11DisplayConfiguration::open(server.display());
    ASSERT_TRUE(displays);
    const uint32_t smaller = test::addRandrMode(server.display(), 1600, 900);
    ASSERT_NE(smaller, 0u);
    // The screen's one monitor, identified by its name atom.
    const auto online = displays->onlineDisplays();
    ASSERT_EQ(online.size(), 1u);
    const uint32_t id = online.front();
    auto beeper = std::make_shared<platform::SimBeeper>();
    auto switcher = std::make_shared<DisplayScaleSwitcher>(nullptr, displays);
    auto menu = std::make_shared<DisplayScaleMenuController>(switcher, beeper, false);

    // Xvfb's output names no preferred mode: without a default there are no options.
    const auto items = menu->populate(id).items;
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].title, "No scaled resolutions for this display");

    // A mode of the output is found by its RandR id and set on the CRTC; points equal pixels.
    menu->chooseOption(id, {1600, 900, false, int32_t(smaller), false, false});
    EXPECT_EQ(displays->boundsOf(id), (platform::DesktopRect{0, 0, 1600, 900}));
    EXPECT_EQ(switcher->currentOption(id), std::nullopt);
    EXPECT_EQ(beeper->beeps(), 0);

    menu->chooseOption(id, {1280, 720, false, 0x7ffff, false, false});
    EXPECT_EQ(beeper->beeps(), 1);
    EXPECT_EQ(displays->boundsOf(id), (platform::DesktopRect{0, 0, 1600, 900}));
}

}  // namespace
}  // namespace tavelo::host
