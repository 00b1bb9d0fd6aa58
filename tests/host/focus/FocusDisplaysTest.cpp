#include "host/focus/FocusDisplays.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/sim/SimDesktop.h"

namespace tavelo {
namespace {

using platform::DesktopRect;
using platform::Screen;

::testing::AssertionResult near(const FocusRect& a, const FocusRect& b) {
    const double e = 1e-9;
    if (std::abs(a.x - b.x) < e && std::abs(a.y - b.y) < e && std::abs(a.width - b.width) < e &&
        std::abs(a.height - b.height) < e) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << a.x << "," << a.y << " " << a.width << "x" << a.height;
}

::testing::AssertionResult near(const FocusSize& a, const FocusSize& b) {
    return near(FocusRect{0, 0, a.width, a.height}, FocusRect{0, 0, b.width, b.height});
}

TEST(FocusDisplays, UsableRectCarriesTheVisibleFrameOverToTheBounds) {
    const FocusRect bounds{0, 0, 1440, 900};
    struct Case {
        const char* name;
        FocusRect bounds;
        std::optional<Screen> screen;
        FocusRect expected;
    };
    const Case cases[] = {
        {"menu bar and Dock", bounds, Screen{1, {0, 0, 1440, 900}, {0, 70, 1440, 805}}, {0, 25, 1440, 805}},
        {"no screen", bounds, std::nullopt, bounds},
        {"Dock at the left", bounds, Screen{1, {0, 0, 1440, 900}, {80, 0, 1360, 875}}, {80, 25, 1360, 875}},
        // Fractions carry over to bounds of another size (a scaled display).
        {"scaled bounds", {100, 50, 2880, 1800}, Screen{1, {0, 0, 1440, 900}, {0, 70, 1440, 805}},
         {100, 100, 2880, 1610}},
        // A visible frame narrower than a fifth counts as a fifth.
        {"narrow visible frame", bounds, Screen{1, {0, 0, 1440, 900}, {0, 0, 100, 900}}, {0, 0, 288, 900}},
        {"low visible frame", bounds, Screen{1, {0, 0, 1440, 900}, {0, 850, 1440, 50}}, {0, 0, 1440, 180}},
        // A visible frame outside the screen leaves less than a point: the bounds.
        {"outside", bounds, Screen{1, {0, 0, 1440, 900}, {1440, 0, 300, 900}}, bounds},
        // A second screen with its own origin.
        {"second screen", {1440, 0, 1920, 1080}, Screen{2, {1440, -180, 1920, 1080}, {1440, -180, 1920, 1055}},
         {1440, 25, 1920, 1055}},
    };
    for (const auto& c : cases) EXPECT_TRUE(near(FocusDisplays::usableRect(c.bounds, c.screen), c.expected)) << c.name;
}

TEST(FocusDisplays, WindowFocusSizeFitsTheTargetIntoTheFocusDisplay) {
    auto desktop = platform::SimDesktop::create();
    desktop->addDisplay({1, {0, 0, 1440, 900}, DesktopRect{0, 70, 1440, 805}});
    desktop->addDisplay({2, {1440, 0, 1920, 1080}, std::nullopt, false});  // no screen
    FocusDisplays displays(*desktop);
    WindowFocusMode mode;
    mode.enabled = true;
    mode.targetWidth = 1600;
    mode.targetHeight = 1000;

    EXPECT_EQ(displays.focusDisplayID(1), 1u);
    EXPECT_TRUE(near(displays.focusedWindowUsableRect(displays.bounds(1), 1), FocusRect{0, 25, 1440, 805}));
    EXPECT_TRUE(near(displays.windowFocusSize(mode, 1), FocusSize{1288, 805}));
    // The selected display without a screen: its bounds are usable whole.
    EXPECT_EQ(displays.focusDisplayID(2), 2u);
    EXPECT_TRUE(near(displays.focusedWindowUsableRect(displays.bounds(2), 2), FocusRect{1440, 0, 1920, 1080}));
    EXPECT_TRUE(near(displays.windowFocusSize(mode, 2), FocusSize{1600, 1000}));
    // A selection that is not active falls back to the main display.
    EXPECT_EQ(displays.focusDisplayID(7), 1u);
    EXPECT_TRUE(near(displays.windowFocusSize(mode, 7), FocusSize{1288, 805}));
}

}  // namespace
}  // namespace tavelo
