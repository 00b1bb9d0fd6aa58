/*
 * Checks closing, minimising and maximising of a simulated window, both in what reaches the
 * desktop and in the records kept per window key. Tests act through the focus service, advance the
 * virtual clock where delayed work matters, and then read the window, the desktop's trace and the
 * fake session. The trace tells a pressed button from a written attribute, which the final window
 * state alone can't. Several tests seed records by hand, so that their removal or survival can be
 * seen.
 */
#include "WindowFocusFixture.h"

namespace tavelo {
namespace {

using platform::DesktopRect;

class WindowControlsTest : public test::WindowFocusFixture {
protected:
    // Compares only the end of an entry, because entries begin with the process and window token.
    // The length check comes first, as the subtraction would wrap round for an entry shorter than
    // the suffix.
    bool traced(const std::string& suffix) {
        for (const auto& entry : desktop->trace()) {
            if (entry.size() >= suffix.size() && entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) == 0)
                return true;
        }
        return false;
    }
};

TEST_F(WindowControlsTest, UntrustedEveryActionWarnsAndDoesNothingElse) {
    desktop->setTrusted(false);
    for (const auto action : {WindowControlAction::close, WindowControlAction::minimize, WindowControlAction::maximize}) {
        focus->performWindowControl(action);
    }
    // One warning per action: the message is repeated for each of the three and not held back
    // after the first.
    EXPECT_EQ(session->statuses,
              std::vector<std::string>(3, "Warning: Window controls need Accessibility permission \u2014 enable "
                                          "TaveloHost in System Settings \u25b8 Privacy & Security \u25b8 "
                                          "Accessibility."));
    // A geometry update follows an action after about 0.15 s, so a second is ample for a stray one
    // to show up.
    scheduler->advance(1);
    EXPECT_TRUE(desktop->trace().empty());
    EXPECT_EQ(session->geometries, 0);
}

TEST_F(WindowControlsTest, MinimiseWithoutAButtonWritesMinimisedAndTheLayoutLeavesItAlone) {
    focus->setWindowFocusMode(mode(true));
    // Gives the layout time to save the window's frame and apply itself, so that the missing
    // records below are the action's doing.
    scheduler->advance(5);
    change([](auto& w) { w.hasMinimizeButton = false; });
    focus->performWindowControl(WindowControlAction::minimize);
    EXPECT_TRUE(desktop->windowState(window)->minimized);
    EXPECT_TRUE(traced("AXMinimized=true"));
    // This record outlives the others: the window's saved frame and layout are dropped, but that
    // the user minimised it is remembered.
    EXPECT_TRUE(state().userMinimizedFocusedWindowKeys.contains(key));
    EXPECT_FALSE(state().savedFocusedWindowFrames.contains(key));
    EXPECT_FALSE(state().appliedFocusedWindowLayouts.contains(key));
    scheduler->advance(5);  // the requested layout and the timer's
    EXPECT_TRUE(desktop->windowState(window)->minimized);
}

TEST_F(WindowControlsTest, MinimiseAndClosePressTheirButtons) {
    focus->performWindowControl(WindowControlAction::minimize);
    EXPECT_TRUE(traced("AXPress AXMinimizeButton"));
    EXPECT_FALSE(traced("AXMinimized=true"));
    EXPECT_TRUE(desktop->windowState(window)->minimized);
    // Brings the window back directly on the desktop, so the close acts on a visible window.
    change([](auto& w) { w.minimized = false; });
    focus->performWindowControl(WindowControlAction::close);
    EXPECT_TRUE(traced("AXPress AXCloseButton"));
    // Once the window is gone, its state comes back empty.
    EXPECT_FALSE(desktop->windowState(window));
}

TEST_F(WindowControlsTest, CloseRemovesTheUserMinimisedKey) {
    // The second key stands for a window of another application and must survive; only the closed
    // window's key goes.
    state().userMinimizedFocusedWindowKeys = {key, "502:window:1"};
    focus->performWindowControl(WindowControlAction::close);
    EXPECT_EQ(state().userMinimizedFocusedWindowKeys, (std::set<std::string>{"502:window:1"}));
}

TEST_F(WindowControlsTest, ACloseWithoutAButtonDoesNothingMore) {
    change([](auto& w) { w.hasCloseButton = false; });
    // An empty frame is enough, as only the key's presence is checked. With no button to press the
    // window stays open, so its records must stay as well.
    state().savedFocusedWindowFrames[key] = {};
    focus->performWindowControl(WindowControlAction::close);
    EXPECT_TRUE(state().savedFocusedWindowFrames.contains(key));
    scheduler->advance(1);
    EXPECT_EQ(session->geometries, 0);
}

TEST_F(WindowControlsTest, MaximiseOnFullScreenOnlyLeavesItThenFillsTheDisplayInset) {
    change([](auto& w) { w.fullScreen = true; });
    const DesktopRect before = frame();
    focus->performWindowControl(WindowControlAction::maximize);
    EXPECT_FALSE(desktop->windowState(window)->fullScreen);
    // The first call stops after leaving full screen; the frame changes only with the second.
    EXPECT_EQ(frame(), before);
    focus->performWindowControl(WindowControlAction::maximize);
    // The inset is 12 at the left and right and 34 at the top and bottom of the full display, not
    // of the area below the menu bar: 1896 x 1012.
    EXPECT_EQ(frame(), (DesktopRect{12, 34, 1920 - 24, 1080 - 68}));
}

TEST_F(WindowControlsTest, WhileAHostWindowHoldsTheKeyboardNoActionTouchesTheFrontApplication) {
    // The host counts as frontmost then, and it is never a focus target, even
    // though the workspace still names the editor.
    const uint64_t id = desktop->addHostWindow(platform::HostWindow{0, true, true});
    desktop->setHostApplicationActive(true);
    desktop->setKeyHostWindow(id);
    const DesktopRect before = frame();
    for (const auto action : {WindowControlAction::close, WindowControlAction::minimize, WindowControlAction::maximize}) {
        SCOPED_TRACE(static_cast<int>(action));
        focus->performWindowControl(action);
        // Waiting inside the loop lets delayed work show up under the action that caused it.
        scheduler->advance(1);
        ASSERT_TRUE(desktop->windowState(window));
        EXPECT_FALSE(desktop->windowState(window)->minimized);
        EXPECT_EQ(frame(), before);
        EXPECT_TRUE(desktop->trace().empty());
        EXPECT_EQ(session->geometries, 0);
    }
}

TEST_F(WindowControlsTest, MaximiseUnminimisesAWindow) {
    change([](auto& w) { w.minimized = true; });
    // Unlike full screen, a minimised window is restored and filled in one call.
    EXPECT_TRUE(focus->maximizeWindow(window));
    EXPECT_FALSE(desktop->windowState(window)->minimized);
    EXPECT_EQ(frame(), (DesktopRect{12, 34, 1896, 1012}));
}

TEST_F(WindowControlsTest, WithTheModeOffBookkeepingAndListsStillHappenAndNoLayoutRuns) {
    // One entry in each of three maps, so that the clean-up can be seen although the mode was
    // never turned on.
    state().savedFocusedWindowFrames[key] = {};
    state().pendingFocusedWindowConstraints[key] = {};
    state().focusedWindowSelections[appPID] = {key, window};
    focus->performWindowControl(WindowControlAction::minimize);
    EXPECT_FALSE(state().savedFocusedWindowFrames.contains(key));
    EXPECT_FALSE(state().pendingFocusedWindowConstraints.contains(key));
    EXPECT_FALSE(state().focusedWindowSelections.contains(appPID));
    EXPECT_TRUE(state().userMinimizedFocusedWindowKeys.contains(key));
    // With the mode on, the same action pauses the video; here there is no layout to wait for.
    EXPECT_FALSE(video->paused());
    // The checks at 0.14 s and 0.16 s bracket the delayed geometry update: not yet sent at the
    // first, sent once by the second.
    scheduler->advance(0.14);
    EXPECT_EQ(session->geometries, 0);
    scheduler->advance(0.02);
    EXPECT_EQ(session->geometries, 1);
    scheduler->advance(2);
    // No write to the position in over two seconds shows that no layout touched the window.
    EXPECT_EQ(desktop->windowState(window)->positionWriteCount, 0);
}

TEST_F(WindowControlsTest, AWindowClosedOrMinimisedDuringTheModeIsNotPutBack) {
    // Each pass takes two numbers, 20 and 21, then 22 and 23, so its keys match neither the
    // fixture's window 7 nor those of the pass before.
    int64_t number = 20;
    for (const auto action : {WindowControlAction::minimize, WindowControlAction::close}) {
        SCOPED_TRACE(action == WindowControlAction::close ? "close" : "minimize");
        focus->resetForSessionEnd();
        platform::SimDesktop::Window w;
        w.number = number++;
        w.frame = DesktopRect{40, 40, 600, 500};
        const auto acted = desktop->addWindow(appPID, w);
        // Has to be spelt just as the service builds its keys: process, "window", number.
        const std::string actedKey = std::to_string(appPID) + ":window:" + std::to_string(*w.number);
        w.number = number++;
        w.frame = DesktopRect{80, 90, 640, 480};
        const auto other = desktop->addWindow(appPID, w);
        desktop->setFocusedWindow(appPID, acted);
        desktop->setMainWindow(appPID, acted);
        focus->setWindowFocusMode(mode(true));
        scheduler->advance(5);
        // Without a saved frame at this point, its absence after the action would prove nothing.
        ASSERT_TRUE(state().savedFocusedWindowFrames.contains(actedKey));
        focus->performWindowControl(action);
        EXPECT_TRUE(video->paused());
        EXPECT_FALSE(state().savedFocusedWindowFrames.contains(actedKey));
        // Focus moves on to the second window, so the layout has something of its own to save and
        // later to restore.
        desktop->setFocusedWindow(appPID, other);
        desktop->setMainWindow(appPID, other);
        scheduler->advance(5);
        ASSERT_FALSE(state().savedFocusedWindowFrames.empty());
        // Leaves only what turning the mode off writes, which is the restoring under test.
        desktop->clearTrace();
        focus->setWindowFocusMode(mode(false));
        // The trailing space ends the token, so that token 1 doesn't also match entries of token
        // 12.
        const std::string prefix = std::to_string(appPID) + ":" + std::to_string(acted.token) + " ";
        for (const auto& entry : desktop->trace()) EXPECT_NE(entry.rfind(prefix, 0), 0u) << entry;
        // The window laid out after it is put back.
        EXPECT_EQ(*desktop->windowState(other)->frame, (DesktopRect{80, 90, 640, 480}));
        if (action == WindowControlAction::minimize) {
            EXPECT_TRUE(desktop->windowState(acted)->minimized);
        } else {
            EXPECT_FALSE(desktop->windowState(acted));
        }
    }
}

}  // namespace
}  // namespace tavelo
