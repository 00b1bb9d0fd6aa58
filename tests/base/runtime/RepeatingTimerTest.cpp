/*
 * Checks when a repeating timer fires, using virtual time so that the recorded uptimes can be
 * compared exactly. A test starts the timer with a first delay and an interval, advances the
 * scheduler, and may reschedule, cancel or destroy the timer between advances. The handlers record
 * the uptime of each fire, so a beat that is lost, doubled or shifted shows up in the list.
 */
#include "base/runtime/RepeatingTimer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/runtime/VirtualScheduler.h"

namespace tavelo {
namespace {

// The timer is declared last and so destroyed first, while the list and scheduler its handler uses
// still exist.
struct TimerFixture : ::testing::Test {
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<SerialQueue> queue = scheduler->makeQueue("timer");
    std::vector<double> fires;
    std::unique_ptr<RepeatingTimer> timer = std::make_unique<RepeatingTimer>(
        queue, scheduler->clock(), [this] { fires.push_back(scheduler->uptime()); });
};

TEST_F(TimerFixture, FiresAfterTheFirstDelayThenAtItsCadence) {
    timer->start(0.5, 2.0);
    EXPECT_TRUE(timer->isRunning());
    scheduler->advance(7);
    EXPECT_EQ(fires, (std::vector<double>{0.5, 2.5, 4.5, 6.5}));
}

TEST_F(TimerFixture, RescheduledMidFlightKeepsTheNewCadence) {
    timer->start(1.0, 1.0);
    scheduler->advance(2.5);  // fires at 1 and 2
    timer->reschedule(0.25, 3.0);
    scheduler->advance(7);
    // Rescheduling at 2.5 drops the beat due at 3: the new delay gives 2.75, then every 3 seconds
    // 5.75 and 8.75.
    EXPECT_EQ(fires, (std::vector<double>{1, 2, 2.75, 5.75, 8.75}));
}

TEST_F(TimerFixture, RescheduleFromInsideTheHandler) {
    int count = 0;
    // The handler needs the timer it is being built into, so it reads the address through this
    // holder, which must be filled before the timer starts.
    auto self = std::make_shared<RepeatingTimer*>(nullptr);
    RepeatingTimer inner(queue, scheduler->clock(), [&] {
        fires.push_back(scheduler->uptime());
        if (++count == 2) (*self)->reschedule(5, 5);
    });
    *self = &inner;
    inner.start(1, 1);
    scheduler->advance(13);
    // The second fire, at 2, sets the next to 2 + 5 = 7. A 3 in the list would mean the old
    // interval was armed again after the handler returned.
    EXPECT_EQ(fires, (std::vector<double>{1, 2, 7, 12}));
}

TEST_F(TimerFixture, CancelStopsIt) {
    timer->start(1, 1);
    scheduler->advance(2.5);
    timer->cancel();
    EXPECT_FALSE(timer->isRunning());
    scheduler->advance(10);
    EXPECT_EQ(fires, (std::vector<double>{1, 2}));
    // Cancelling also leaves no entry waiting in the scheduler.
    EXPECT_EQ(scheduler->pendingCount(), 0u);
}

TEST_F(TimerFixture, DestroyingTheTimerCancelsIt) {
    timer->start(1, 1);
    scheduler->advance(1.5);
    timer.reset();
    scheduler->advance(10);
    EXPECT_EQ(fires, (std::vector<double>{1}));
}

TEST_F(TimerFixture, ZeroIntervalFiresOnce) {
    timer->start(3, 0);
    scheduler->advance(10);
    EXPECT_EQ(fires, (std::vector<double>{3}));
    // An interval of 0 means a single shot, after which the timer counts as stopped.
    EXPECT_FALSE(timer->isRunning());
}

TEST(RepeatingTimers, SeveralQueuesFireInOneDeadlineOrder) {
    auto scheduler = VirtualScheduler::create();
    std::vector<std::pair<std::string, double>> fires;
    // The name is captured by value because the parameter is gone once record returns.
    auto record = [&](const char* name) { return [&, name] { fires.emplace_back(name, scheduler->uptime()); }; };
    RepeatingTimer video(scheduler->makeQueue("video"), scheduler->clock(), record("video"));
    RepeatingTimer audio(scheduler->makeQueue("audio"), scheduler->clock(), record("audio"));
    RepeatingTimer heartbeat(scheduler->makeQueue("heartbeat"), scheduler->clock(), record("heartbeat"));
    heartbeat.start(1.0, 1.0);
    video.start(0.25, 0.5);
    audio.start(0.75, 0.75);
    scheduler->advance(1.6);
    heartbeat.cancel();  // its next fire at 2.0 never runs
    scheduler->advance(0.7);
    // Equal deadlines run in the order they were armed.
    const std::vector<std::pair<std::string, double>> expected = {
        {"video", 0.25}, {"audio", 0.75}, {"video", 0.75}, {"heartbeat", 1.0}, {"video", 1.25},
        {"audio", 1.5},  {"video", 1.75}, {"audio", 2.25}, {"video", 2.25}};
    // At 0.75 audio comes first, armed at 0 while video was armed again at 0.25. At 2.25 it leads
    // again, armed at 1.5 against 1.75.
    EXPECT_EQ(fires, expected);
}

TEST_F(TimerFixture, WallClockJumpsDoNotMoveTheTimer) {
    timer->start(10, 10);
    scheduler->advanceWallClock(3600);
    // Uptime is still 0 after the jump, so the deadline at 10 has not come.
    scheduler->runUntilIdle();
    EXPECT_TRUE(fires.empty());
    scheduler->advance(10);
    EXPECT_EQ(fires, (std::vector<double>{10}));
}

}  // namespace
}  // namespace tavelo
