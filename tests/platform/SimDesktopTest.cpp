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
    EXPECT_EQ(desktop->intAttribute(window, "AXTitle"), std::nullopt);
    EXPECT_EQ(desktop->intAttribute(window, "AXWindowNumber"), 12);
    EXPECT_EQ(desktop->stringAttribute({78, window.token}, "AXTitle"), std::nullopt);  // not that process's
    EXPECT_EQ(desktop->sizeAttribute(window, "AXSize"), std::nullopt);                 // no frame
    EXPECT_TRUE(desktop->setMessagingTimeout(desktop->applicationElement(77), 0.5));
    EXPECT_EQ(desktop->messagingTimeout(77), 0.5);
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
    a.serverOffset = {5, 0, 0, -3};
    a.layer = 3;
    a.onScreen = false;
    SimDesktop::Window b;
    b.number = 2;
    b.hasServerEntry = false;
    desktop->addWindow(77, a);
    desktop->addWindow(77, b);
    const auto list = desktop->windowList();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front(), (WindowServerEntry{77, 1, 3, DesktopRect{5, 0, 800, 597}, false}));
    desktop->setWindowListReadable(false);
    EXPECT_EQ(desktop->windowList(), std::nullopt);
}

TEST(SimDesktop, ScreensPutYUpwardsFromTheMainDisplaysBottom) {
    auto desktop = SimDesktop::create();
    desktop->addDisplay({1, {0, 0, 1440, 900}, DesktopRect{0, 70, 1440, 805}});
    desktop->addDisplay({2, {1440, -200, 1920, 1080}});
    desktop->addDisplay({3, {0, 900, 800, 600}, std::nullopt, false});
    const auto screens = desktop->screens();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_EQ(screens[0], (Screen{1, {0, 0, 1440, 900}, {0, 70, 1440, 805}}));
    EXPECT_EQ(screens[1], (Screen{2, {1440, 20, 1920, 1080}, {1440, 20, 1920, 1080}}));
    EXPECT_EQ(desktop->activeDisplayIDs(), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(desktop->mainDisplayID(), 1u);
    EXPECT_EQ(desktop->bounds(9), DesktopRect{});
}

}  // namespace
}  // namespace tavelo::platform
