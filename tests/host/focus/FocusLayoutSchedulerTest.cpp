/*
 * Drives window layout runs on a manually advanced scheduler and checks when their steps happen:
 * the wait for an application in front, the first move, the commit, and the pause and return of
 * the video capture. Tests arrange the simulated desktop, queue a run and then advance the clock
 * to just before and just after the moment of interest. Results are read from the shared state,
 * the desktop's write counters and the fake video's captures and log. The request number and the
 * generation in that state decide whether a queued step still belongs to a current run.
 */
#include "host/focus/FocusLayoutScheduler.h"

#include "FocusLayoutRunFixture.h"

namespace tavelo {
namespace {

using platform::DesktopRect;
using platform::SimDesktop;
using Capture = test::FakeFocusLayoutVideo::Capture;

class FocusLayoutSchedulerTest : public test::FocusLayoutRunFixture {};

TEST_F(FocusLayoutSchedulerTest, AnAppNeverInFrontIsWaitedFor9Times016ThenTheCaptureIsReturned) {
    desktop->setFrontmost(std::nullopt);
    startRun();
    // The waits end at 0.05 + 9 * 0.16 = 1.49 s. The clock stops here at 1.485 s, and the next
    // advance takes it to 1.495 s.
    scheduler->advance(0.05 + 9 * 0.16 - 0.005);
    EXPECT_TRUE(video->captures.empty());
    EXPECT_TRUE(state.activeWindowFocusLayoutRequestID);
    scheduler->advance(0.01);
    EXPECT_EQ(video->captures, (std::vector<Capture>{{false, true}}));
    EXPECT_FALSE(state.activeWindowFocusLayoutRequestID);
    EXPECT_EQ(desktop->windowState(window)->positionWriteCount, 0);
    // Nothing may stay queued after giving up, or a late retry would act on a run that has ended.
    EXPECT_EQ(scheduler->pendingCount(), 0u);
}

TEST_F(FocusLayoutSchedulerTest, ARunFollowsAnotherFocusTargetThatCameToTheFront002Later) {
    platform::RunningApplication other{502, "Viewer", "com.example.viewer"};
    desktop->addApplication(other);
    SimDesktop::Window w;
    w.number = 9;
    w.frame = DesktopRect{500, 400, 700, 500};
    const auto otherWindow = desktop->addWindow(502, w);
    desktop->setFrontmost(502);
    startRun();
    // The run starts at 0.05 s and moves 0.02 s later, at 0.07 s: 0.065 s is too early, 0.075 s is
    // past it.
    scheduler->advance(0.065);
    EXPECT_EQ(count("initial move requested"), 0);
    scheduler->advance(0.01);
    EXPECT_EQ(count("initial move requested"), 1);
    EXPECT_EQ(desktop->windowState(otherWindow)->positionWriteCount, 1);
    EXPECT_EQ(desktop->windowState(window)->positionWriteCount, 0);
}

TEST_F(FocusLayoutSchedulerTest, OfTwoInstancesOfOneAppTheRunLaysOutTheOneInFront) {
    // A second instance of the application, later in the workspace's list, is
    // in front: its own process decides, not the first with its bundle.
    platform::RunningApplication second{502, "Editor", "com.example.editor"};
    desktop->addApplication(second);
    SimDesktop::Window w;
    w.number = 9;
    w.title = "Second";
    w.frame = DesktopRect{500, 400, 700, 500};
    const auto secondWindow = desktop->addWindow(502, w);
    desktop->setFrontmost(502);
    // Queued directly so that the run names the second instance, whose bundle identifier equals
    // the first one's.
    runs->scheduleFocusedWindowLayout(second, 0.05, 10, state.windowFocusGeneration, std::nullopt, true,
                                      FocusLayoutScheduler::expansionVerificationAttempts);
    scheduler->advance(3);
    EXPECT_EQ(count("viewport committed"), 1);
    EXPECT_EQ(desktop->windowState(secondWindow)->frame, (DesktopRect{0, 25, 960, 640}));
    EXPECT_EQ(desktop->windowState(window)->positionWriteCount, 0);
    EXPECT_TRUE(video->captures.empty());
    // Selections are kept by process number, which still tells the two instances apart.
    EXPECT_EQ(state.focusedWindowSelections.count(502), 1u);
}

TEST_F(FocusLayoutSchedulerTest, ANewerRunMakesTheOlderRunsQueuedStepsDoNothing) {
    startRun(0.05);
    startRun(0.5);
    // Read after the second start, so it holds the newer run's number.
    const uint64_t newer = state.windowFocusLayoutRequestID;
    // At 0.4 s the older run's start at 0.05 s is long past, while the newer one is not due until
    // 0.5 s. A move here could come from the older run alone.
    scheduler->advance(0.4);
    EXPECT_EQ(count("initial move requested"), 0);
    scheduler->advance(0.2);
    EXPECT_EQ(count("initial move requested"), 1);
    EXPECT_EQ(state.activeWindowFocusLayoutRequestID, newer);
    // A new generation makes the running one stale too: it stops, leaving
    // capture and pause alone; the pause ends by itself 3.0 s after it began.
    ++state.windowFocusGeneration;
    EXPECT_TRUE(video->paused());
    // 0.6 + 2.85 = 3.45 s, just short of the 3.5 s at which the pause runs out; the next 0.1 s
    // crosses it.
    scheduler->advance(2.85);  // the pause began at 0.5 s
    EXPECT_TRUE(video->paused());
    EXPECT_FALSE(state.activeWindowFocusLayoutRequestID);
    scheduler->advance(0.1);
    EXPECT_FALSE(video->paused());
    // The pause began under generation 0 and ends under that number, although the state's
    // generation has been raised since.
    EXPECT_EQ(video->log, (std::vector<std::string>{"video transition paused generation=0",
                                                   "video transition resumed generation=0"}));
    EXPECT_EQ(count("initial resize accepted"), 0);
    EXPECT_TRUE(video->captures.empty());
}

TEST_F(FocusLayoutSchedulerTest, TheEndOfARunWaitsForACaptureRegionChangeInFlight) {
    startRun();
    scheduler->advance(0.5);
    ASSERT_TRUE(video->paused());
    // Set while the pause is on and before the commit, so the run reaches its end with the change
    // still open.
    video->setRegionChangeInFlight(true);
    scheduler->advance(1.5);
    ASSERT_EQ(count("viewport committed"), 1);
    // The run itself is over; the pause alone outlives it until the region change lands.
    EXPECT_FALSE(state.activeWindowFocusLayoutRequestID);
    EXPECT_TRUE(video->paused());
    video->setRegionChangeInFlight(false);
    EXPECT_FALSE(video->paused());
}

TEST_F(FocusLayoutSchedulerTest, AFullScreenWindowIsTakenOutAndANewRunFollowsAbout055Later) {
    change([](SimDesktop::Window& w) { w.fullScreen = true; });
    startRun();
    scheduler->advance(0.06);
    EXPECT_FALSE(desktop->windowState(window)->fullScreen);
    const uint64_t first = state.windowFocusLayoutRequestID;
    // The full screen state is left at about 0.05 s, which puts the follow-up near 0.60 s. The
    // clock stands at 0.59 s here and at 0.61 s after the next step.
    scheduler->advance(0.53);
    EXPECT_EQ(state.windowFocusLayoutRequestID, first);
    EXPECT_EQ(appListRefreshes, 0);
    scheduler->advance(0.02);
    EXPECT_EQ(state.windowFocusLayoutRequestID, first + 1);
    EXPECT_EQ(appListRefreshes, 1);
    scheduler->advance(2);
    EXPECT_EQ(frame(), (FocusRect{0, 25, 960, 640}));
    EXPECT_EQ(count("viewport committed"), 1);
}

TEST_F(FocusLayoutSchedulerTest, TheFollowUpWithoutASessionDoesNothingAndWithTheModeOffReturnsTheDisplay) {
    struct Case {
        bool session;
        bool modeOn;
        std::vector<Capture> captures;
        int refreshes;
        uint64_t runs;
    };
    // Without a session nothing happens. With the mode off the list is refreshed and the capture
    // returned, but no run starts; with both on, one run starts.
    for (const Case& c : {Case{false, true, {}, 0, 0}, Case{true, false, {{true, true}}, 1, 0}, Case{true, true, {}, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << c.session << c.modeOn);
        // A fresh state brings the request counter back to 0, so it can be compared with the
        // case's number of runs directly.
        state = {};
        state.windowFocusMode.enabled = c.modeOn;
        video->captures.clear();
        appListRefreshes = 0;
        sessionOpen = c.session;
        runs->refreshAfterFullscreenChange();
        scheduler->advance(0.56);
        EXPECT_EQ(video->captures, c.captures);
        EXPECT_EQ(appListRefreshes, c.refreshes);
        EXPECT_EQ(state.windowFocusLayoutRequestID, c.runs);
    }
}

TEST_F(FocusLayoutSchedulerTest, TheTwoAttemptTimerRunNeverCommitsAFrameThatHasNotSettled) {
    // The application keeps nudging its window, so nothing ever settles.
    std::function<void()> drift = [&] {
        change([](SimDesktop::Window& w) { w.frame->x += 10; });
        // The nudge queues itself again, so the window shifts every 0.1 s for as long as the clock
        // advances.
        scheduler->mainQueue()->asyncAfter(0.1, drift);
    };
    scheduler->mainQueue()->asyncAfter(0.1, drift);
    startRun(0, 2, false);
    scheduler->advance(0.12 * 20);
    EXPECT_FALSE(state.activeWindowFocusLayoutRequestID);
    EXPECT_EQ(count("viewport committed"), 0);
    EXPECT_TRUE(pointerMoves.empty());
    // A run that gives up must end its pause as well, or the video would stay frozen without a
    // layout to wait for.
    EXPECT_FALSE(video->paused());
}

}  // namespace
}  // namespace tavelo
