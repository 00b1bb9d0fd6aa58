/*
 * Drives the focused-window layout against a simulated desktop whose time moves when the scheduler
 * is advanced. Some tests start a whole run through the fixture and then read its log lines,
 * pointer moves and capture requests; others plant a record in the shared state and call the
 * layout directly. Because the layout judges a frame by how long it has stayed still, the order
 * matters: change the window, call once so the new frame is seen, advance the clock, then call
 * again.
 */
#include "host/focus/FocusedWindowLayout.h"

#include "FocusLayoutRunFixture.h"

namespace tavelo {
namespace {

using platform::DesktopRect;
using platform::SimDesktop;
using Kind = FocusedWindowFrameMatch::Kind;

class FocusedWindowLayoutTest : public test::FocusLayoutRunFixture {};

TEST_F(FocusedWindowLayoutTest, ACooperativeWindowIsMovedResizedCroppedAndGetsThePointerOnce) {
    startRun();
    scheduler->advance(2);
    EXPECT_EQ(frame(), (FocusRect{0, 25, 960, 640}));
    const auto all = lines();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0],
              "initial move requested requested=960x640 observed=800x600 resizeTarget=960x640 knownConstraint=false "
              "resizeNeeded=true positionWrite=true positionAccepted=true");
    EXPECT_EQ(all[1], "initial resize written after-move target=960x640 sizeWrite=true accepted=true");
    // Searching backwards from position 0 can match at the start of the string alone, so this is a
    // prefix check that leaves the elapsed time open.
    EXPECT_EQ(all[2].rfind("initial resize accepted requested=960x640 actual=960x640 reason=target-stable elapsedMs=", 0), 0u);
    EXPECT_EQ(all[3], "viewport committed app=com.example.editor policy=preserve-entire-window requested=960x640 "
                      "actual=960x640 crop=960x640 settled=true");
    // The pointer goes to the middle of the settled frame: 0 + 960 / 2 = 480 and 25 + 640 / 2 =
    // 345.
    EXPECT_EQ(pointerMoves, (std::vector<FocusPoint>{{480, 345}}));
    EXPECT_EQ(video->crop, (FocusRect{0, 25, 960, 640}));
    EXPECT_EQ(video->log.back(), "video transition resumed generation=0");
    EXPECT_FALSE(state.activeWindowFocusLayoutRequestID);
    EXPECT_EQ(state.focusedWindowSelections.at(appPID).key, key);
    // The saved frame holds the size from before the layout touched the window, the 800x600 that
    // the first log line reports as observed.
    EXPECT_EQ(state.savedFocusedWindowFrames.at(key).size, (FocusSize{800, 600}));

    // Laid out again, the window is in place: no move, no second pointer move.
    startRun();
    scheduler->advance(1);
    // The write counter runs on across both runs, so 1 is the move of the first run and the second
    // added nothing.
    EXPECT_EQ(desktop->windowState(window)->positionWriteCount, 1);
    EXPECT_EQ(pointerMoves.size(), 1u);
    // The viewport is still committed once per run, even when the window needed no change.
    EXPECT_EQ(count("viewport committed"), 2);
}

TEST_F(FocusedWindowLayoutTest, SizesInLogLinesAreTruncatedTowardZero) {
    // The values separate truncation from its neighbours: rounding would turn 1287.9 into 1288,
    // and rounding down would turn -1.5 into -2.
    for (const auto& [size, text] : std::vector<std::pair<FocusSize, std::string>>{
             {{1287.9, 643.99}, "1287x643"}, {{1287.0, 0.5}, "1287x0"}, {{-1.5, 2.999}, "-1x2"}}) {
        EXPECT_EQ(FocusLayoutContext::size(size), text);
    }
}

TEST_F(FocusedWindowLayoutTest, AMovedWindowIsAdoptedAfter03AndAResizedOneJudgedAfter072) {
    struct Case {
        std::string name;
        DesktopRect moved;
        double settlesAfter;
        Kind kind;
    };
    // The size decides the outcome. At (50, 60) the window still has its 960x640, so the new place
    // is adopted as matched after the short wait; 900x640 at the old origin is a different size
    // and is reported as changed after the longer one.
    const Case cases[] = {{"moved", {50, 60, 960, 640}, 0.3, Kind::matched},
                          {"resized", {0, 25, 900, 640}, 0.72, Kind::changed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each case keeps the frame observed in the previous case from counting
        // towards this one's wait.
        state.appliedFocusedWindowLayouts[key] =
            AppliedFocusedWindowLayout{{960, 640}, {0, 25}, {960, 640}, true, scheduler->clock()->now(), {}, {}, {}};
        change([&](SimDesktop::Window& w) { w.frame = c.moved; });
        const auto match = [&] { return layout.focusedWindowFrameMatchingLastApplied({960, 640}, window, key); };
        // This call sees the new frame for the first time and gives an empty match. The clock has
        // not moved since the change, so the waits below count from here.
        EXPECT_EQ(match(), FocusedWindowFrameMatch{});
        // Stopping 0.01 s short, at 0.29 s or 0.71 s, pins the lower edge of the wait; the next
        // step reaches it.
        scheduler->advance(c.settlesAfter - 0.01);
        EXPECT_EQ(match(), FocusedWindowFrameMatch{});
        scheduler->advance(0.01);
        const FocusRect f{c.moved.x, c.moved.y, c.moved.width, c.moved.height};
        EXPECT_EQ(match(), (FocusedWindowFrameMatch{c.kind, f}));
    }
}

TEST_F(FocusedWindowLayoutTest, AWindowTheDeckMinimisedIsLeftAlone) {
    change([](SimDesktop::Window& w) { w.minimized = true; });
    // The window's key in this set is what tells the run that the minimising was deliberate, so it
    // neither restores nor moves the window.
    state.userMinimizedFocusedWindowKeys.insert(key);
    startRun();
    scheduler->advance(2);
    EXPECT_TRUE(desktop->windowState(window)->minimized);
    EXPECT_EQ(desktop->windowState(window)->positionWriteCount, 0);
    EXPECT_TRUE(lines().empty());
    // The run still hands the capture back once; the second value is the flag that the run-ending
    // test below calls preserve.
    EXPECT_EQ(video->captures, (std::vector<test::FakeFocusLayoutVideo::Capture>{{false, true}}));
    EXPECT_FALSE(state.activeWindowFocusLayoutRequestID);
}

TEST_F(FocusedWindowLayoutTest, AWindowResizedAwayGetsAFallbackAZoomOrIsAcceptedAtItsBestSize) {
    struct Case {
        std::string name;
        DesktopRect resized;
        int previousFallbacks;
        bool settled;
        bool fallbackStarted;
        bool zoomStarted;
    };
    // The request is 3:2, and the smallest 3:2 size that contains 1000x700 is 1050x700, since 700
    // x 1.5 = 1050. A 1000x700 window is therefore short of its best and gets a fallback, or a
    // zoom once two fallbacks are spent, while 1050x700 is accepted as it stands.
    const Case cases[] = {
        {"short of its best size", {0, 25, 1000, 700}, 0, false, true, false},
        {"short, fallbacks spent", {0, 25, 1000, 700}, 2, false, false, true},
        {"at its best size", {0, 25, 1050, 700}, 0, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one window key, so records of the previous case would be found again.
        // The reset also clears the focus mode, which has to be switched back on.
        state = {};
        state.windowFocusMode.enabled = true;
        if (c.previousFallbacks) state.constrainedFallbackAttemptCounts[key] = c.previousFallbacks;
        state.appliedFocusedWindowLayouts[key] =
            AppliedFocusedWindowLayout{{960, 640}, {0, 25}, {960, 640}, true, scheduler->clock()->now(), {}, {}, {}};
        // Zooming is possible in all three cases, so in the first it is the unspent fallbacks that
        // keep a zoom from starting.
        change([&](SimDesktop::Window& w) { w.frame = c.resized, w.zoomSettable = true; });
        const FocusedWindowLayoutOutcome unsettled{true, false, std::nullopt, false};
        // The first call meets a frame that has just changed and settles nothing, not even for the
        // window at its best size.
        EXPECT_EQ(layout.setFocusedWindow({960, 640}, window, key, true), unsettled);
        scheduler->advance(0.72);
        const FocusRect f{c.resized.x, c.resized.y, c.resized.width, c.resized.height};
        const auto outcome = layout.setFocusedWindow({960, 640}, window, key, true);
        // A started fallback and a started zoom give the same unsettled outcome; the two maps
        // checked next tell them apart.
        EXPECT_EQ(outcome, c.settled ? FocusOutcome::settled(f) : unsettled);
        EXPECT_EQ(state.focusedWindowExpansionTargets.contains(key), c.fallbackStarted);
        EXPECT_EQ(state.pendingFocusedWindowSystemZooms.contains(key), c.zoomStarted);
        // The applied record is dropped once a fallback or zoom begins and survives when the size
        // is accepted, then with the new settled size in place of 960x640.
        EXPECT_EQ(state.appliedFocusedWindowLayouts.contains(key), c.settled);
        if (c.settled) {
            EXPECT_EQ(state.appliedFocusedWindowLayouts.at(key).settledSize, f.size());
        }
    }
}

TEST_F(FocusedWindowLayoutTest, ANewFocusSizeThatAWindowInPlaceAlreadyMeetsIsRecordedWithoutAMove) {
    // The window is known to need 1050 x 700 and has it, at the usable origin.
    FocusWindowConstraints known;
    known.minimumWidth = 1050;
    known.minimumHeight = 700;
    known.observedAt = scheduler->uptime();
    known.desktop = FocusSize{1920, 1055};
    state.knownFocusedWindowConstraints[key] = known;
    state.appliedFocusedWindowLayouts[key] =
        AppliedFocusedWindowLayout{{960, 640}, {0, 25}, {1050, 700}, true, scheduler->clock()->now(), {}, {}, {}};
    // One point off the origin on both axes is close enough to count as in place, and the outcome
    // reports the real frame, not the ideal one.
    change([](SimDesktop::Window& w) { w.frame = DesktopRect{1, 26, 1050, 700}; });
    // 900x600 is 3:2 as well, and the smallest 3:2 size that holds the known minimum of 1050x700
    // is that minimum itself. The new request thus leads to the size the window already has.
    EXPECT_EQ(layout.setFocusedWindow({900, 600}, window, key, true), FocusOutcome::settled({1, 26, 1050, 700}));
    EXPECT_EQ(state.appliedFocusedWindowLayouts.at(key).requestedSize, (FocusSize{900, 600}));
    EXPECT_EQ(desktop->windowState(window)->positionWriteCount + desktop->windowState(window)->sizeWriteCount, 0);
    EXPECT_TRUE(lines().empty());
}

TEST_F(FocusedWindowLayoutTest, RunsEndReturningTheCaptureWhenTheHostHasTheKeyboardOrAccessibilityIsRefused) {
    struct Case {
        std::string name;
        bool hostKey;
        bool trusted;
        double endsAfter;
        bool preserve;
    };
    // With the keyboard in the host the run is over at once. With accessibility refused it has
    // ended by 0.05 + 9 x 0.12 = 1.13 s, and the capture is then returned with the preserve flag
    // set.
    for (const Case& c : {Case{"host window key", true, true, 0, false}, Case{"not trusted", false, false, 0.05 + 9 * 0.12, true}}) {
        SCOPED_TRACE(c.name);
        // The fake video collects captures across cases, and the whole list is compared below.
        video->captures.clear();
        desktop->setTrusted(c.trusted);
        if (c.hostKey) {
            const uint64_t id = desktop->addHostWindow(platform::HostWindow{0, true, true});
            desktop->setHostApplicationActive(true);
            desktop->setKeyHostWindow(id);
        }
        startRun();
        scheduler->advance(c.endsAfter + 0.005);
        EXPECT_EQ(video->captures, (std::vector<test::FakeFocusLayoutVideo::Capture>{{false, c.preserve}}));
        EXPECT_FALSE(state.activeWindowFocusLayoutRequestID);
        EXPECT_EQ(desktop->windowState(window)->positionWriteCount, 0);
        // The desktop is shared by both cases. A host that kept the keyboard would end the second
        // run for the first case's reason.
        desktop->setKeyHostWindow(std::nullopt);
        desktop->setHostApplicationActive(false);
    }
}

TEST_F(FocusedWindowLayoutTest, RaisingActivatesTwiceAndBringsTheWindowForwardTwice) {
    struct Case {
        bool trusted;
        std::vector<int32_t> activations;
        int raises;
        bool unminimized;
    };
    // Without accessibility the application is still activated, once, but its window is neither
    // raised nor restored. The call reports success in both cases.
    for (const Case& c : {Case{true, {appPID, appPID}, 2, true}, Case{false, {appPID}, 0, false}}) {
        SCOPED_TRACE(c.trusted);
        desktop->setTrusted(c.trusted);
        desktop->setFrontmost(std::nullopt);
        change([](SimDesktop::Window& w) { w.minimized = true, w.raiseCount = 0; });
        // The activation log keeps growing, so the entries after this count are the ones this call
        // caused.
        const auto before = desktop->activations().size();
        EXPECT_TRUE(layout.raiseApplicationWindow(app, window, true));
        const auto all = desktop->activations();
        EXPECT_EQ(std::vector<int32_t>(all.begin() + long(before), all.end()), c.activations);
        EXPECT_EQ(desktop->windowState(window)->raiseCount, c.raises);
        EXPECT_EQ(!desktop->windowState(window)->minimized, c.unminimized);
        desktop->setTrusted(true);
        if (c.trusted) {
            EXPECT_EQ(desktop->elementAttribute(desktop->applicationElement(appPID), "AXMainWindow"), window);
            EXPECT_EQ(desktop->elementAttribute(desktop->applicationElement(appPID), "AXFocusedWindow"), window);
        }
    }
}

}  // namespace
}  // namespace tavelo
