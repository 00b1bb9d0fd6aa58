/*
 * Drives the window focus service with mode commands, session ends, display changes and host
 * events on a simulated desktop, and checks what it stores, logs and writes to windows. A command
 * updates the shared state and may start the timer; a layout request follows, its run comes after
 * a delay, and the fake video is paused meanwhile. The tests move the clock by hand to just before
 * and just after a due time. Two counters in the state, the generation and the layout request id,
 * show whether a call was acted on or ignored.
 */
#include "WindowFocusFixture.h"

namespace tavelo {
namespace {

using platform::DesktopRect;

// A fresh fixture is built for each test, so counters and logs start anew there; a test that loops
// over cases has to reset the service itself.
class WindowFocusModeControlTest : public test::WindowFocusFixture {};

TEST_F(WindowFocusModeControlTest, TargetsAreNormalisedStoredAndLoggedSo) {
    struct Case {
        uint16_t width, height;
        uint16_t storedWidth, storedHeight;
    };
    // 3000x2000 is scaled by 0.8 to 2400x1600, which keeps its 3:2 shape, while 2560x1600 still
    // passes unchanged. An unusable side discards the whole target: 0x500 and 1x900 both become
    // 1280x720, and the good side is not kept.
    for (const Case c : {Case{1024, 768, 1024, 768}, Case{3000, 2000, 2400, 1600}, Case{0, 500, 1280, 720},
                         Case{0, 0, 1280, 720}, Case{2560, 1600, 2560, 1600}, Case{1, 900, 1280, 720}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        focus->resetForSessionEnd();
        // The log keeps growing across the cases, so each case counts from its own starting point.
        const size_t before = lines("command ").size();
        focus->setWindowFocusMode(mode(true, c.width, c.height, WindowFocusClientOrientation::landscape));
        EXPECT_EQ(state().windowFocusMode, mode(true, c.storedWidth, c.storedHeight,
                                                WindowFocusClientOrientation::landscape));
        ASSERT_EQ(lines("command ").size(), before + 1);
        EXPECT_EQ(lines("command ").back(), "command enabled=true target=" + std::to_string(c.storedWidth) + "x" +
                                                std::to_string(c.storedHeight) + " orientation=landscape generation=" +
                                                std::to_string(state().windowFocusGeneration));
    }
}

TEST_F(WindowFocusModeControlTest, AnIdenticalRequestWithTheTimerRunningChangesNothing) {
    focus->setWindowFocusMode(mode(true, 1024, 768));
    scheduler->advance(0.5);
    // A repeat is ignored only while the timer runs. Without this check the test could pass or
    // fail for another reason, since an identical request with no timer starts the mode, as the
    // permission test below shows.
    ASSERT_TRUE(state().windowFocusTimer);
    const auto generation = state().windowFocusGeneration;
    const auto requestID = state().windowFocusLayoutRequestID;
    const auto logged = log->lines().size();
    const auto begins = video->begins;
    // The same target asked differently normalises to the same mode.
    focus->setWindowFocusMode(mode(true, 1024, 768));
    EXPECT_EQ(state().windowFocusGeneration, generation);
    EXPECT_EQ(state().windowFocusLayoutRequestID, requestID);
    EXPECT_EQ(log->lines().size(), logged);
    EXPECT_EQ(video->begins, begins);
    // An off request while off is ignored the same way.
    focus->resetForSessionEnd();
    // The reset raises the generation itself, so the baseline has to be taken again after it.
    const auto offGeneration = state().windowFocusGeneration;
    focus->setWindowFocusMode(WindowFocusState::defaultMode());
    EXPECT_EQ(state().windowFocusGeneration, offGeneration);
}

TEST_F(WindowFocusModeControlTest, AnyRequestEndsTheAirPlayPickerModeEvenARepeat) {
    focus->setWindowFocusMode(mode(true));
    scheduler->advance(0.5);
    const auto generation = state().windowFocusGeneration;
    // Set directly on the fake, after the mode has settled in, so that the request below is an
    // exact repeat that would otherwise be dropped.
    video->airPlayPicker = true;
    focus->setWindowFocusMode(mode(true));
    EXPECT_FALSE(video->airPlayPicker);
    EXPECT_EQ(video->pickerEnds, 1);
    // The repeat goes through as a full command: a new generation and a second command line in the
    // log.
    EXPECT_EQ(state().windowFocusGeneration, generation + 1);
    EXPECT_EQ(lines("command ").size(), 2u);
}

TEST_F(WindowFocusModeControlTest, UntrustedTurningOnWarnsStartsNothingAndAGrantedRepeatStartsTheMode) {
    desktop->setTrusted(false);
    focus->setWindowFocusMode(mode(true));
    EXPECT_EQ(session->statuses, (std::vector<std::string>{
                                     "Warning: Window focus mode needs Accessibility permission \u2014 enable "
                                     "TaveloHost in System Settings \u25b8 Privacy & Security \u25b8 Accessibility."}));
    // The mode is stored as enabled although nothing runs. Enabled without a timer is the
    // combination that lets the identical request go through once permission is granted.
    EXPECT_TRUE(state().windowFocusMode.enabled);
    EXPECT_FALSE(state().windowFocusTimer);
    EXPECT_FALSE(video->paused());
    scheduler->advance(3);
    EXPECT_EQ(desktop->windowState(window)->positionWriteCount, 0);
    EXPECT_EQ(desktop->windowState(window)->sizeWriteCount, 0);

    desktop->setTrusted(true);
    focus->setWindowFocusMode(mode(true));
    EXPECT_TRUE(state().windowFocusTimer);
    scheduler->advance(2);
    EXPECT_GT(desktop->windowState(window)->positionWriteCount, 0);
    EXPECT_TRUE(state().savedFocusedWindowFrames.contains(key));
    // One line for each of the two calls, so the first was logged although it started nothing, and
    // the second was not taken for a repeat.
    EXPECT_EQ(lines("command ").size(), 2u);
}

TEST_F(WindowFocusModeControlTest, TurningOnPausesVideoLaysOutTheFrontWindowAndArmsEscape) {
    focus->setWindowFocusMode(mode(true));
    EXPECT_TRUE(video->paused());
    EXPECT_TRUE(session->escape);
    EXPECT_EQ(video->canvasForgets, 1);
    // The call pauses the video and arms escape before it returns, but window writes wait for the
    // scheduler: none has happened at 0.04 s.
    scheduler->advance(0.04);
    EXPECT_EQ(desktop->windowState(window)->positionWriteCount, 0);
    scheduler->advance(2);
    EXPECT_GT(desktop->windowState(window)->positionWriteCount, 0);
    EXPECT_TRUE(video->crop);
    EXPECT_FALSE(pointerMoves.empty());
}

TEST_F(WindowFocusModeControlTest, TheTimerRequestsALayoutEverySecondOnlyWhileNothingElseRuns) {
    focus->setWindowFocusMode(mode(true));
    // By 5.5 s the first layout and its pause are over, which the two assertions confirm. Stopping
    // halfway between ticks means the next second holds just one, at 6 s, so the id must rise by
    // exactly 1.
    scheduler->advance(5.5);
    ASSERT_FALSE(video->paused());
    ASSERT_FALSE(state().activeWindowFocusLayoutRequestID);
    auto requestID = state().windowFocusLayoutRequestID;
    scheduler->advance(1);
    EXPECT_EQ(state().windowFocusLayoutRequestID, requestID + 1);
    // A pause running: no tick asks.
    video->beginFocusLayoutVideoTransition(state().windowFocusGeneration);
    requestID = state().windowFocusLayoutRequestID;
    scheduler->advance(2);
    EXPECT_EQ(state().windowFocusLayoutRequestID, requestID);
    // A request in flight: no tick asks either.
    video->finishFocusLayoutVideoTransition(std::nullopt);
    // The pause is ended first, so this id is the one thing left to hold the ticks back. It is
    // written straight into the state and belongs to no scheduled run, so no run finishes and
    // clears it in the meantime.
    state().activeWindowFocusLayoutRequestID = 999;
    scheduler->advance(2);
    EXPECT_EQ(state().windowFocusLayoutRequestID, requestID);
}

TEST_F(WindowFocusModeControlTest, EscapeLeavesFullScreenOfTheFocusTargetAndALayoutFollowsAbout06Later) {
    focus->setWindowFocusMode(mode(true));
    // The timer next ticks at 6 s. The steps below end at 5.2 + 0.54 + 0.02 = 5.76 s, so a rise of
    // the request id can come only from the escape.
    scheduler->advance(5.2);
    change([](auto& w) { w.fullScreen = true; });
    const auto requestID = state().windowFocusLayoutRequestID;
    EXPECT_TRUE(focus->exitFullscreenOfFrontmostWindow());
    EXPECT_FALSE(desktop->windowState(window)->fullScreen);
    scheduler->advance(0.54);
    EXPECT_EQ(state().windowFocusLayoutRequestID, requestID);
    scheduler->advance(0.02);
    EXPECT_EQ(state().windowFocusLayoutRequestID, requestID + 1);  // its run starts 0.05 later
    // The request counts as active from the moment it is made, before its run, which also keeps
    // timer ticks from adding another.
    EXPECT_EQ(state().activeWindowFocusLayoutRequestID, requestID + 1);
}

TEST_F(WindowFocusModeControlTest, EscapeIsNotConsumedWhenAnyConditionFails) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    // Each entry breaks one condition of an otherwise valid escape, so a wrong result points to
    // that condition.
    const std::vector<Case> cases = {
        {"mode off", [this] { focus->setWindowFocusMode(mode(false)); }},
        {"host owns the keyboard",
         [this] {
             const auto id = desktop->addHostWindow({0, true, false, false, std::nullopt, {0, 0, 400, 300}});
             desktop->setHostApplicationActive(true);
             desktop->setKeyHostWindow(id);
         }},
        {"untrusted", [this] { desktop->setTrusted(false); }},
        {"no front application", [this] { desktop->setFrontmost(std::nullopt); }},
        {"not full screen", [this] { change([](auto& w) { w.fullScreen = false; }); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Order matters: undo what the previous case changed, turn the mode on while permission is
        // granted, make the window full screen, and break one condition last. The host window
        // added by an earlier case stays, which is why the host is made inactive and its key
        // window cleared.
        focus->resetForSessionEnd();
        desktop->setTrusted(true);
        desktop->setFrontmost(appPID);
        desktop->setHostApplicationActive(false);
        desktop->setKeyHostWindow(std::nullopt);
        focus->setWindowFocusMode(mode(true));
        change([](auto& w) { w.fullScreen = true; });
        c.arrange();
        EXPECT_FALSE(focus->exitFullscreenOfFrontmostWindow());
        desktop->setTrusted(true);
        // A refused escape must leave the window as it was, so it is still full screen except
        // where the case itself took it out. The name is wrapped in a std::string because
        // comparing two character pointers would compare addresses.
        EXPECT_EQ(desktop->windowState(window)->fullScreen, std::string(c.name) != "not full screen");
    }
}

TEST_F(WindowFocusModeControlTest, TurningOffRestoresTheWindowAndReturnsTheWholeDisplay) {
    const DesktopRect before = frame();
    focus->setWindowFocusMode(mode(true));
    scheduler->advance(5);
    // Makes sure the layout really moved the window; otherwise the restored frame below would
    // prove nothing.
    ASSERT_NE(frame(), before);
    // Drops the captures made while turning on, so the exact comparison below sees just the one
    // made by turning off.
    video->captures.clear();
    focus->setWindowFocusMode(mode(false));
    // The clock has not moved since the call, so the window is restored inside it. The video pause
    // outlasts the call and is over 0.13 s later.
    EXPECT_EQ(frame(), before);
    EXPECT_FALSE(state().windowFocusTimer);
    EXPECT_FALSE(session->escape);
    EXPECT_TRUE(state().appliedFocusedWindowLayouts.empty());
    EXPECT_EQ(video->captures, (std::vector<test::FakeFocusLayoutVideo::Capture>{{true, true}}));
    EXPECT_TRUE(video->paused());
    scheduler->advance(0.13);
    EXPECT_FALSE(video->paused());
}

// Every member the reset table names, filled.
void fill(WindowFocusState& s) {
    // One key is used for all the tables. A member added to the state needs a line here and one in
    // expectReset, or the reset tests pass without looking at it.
    const std::string k = "501:window:7";
    // Has to be on for the display selection case, because endForDisplaySelection leaves the state
    // alone while the mode is off.
    s.windowFocusMode.enabled = true;
    s.windowFocusMode.targetWidth = 1024;
    s.activeWindowFocusLayoutRequestID = 4;
    s.focusedWindowSelections[501] = {k, {501, 1}};
    s.savedFocusedWindowFrames[k] = {};
    s.appliedFocusedWindowLayouts[k] = {};
    s.pendingFocusedWindowConstraints[k] = {};
    s.knownFocusedWindowConstraints[k] = {};
    s.focusedWindowExpansionTargets[k] = {};
    s.constrainedFallbackAttemptCounts[k] = 1;
    s.pendingFocusedWindowSystemZooms[k] = {};
    s.systemZoomFailedFocusedWindowKeys.insert(k);
    s.minimizedFocusedWindowKeys.insert(k);
    s.userMinimizedFocusedWindowKeys.insert(k);
    s.lastPointerCenteredWindowKey = k;
    s.appWindowRequestTimes["com.example.editor"] = 1;
}

// The generation and the request id are left out on purpose: a reset raises them instead of
// returning them to zero, and the callers compare them with their earlier values.
void expectReset(const WindowFocusState& s) {
    EXPECT_EQ(s.windowFocusMode, WindowFocusState::defaultMode());
    EXPECT_FALSE(s.windowFocusTimer);
    EXPECT_FALSE(s.activeWindowFocusLayoutRequestID);
    EXPECT_TRUE(s.focusedWindowSelections.empty());
    EXPECT_TRUE(s.savedFocusedWindowFrames.empty());
    EXPECT_TRUE(s.appliedFocusedWindowLayouts.empty());
    EXPECT_TRUE(s.pendingFocusedWindowConstraints.empty());
    EXPECT_TRUE(s.knownFocusedWindowConstraints.empty());
    EXPECT_TRUE(s.focusedWindowExpansionTargets.empty());
    EXPECT_TRUE(s.constrainedFallbackAttemptCounts.empty());
    EXPECT_TRUE(s.pendingFocusedWindowSystemZooms.empty());
    EXPECT_TRUE(s.systemZoomFailedFocusedWindowKeys.empty());
    EXPECT_TRUE(s.minimizedFocusedWindowKeys.empty());
    EXPECT_TRUE(s.userMinimizedFocusedWindowKeys.empty());
    EXPECT_FALSE(s.lastPointerCenteredWindowKey);
    EXPECT_TRUE(s.appWindowRequestTimes.empty());
}

TEST_F(WindowFocusModeControlTest, SessionEndTakeoverAndDisplaySelectionEmptyEveryMember) {
    struct Case {
        const char* name;
        // A pointer to member lets both ways of ending run through the same steps and
        // expectations.
        void (WindowFocusServices::*reset)();
    };
    for (const Case c : {Case{"session end or takeover", &WindowFocusServices::resetForSessionEnd},
                         Case{"display selection", &WindowFocusServices::endForDisplaySelection}}) {
        SCOPED_TRACE(c.name);
        focus->setWindowFocusMode(mode(true, 1024, 768, WindowFocusClientOrientation::portrait));
        // Gives the mode time to lay out for real and leaves its timer running, which fill does
        // not provide, so the reset has a live timer to stop.
        scheduler->advance(5);
        fill(state());
        session->escape = true;
        const auto generation = state().windowFocusGeneration;
        const auto requestID = state().windowFocusLayoutRequestID;
        ((*focus).*c.reset)();
        expectReset(state());
        EXPECT_EQ(state().windowFocusGeneration, generation + 1);
        EXPECT_EQ(state().windowFocusLayoutRequestID, requestID + 1);
        EXPECT_FALSE(session->escape);
        // Nothing scheduled before runs afterwards.
        const int writes = desktop->windowState(window)->positionWriteCount;
        // Five seconds would span several ticks of the old timer as well as the layout delays, so
        // surviving work would have time to write.
        scheduler->advance(5);
        EXPECT_EQ(desktop->windowState(window)->positionWriteCount, writes);
    }
}

TEST_F(WindowFocusModeControlTest, ASessionEndResetsEvenWithTheModeOffButADisplaySelectionDoesNot) {
    fill(state());
    // Switched off directly in the state, because a mode-off command would empty the tables and
    // leave nothing to tell the two calls apart.
    state().windowFocusMode.enabled = false;
    const auto generation = state().windowFocusGeneration;
    focus->endForDisplaySelection();
    EXPECT_EQ(state().windowFocusGeneration, generation);
    EXPECT_FALSE(state().appliedFocusedWindowLayouts.empty());
    focus->resetForSessionEnd();
    expectReset(state());
    EXPECT_EQ(state().windowFocusGeneration, generation + 1);
}

TEST_F(WindowFocusModeControlTest, AnActivatedFocusTargetIsLaidOut018LaterUnderAPause) {
    focus->setWindowFocusMode(mode(true));
    scheduler->advance(5.2);
    const platform::RunningApplication viewer{502, "Viewer", "com.example.viewer"};
    desktop->addApplication(viewer);
    platform::SimDesktop::Window w;
    w.number = 9;
    w.frame = DesktopRect{50, 60, 500, 400};
    const auto viewerWindow = desktop->addWindow(502, w);
    // The simulated desktop does not learn of the change from applicationActivated, so the front
    // application is set before the service is told.
    desktop->setFrontmost(502);
    focus->applicationActivated(viewer);
    EXPECT_TRUE(video->paused());
    // The checks fall at 0.17 s and 0.19 s, either side of the 0.18 s delay, and end at 5.39 s,
    // before the timer's tick at 6 s. The write is therefore due to the activation.
    scheduler->advance(0.17);
    EXPECT_EQ(desktop->windowState(viewerWindow)->positionWriteCount, 0);
    scheduler->advance(0.02);
    EXPECT_EQ(desktop->windowState(viewerWindow)->positionWriteCount, 1);
}

TEST_F(WindowFocusModeControlTest, AfterADisplayChangeTheFrontWindowIsLaidOut015LaterAndThePauseEnds) {
    focus->setWindowFocusMode(mode(true));
    scheduler->advance(5.2);
    change([](auto& w) { w.frame = DesktopRect{0, 0, 1920, 1080}; });
    state().appliedFocusedWindowLayouts.clear();  // a new display: nothing stands
    // Stands for a pause still open when the display changes; the relayout has to bring it to an
    // end.
    video->beginFocusLayoutVideoTransition(state().windowFocusGeneration);
    const int writes = desktop->windowState(window)->positionWriteCount;
    EXPECT_TRUE(focus->relayoutAfterDisplayChange());
    // The request is claimed at once, although its first write comes between 0.14 s and 0.16 s
    // later.
    EXPECT_TRUE(state().activeWindowFocusLayoutRequestID);
    scheduler->advance(0.14);
    EXPECT_EQ(desktop->windowState(window)->positionWriteCount, writes);
    scheduler->advance(0.02);
    EXPECT_GT(desktop->windowState(window)->positionWriteCount, writes);
    scheduler->advance(3);
    EXPECT_FALSE(state().activeWindowFocusLayoutRequestID);
    EXPECT_FALSE(video->paused());
}

TEST_F(WindowFocusModeControlTest, AHostWindowBecomingKeyReturnsTheWholeDisplay) {
    focus->setWindowFocusMode(mode(true));
    scheduler->advance(5);
    ASSERT_TRUE(video->crop);
    const auto id = desktop->addHostWindow({0, true, false, false, std::nullopt, {0, 0, 400, 300}});
    desktop->setHostApplicationActive(true);
    desktop->setKeyHostWindow(id);
    // Cleared after the layouts, so the comparison holds just the capture that the host window's
    // event causes.
    video->captures.clear();
    focus->hostWindowBecameKey();
    EXPECT_EQ(video->captures, (std::vector<test::FakeFocusLayoutVideo::Capture>{{false, false}}));
    EXPECT_FALSE(video->crop);
}

}  // namespace
}  // namespace tavelo
