/*
 * Drives a simulated desktop of applications, windows and displays, and checks what its
 * accessibility calls, window list and screens answer. A test adds an application, then windows
 * that carry both their state and their scripted behaviour, and reads or writes through the
 * element addWindow returns. Where time matters, the desktop runs on a virtual scheduler's queue,
 * and delayed effects wait until the test advances the clock. The tests that write without a
 * scheduler see the result at once.
 */
#include "platform/sim/SimDesktop.h"

#include <gtest/gtest.h>

#include "base/runtime/VirtualScheduler.h"

namespace tavelo::platform {
namespace {

TEST(SimDesktop, ScriptedChangesHappenOnTheVirtualClock) {
    auto scheduler = VirtualScheduler::create();
    auto desktop = SimDesktop::create(scheduler->mainQueue());
    desktop->addApplication({77, "Editor", "com.example.editor"});
    SimDesktop::Window w;
    w.frame = DesktopRect{0, 0, 800, 600};
    const AXElement window = desktop->addWindow(77, w);
    desktop->after(0.5, [window](SimDesktop& d) {
        d.changeWindow(window, [](SimDesktop::Window& s) { s.frame = DesktopRect{10, 20, 1000, 750}; });
    });
    // Two steps of 0.25 add up to exactly 0.5, and a change due at that very moment has happened
    // when advance returns.
    scheduler->advance(0.25);
    EXPECT_EQ(desktop->sizeAttribute(window, "AXSize"), (DesktopSize{800, 600}));
    scheduler->advance(0.25);
    EXPECT_EQ(desktop->sizeAttribute(window, "AXSize"), (DesktopSize{1000, 750}));
    EXPECT_EQ(desktop->pointAttribute(window, "AXPosition"), (DesktopPoint{10, 20}));
}

TEST(SimDesktop, ReadsAnswerOnlyTheirKindAndOnlyWhenTrusted) {
    auto desktop = SimDesktop::create();
    desktop->addApplication({77, "Editor", "com.example.editor"});
    SimDesktop::Window w;
    w.title = "Notes";
    w.number = 12;
    const AXElement window = desktop->addWindow(77, w);
    EXPECT_EQ(desktop->stringAttribute(window, "AXTitle"), "Notes");
    // An attribute of another kind gives no value; the title is not converted to a number.
    EXPECT_EQ(desktop->intAttribute(window, "AXTitle"), std::nullopt);
    EXPECT_EQ(desktop->intAttribute(window, "AXWindowNumber"), 12);
    EXPECT_EQ(desktop->stringAttribute({78, window.token}, "AXTitle"), std::nullopt);  // not that process's
    EXPECT_EQ(desktop->sizeAttribute(window, "AXSize"), std::nullopt);                 // no frame
    // Set on the application's element and read back by process id.
    EXPECT_TRUE(desktop->setMessagingTimeout(desktop->applicationElement(77), 0.5));
    EXPECT_EQ(desktop->messagingTimeout(77), 0.5);
    // Without trust even a title that was readable a moment ago gives no value, though the window
    // itself has not changed.
    desktop->setTrusted(false);
    EXPECT_FALSE(desktop->isProcessTrusted());
    EXPECT_EQ(desktop->stringAttribute(window, "AXTitle"), std::nullopt);
    EXPECT_EQ(desktop->isAttributeSettable(window, "AXSize"), std::nullopt);
}

TEST(SimDesktop, WindowServerEntriesFollowTheScript) {
    auto desktop = SimDesktop::create();
    desktop->addApplication({77, "Editor", "com.example.editor"});
    SimDesktop::Window a;
    a.number = 1;
    a.frame = DesktopRect{0, 0, 800, 600};
    // The offset is added to the frame part by part: x becomes 0 + 5 and the height 600 - 3 = 597,
    // so the window list can differ from what accessibility reports.
    a.serverOffset = {5, 0, 0, -3};
    a.layer = 3;
    a.onScreen = false;
    SimDesktop::Window b;
    b.number = 2;
    // Known to accessibility but absent from the window list, which therefore has one entry for
    // two windows.
    b.hasServerEntry = false;
    desktop->addWindow(77, a);
    desktop->addWindow(77, b);
    const auto list = desktop->windowList();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front(), (WindowServerEntry{77, 1, 3, DesktopRect{5, 0, 800, 597}, false}));
    // An unreadable list is nullopt, which callers can tell from an empty one.
    desktop->setWindowListReadable(false);
    EXPECT_EQ(desktop->windowList(), std::nullopt);
}

TEST(SimDesktop, ScreensPutYUpwardsFromTheMainDisplaysBottom) {
    auto desktop = SimDesktop::create();
    desktop->addDisplay({1, {0, 0, 1440, 900}, DesktopRect{0, 70, 1440, 805}});
    // Display bounds count y downwards from the main display's top, screens upwards from its
    // bottom: the lower edge is at -200 + 1080 = 880, and 900 - 880 = 20. With no visible area
    // given, the whole frame is used.
    desktop->addDisplay({2, {1440, -200, 1920, 1080}});
    // The final false keeps this display out of the screens, yet it is still listed among the
    // active ones.
    desktop->addDisplay({3, {0, 900, 800, 600}, std::nullopt, false});
    const auto screens = desktop->screens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0], (Screen{1, {0, 0, 1440, 900}, {0, 70, 1440, 805}}));
    EXPECT_EQ(screens[1], (Screen{2, {1440, 20, 1920, 1080}, {1440, 20, 1920, 1080}}));
    EXPECT_EQ(desktop->activeDisplayIDs(), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(desktop->mainDisplayID(), 1u);
    // An unknown display has an empty rectangle.
    EXPECT_EQ(desktop->bounds(9), DesktopRect{});
}

TEST(SimDesktop, WindowsAnswerSizeAndPositionWritesAsTheirApplicationsDo) {
    using Answer = SimDesktop::WriteAnswer;
    // What a write returns and what the window then shows are separate: an ignored write reports
    // success, and one applied with an error reports failure.
    struct Case {
        std::string name;
        Answer answer;
        std::optional<DesktopSize> minimum, step;
        std::optional<DesktopPoint> appPosition;
        bool reported;
        DesktopRect shown;
    };
    // Each case asks for position (10, 20) and size 900 by 500. A minimum works on each side
    // alone: 900 rises to 1000, while 500 already exceeds 400. Steps count from the minimum and
    // round down: 100 + 2 * 300 = 700 and 100 + 2 * 150 = 400.
    const Case cases[] = {
        {"applied", Answer::applied, {}, {}, {}, true, {10, 20, 900, 500}},
        {"refused", Answer::refused, {}, {}, {}, false, {0, 0, 800, 600}},
        {"ignored", Answer::ignored, {}, {}, {}, true, {0, 0, 800, 600}},
        {"applied with an error", Answer::appliedWithError, {}, {}, {}, false, {10, 20, 900, 500}},
        {"minimum size", Answer::applied, DesktopSize{1000, 400}, {}, {}, true, {10, 20, 1000, 500}},
        {"size steps above the minimum", Answer::applied, DesktopSize{100, 100}, DesktopSize{300, 150}, {}, true,
         {10, 20, 700, 400}},
        {"own position", Answer::applied, {}, {}, DesktopPoint{40, 80}, true, {40, 80, 900, 500}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto desktop = SimDesktop::create();
        desktop->addApplication({77, "Editor", "com.example.editor"});
        SimDesktop::Window w;
        w.frame = DesktopRect{0, 0, 800, 600};
        w.sizeWrite = w.positionWrite = c.answer;
        w.minimumSize = c.minimum;
        w.sizeStep = c.step;
        w.appPosition = c.appPosition;
        const AXElement window = desktop->addWindow(77, w);
        EXPECT_EQ(desktop->setPointAttribute(window, "AXPosition", {10, 20}), c.reported);
        EXPECT_EQ(desktop->setSizeAttribute(window, "AXSize", {900, 500}), c.reported);
        EXPECT_EQ(desktop->windowState(window)->frame, c.shown);
        // The write is counted whatever the answer, refused and ignored ones included.
        EXPECT_EQ(desktop->windowState(window)->sizeWriteCount, 1);
    }
}

TEST(SimDesktop, WritesShowAfterTheSettleLatencyAndZoomFollowsTheAttributeOrATitleBarDoubleClick) {
    auto scheduler = VirtualScheduler::create();
    auto desktop = SimDesktop::create(scheduler->mainQueue());
    desktop->addApplication({77, "Editor", "com.example.editor"});
    SimDesktop::Window w;
    w.frame = DesktopRect{100, 100, 800, 600};
    w.settleLatency = 0.2;
    w.zoomedFrame = DesktopRect{0, 25, 1920, 1055};
    const AXElement window = desktop->addWindow(77, w);
    // The write succeeds at once, but its effect shows only after the latency: the old size still
    // reads at 0.19 and the new one at 0.2.
    ASSERT_TRUE(desktop->setSizeAttribute(window, "AXSize", {900, 700}));
    scheduler->advance(0.19);
    EXPECT_EQ(desktop->sizeAttribute(window, "AXSize"), (DesktopSize{800, 600}));
    scheduler->advance(0.01);
    EXPECT_EQ(desktop->sizeAttribute(window, "AXSize"), (DesktopSize{900, 700}));

    // An application that nudges its window after each write.
    desktop->changeWindow(window, [](SimDesktop::Window& s) { s.drift = DesktopRect{3, 0, 0, -2}, s.driftDelay = 0.5; });
    // The move shows after 0.2 and the drift 0.5 later, so 0.69 is just before it and 0.7 just
    // reaches it. The drift is added to the frame: x is 0 + 3 and the height 700 - 2 = 698.
    ASSERT_TRUE(desktop->setPointAttribute(window, "AXPosition", {0, 25}));
    scheduler->advance(0.69);
    EXPECT_EQ(desktop->windowState(window)->frame, (DesktopRect{0, 25, 900, 700}));
    scheduler->advance(0.01);
    EXPECT_EQ(desktop->windowState(window)->frame, (DesktopRect{3, 25, 900, 698}));
    // Without this the drift would also nudge the zoomed frame checked below. The new frame puts
    // the window's top at y 100, just above the click at 110.
    desktop->changeWindow(window, [](SimDesktop::Window& s) { s.drift.reset(), s.frame = DesktopRect{100, 100, 900, 700}; });

    // Not settable, and no double-click zoom: nothing happens.
    EXPECT_EQ(desktop->isAttributeSettable(window, "AXZoomed"), false);
    EXPECT_FALSE(desktop->setBoolAttribute(window, "AXZoomed", true));
    // The last field is the click count, which is what makes this a double click.
    const MouseEvent doubleClick{EventType::leftMouseDown, {500, 110}, 0, 0, 2};
    desktop->mouseEvent(doubleClick);
    scheduler->advance(1);
    EXPECT_FALSE(desktop->windowState(window)->zoomed);

    desktop->changeWindow(window, [](SimDesktop::Window& s) { s.titleBarDoubleClickZooms = true; });
    // Each of these two events misses one condition, the click count or the height, so neither may
    // zoom even with the option on.
    desktop->mouseEvent(MouseEvent{EventType::leftMouseDown, {500, 110}, 0, 0, 1});  // a single click
    desktop->mouseEvent(MouseEvent{EventType::leftMouseDown, {500, 140}, 0, 0, 2});  // below the title bar
    scheduler->advance(1);
    EXPECT_FALSE(desktop->windowState(window)->zoomed);
    desktop->mouseEvent(doubleClick);
    // A zoom waits for the same settle latency of 0.2 as the other writes.
    scheduler->advance(0.2);
    EXPECT_TRUE(desktop->windowState(window)->zoomed);
    EXPECT_EQ(desktop->windowState(window)->frame, (DesktopRect{0, 25, 1920, 1055}));

    // Now that the attribute is settable, the write refused earlier returns true.
    desktop->changeWindow(window, [](SimDesktop::Window& s) { s.zoomed = false, s.zoomSettable = true, s.zoomIgnored = true; });
    EXPECT_TRUE(desktop->setBoolAttribute(window, "AXZoomed", true));
    EXPECT_FALSE(desktop->windowState(window)->zoomed);
}

TEST(SimDesktop, StateWritesAndActionsChangeWhatAccessibilityReads) {
    auto desktop = SimDesktop::create();
    desktop->addApplication({77, "Editor", "com.example.editor"});
    SimDesktop::Window w;
    w.frame = DesktopRect{0, 0, 800, 600};
    // Starts minimized and in full screen, so that writing false to both is a real change.
    w.minimized = true;
    w.fullScreen = true;
    const AXElement window = desktop->addWindow(77, w);
    const AXElement app = desktop->applicationElement(77);
    EXPECT_TRUE(desktop->setBoolAttribute(window, "AXMinimized", false));
    EXPECT_TRUE(desktop->setBoolAttribute(window, "AXFullScreen", false));
    EXPECT_EQ(desktop->boolAttribute(window, "AXMinimized"), false);
    EXPECT_EQ(desktop->boolAttribute(window, "AXFullScreen"), false);
    EXPECT_TRUE(desktop->setBoolAttribute(app, "AXFrontmost", true));
    EXPECT_EQ(desktop->frontmostApplication()->pid, 77);
    // Written on the application but read back from the window, so the two views must agree.
    EXPECT_TRUE(desktop->setElementAttribute(app, "AXMainWindow", window));
    EXPECT_EQ(desktop->boolAttribute(window, "AXMain"), true);
    EXPECT_TRUE(desktop->performAction(window, "AXRaise"));
    // A window takes a raise but not a press, and only the raise is counted.
    EXPECT_FALSE(desktop->performAction(window, "AXPress"));
    EXPECT_EQ(desktop->windowState(window)->raiseCount, 1);
    EXPECT_TRUE(desktop->activate(77));
    // No application has this process id, so the call fails, but the attempt is still recorded in
    // order.
    EXPECT_FALSE(desktop->activate(78));
    EXPECT_EQ(desktop->activations(), (std::vector<int32_t>{77, 78}));
    // Trust governs writes as well as reads: the same attribute was writable above.
    desktop->setTrusted(false);
    EXPECT_FALSE(desktop->setBoolAttribute(window, "AXMinimized", true));
    EXPECT_FALSE(desktop->setPointAttribute(window, "AXPosition", {1, 1}));
}

}  // namespace
}  // namespace tavelo::platform
