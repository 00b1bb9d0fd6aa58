/*
 * Checks how host windows are kept on a display and when the host counts as owning the keyboard.
 * Frame placement is tested as plain arithmetic first, and then through simulated windows, where a
 * request for a sheet is carried out on its parent. Coordinates have their origin at the bottom
 * left with y growing upwards, so the top edge of a window is y plus its height.
 */
#include "host/focus/HostWindowPresentation.h"

#include <gtest/gtest.h>

#include "platform/sim/SimDesktop.h"

namespace tavelo {
namespace {

using platform::DesktopRect;
using platform::HostWindow;

TEST(HostWindowPresentation, VisibleFrameMovesTheOriginOnly) {
    const DesktopRect visible{0, 0, 1440, 875};
    struct Case {
        const char* name;
        DesktopRect frame, expected;
    };
    // A frame that fits is pushed back just far enough: 1440 - 600 = 840 on the right, and y = 0
    // from below. One that is too wide starts at the left edge. One that is too tall keeps its top
    // visible, so y = 875 - 1000 = -125 and the bottom hangs out. An empty frame comes back as it
    // was.
    const Case cases[] = {
        {"off to the right", {2000, 100, 600, 400}, {840, 100, 600, 400}},
        {"wider: left-aligned", {2000, 100, 1600, 400}, {0, 100, 1600, 400}},
        {"taller: top at the visible top", {100, 100, 600, 1000}, {100, -125, 600, 1000}},
        {"below", {100, -300, 600, 400}, {100, 0, 600, 400}},
        {"inside", {100, 100, 600, 400}, {100, 100, 600, 400}},
        {"empty frame", {2000, 100, 0, 400}, {2000, 100, 0, 400}},
    };
    for (const auto& c : cases) EXPECT_EQ(HostWindowPresentation::visibleFrame(c.frame, visible), c.expected) << c.name;
    // A visible area without width gives nothing to fit into, so the frame is returned unchanged.
    EXPECT_EQ(HostWindowPresentation::visibleFrame({2000, 0, 600, 400}, {0, 0, 0, 875}),
              (DesktopRect{2000, 0, 600, 400}));
}

TEST(HostWindowPresentation, KeyboardFocusNeedsAVisibleKeyWindowOfAnActiveHostOrAPanel) {
    struct Case {
        const char* name;
        bool visible, key, panel, active, hasKeyWindow, owns;
    };
    // The first row meets the conditions and the others vary them. Being a non-activating panel
    // makes up for an inactive host, but nothing makes up for a window that is hidden or does not
    // report itself as key.
    const Case cases[] = {
        {"active host", true, true, false, true, true, true},
        {"inactive host", true, true, false, false, true, false},
        {"inactive host, non-activating panel", true, true, true, false, true, true},
        {"hidden key window", false, true, false, true, true, false},
        {"window not reporting key", true, false, false, true, true, false},
        {"no key window", true, true, false, true, false, false},
    };
    for (const auto& c : cases) {
        auto desktop = platform::SimDesktop::create();
        HostWindow window;
        window.isVisible = c.visible;
        window.isNonactivatingPanel = c.panel;
        const uint64_t id = desktop->addHostWindow(window);
        if (c.hasKeyWindow) desktop->setKeyHostWindow(id);
        // The flag is written after the key window is set, so that its value is the one that
        // stands. This is how a window can be the desktop's key window and yet not report it.
        desktop->changeHostWindow(id, [&](HostWindow& w) { w.isKey = c.key && c.hasKeyWindow; });
        desktop->setHostApplicationActive(c.active);
        EXPECT_EQ(HostWindowPresentation::ownsKeyboardFocus(*desktop), c.owns) << c.name;
    }
}

TEST(HostWindowPresentation, KeepVisibleMovesTheOutermostParentOntoTheDisplay) {
    auto desktop = platform::SimDesktop::create();
    // Main display 1440 x 900 with a 25 pt menu bar; a second display to its right.
    desktop->addDisplay({1, {0, 0, 1440, 900}, DesktopRect{0, 0, 1440, 875}});
    desktop->addDisplay({2, {1440, 0, 1920, 1080}});
    HostWindow main;
    main.frame = {2000, 100, 600, 400};
    // The parent has to be added before the sheet, because the sheet stores the identifier
    // returned here.
    const uint64_t mainID = desktop->addHostWindow(main);
    HostWindow sheet;
    sheet.sheetParent = mainID;
    sheet.frame = {2050, 150, 500, 300};
    const uint64_t sheetID = desktop->addHostWindow(sheet);

    EXPECT_FALSE(HostWindowPresentation::keepVisible(*desktop, *desktop, sheetID, 9));  // unknown display
    EXPECT_EQ(desktop->window(mainID)->frame, main.frame);

    // The desktop is passed twice because it fills two roles. The sheet is named, but its parent
    // is the window that moves: x goes from 2000 to 1440 - 600 = 840.
    EXPECT_TRUE(HostWindowPresentation::keepVisible(*desktop, *desktop, sheetID, 1));
    EXPECT_EQ(desktop->window(mainID)->frame, (DesktopRect{840, 100, 600, 400}));
    EXPECT_EQ(desktop->window(sheetID)->frame, sheet.frame);  // the sheet itself is not moved

    // Already inside: untouched.
    EXPECT_FALSE(HostWindowPresentation::keepVisible(*desktop, *desktop, mainID, 1));
    // Onto the second display (screen coordinates: x from 1440, y from 900 - 1080).
    EXPECT_TRUE(HostWindowPresentation::keepVisible(*desktop, *desktop, mainID, 2));
    // From x = 840 the nearest place on the second display is its left edge at 1440. That display
    // spans y from -180 to 900, so y = 100 already fits and stays.
    EXPECT_EQ(desktop->window(mainID)->frame, (DesktopRect{1440, 100, 600, 400}));
}

}  // namespace
}  // namespace tavelo
