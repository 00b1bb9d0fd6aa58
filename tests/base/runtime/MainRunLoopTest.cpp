/*
 * Checks how posted work and repeating timers on the main loop behave as the run loop mode
 * changes, on virtual time that moves only when a test advances it. Each test arms timers or posts
 * work, switches the mode on the scheduler, advances, then drains with runUntilIdle; the handlers
 * append to one list, and its contents are the verdict. A default-mode fire that falls due in
 * another mode is held until the mode is default again and the loop is drained.
 */
#include "base/runtime/MainRunLoop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/runtime/RepeatingTimer.h"
#include "base/runtime/VirtualScheduler.h"

namespace tavelo {
namespace {

// The loop is built from the scheduler, so the scheduler has to be declared first. Timers live in
// the test bodies and are gone before the list their handlers write to.
struct MainLoopFixture : ::testing::Test {
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<MainRunLoop> loop = scheduler->mainRunLoop();
    std::vector<std::string> fires;
};

TEST_F(MainLoopFixture, OneLoopPerSchedulerOverItsMainQueue) {
    EXPECT_EQ(scheduler->mainRunLoop(), loop);
    EXPECT_EQ(loop->queue(), scheduler->mainQueue());
    EXPECT_EQ(loop->mode(), RunLoopMode::defaultMode);
}

TEST_F(MainLoopFixture, PerformRunsInEveryModeInOrderAfterQueuedWork) {
    for (auto mode : {RunLoopMode::defaultMode, RunLoopMode::modalPanel, RunLoopMode::eventTracking}) {
        fires.clear();
        scheduler->setRunLoopMode(mode);
        // Posted before perform so that the final order proves perform lines up behind work
        // already waiting on the main queue.
        scheduler->mainQueue()->async([this] { fires.push_back("queued"); });
        loop->perform([this] {
            EXPECT_TRUE(scheduler->mainQueue()->isCurrent());
            fires.push_back("performed");
        });
        EXPECT_TRUE(fires.empty()) << "perform never runs inline";
        scheduler->runUntilIdle();
        EXPECT_EQ(fires, (std::vector<std::string>{"queued", "performed"}));
    }
}

// A default-mode poll and a common-mode renewal: while a menu is tracked only
// the common-mode timer fires; the default-mode timer fires once when tracking
// ends, then keeps its cadence.
TEST_F(MainLoopFixture, DefaultModeTimersPauseWhileTrackingCommonModeTimersDoNot) {
    // Labels carry the uptime in tenths of a second, cut to an int: a fire at 7.5 reads "poll@75".
    RepeatingTimer poll(loop, TimerMode::defaultMode, scheduler->clock(),
                        [this] { fires.push_back("poll@" + std::to_string(int(scheduler->uptime() * 10))); });
    RepeatingTimer renew(loop, TimerMode::common, scheduler->clock(),
                         [this] { fires.push_back("renew@" + std::to_string(int(scheduler->uptime() * 10))); });
    poll.start(2, 2);
    renew.start(3, 3);
    scheduler->advance(2.5);  // poll at 2
    scheduler->setRunLoopMode(RunLoopMode::eventTracking);
    scheduler->advance(5);  // t = 7.5: poll due at 4 and 6 held; renew at 3 and 6
    EXPECT_EQ(fires, (std::vector<std::string>{"poll@20", "renew@30", "renew@60"}));
    fires.clear();
    scheduler->setRunLoopMode(RunLoopMode::defaultMode);
    scheduler->runUntilIdle();  // the held beats fire once, now
    // The beats due at 4 and 6 collapse into one fire, stamped with the time it ran, 7.5, not with
    // a missed deadline.
    EXPECT_EQ(fires, (std::vector<std::string>{"poll@75"}));
    fires.clear();
    scheduler->advance(1);  // t = 8.5: poll keeps its cadence (8)
    // The late fire does not shift the grid: the next beat is 2 + 3 * 2 = 8, not 7.5 + 2 = 9.5.
    EXPECT_EQ(fires, (std::vector<std::string>{"poll@80"}));
}

TEST_F(MainLoopFixture, ModalPanelHoldsDefaultModeTimersToo) {
    RepeatingTimer poll(loop, TimerMode::defaultMode, scheduler->clock(), [this] { fires.push_back("poll"); });
    poll.start(1, 1);
    scheduler->setRunLoopMode(RunLoopMode::modalPanel);
    scheduler->advance(3.5);
    EXPECT_TRUE(fires.empty());
    scheduler->setRunLoopMode(RunLoopMode::defaultMode);
    scheduler->runUntilIdle();
    // Beats at 1, 2 and 3 passed under the modal panel, yet only one fire comes out.
    EXPECT_EQ(fires.size(), 1u);
}

TEST_F(MainLoopFixture, AHeldFireOfACancelledTimerNeverRuns) {
    auto poll = std::make_unique<RepeatingTimer>(loop, TimerMode::defaultMode, scheduler->clock(),
                                                 [this] { fires.push_back("poll"); });
    poll->start(1, 1);
    scheduler->setRunLoopMode(RunLoopMode::eventTracking);
    scheduler->advance(1.5);
    // The beat due at 1 is already held by now, so cancel has to stop a fire past its deadline,
    // not just one still waiting for it.
    poll->cancel();
    scheduler->setRunLoopMode(RunLoopMode::defaultMode);
    scheduler->runUntilIdle();
    EXPECT_TRUE(fires.empty());

    // The cancelled timer starts again at 1.5, so its beat is due at 2.5 and is held when time
    // reaches 3.
    poll->start(1, 1);
    scheduler->setRunLoopMode(RunLoopMode::eventTracking);
    scheduler->advance(1.5);
    poll.reset();  // destroyed while held
    scheduler->setRunLoopMode(RunLoopMode::defaultMode);
    scheduler->runUntilIdle();
    EXPECT_TRUE(fires.empty());
}

TEST_F(MainLoopFixture, ARestartedTimerIsNotBlockedByTheHeldFireOfItsOldSchedule) {
    RepeatingTimer poll(loop, TimerMode::defaultMode, scheduler->clock(), [this] { fires.push_back("poll"); });
    poll.start(1, 1);
    scheduler->setRunLoopMode(RunLoopMode::eventTracking);
    scheduler->advance(1.5);  // old schedule's fire held
    // Restarting at 1.5 makes the new first beat due at 1.75, which passes in the advance to 2.
    // The old held fire must neither run nor keep the new one from running.
    poll.start(0.25, 1);
    scheduler->advance(0.5);  // new schedule's fire held too
    scheduler->setRunLoopMode(RunLoopMode::defaultMode);
    scheduler->runUntilIdle();
    EXPECT_EQ(fires.size(), 1u) << "only the current schedule fires";
}

}  // namespace
}  // namespace tavelo
