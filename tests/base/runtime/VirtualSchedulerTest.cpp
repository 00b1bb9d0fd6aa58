/*
 * Checks the single-threaded scheduler that lets other tests control time. Work posted to its
 * queues waits until runUntilIdle runs what is due now, or advance moves the uptime forward and
 * runs what falls due on the way; sync skips the waiting and runs inline. Uptime and wall clock
 * are separate, so a test can move the wall clock alone.
 */
#include "base/runtime/VirtualScheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavelo {
namespace {

TEST(VirtualScheduler, RunsInDeadlineOrderAcrossQueuesThenFifo) {
    auto scheduler = VirtualScheduler::create();
    auto a = scheduler->makeQueue("a");
    auto b = scheduler->makeQueue("b");
    std::vector<std::string> order;
    a->asyncAfter(2.0, [&] { order.push_back("a@2"); });
    b->asyncAfter(1.0, [&] { order.push_back("b@1"); });
    a->async([&] { order.push_back("a@0 first"); });
    b->async([&] { order.push_back("b@0"); });
    a->async([&] { order.push_back("a@0 second"); });
    b->asyncAfter(2.0, [&] { order.push_back("b@2"); });

    // Returns the number of items run: the three posted without a delay, in posting order across
    // both queues.
    EXPECT_EQ(scheduler->runUntilIdle(), 3u);
    EXPECT_EQ(order, (std::vector<std::string>{"a@0 first", "b@0", "a@0 second"}));
    EXPECT_EQ(scheduler->advance(5), 3u);
    // Both items due at 2 keep their posting order, so "a@2" precedes "b@2".
    EXPECT_EQ(order, (std::vector<std::string>{"a@0 first", "b@0", "a@0 second", "b@1", "a@2", "b@2"}));
    EXPECT_DOUBLE_EQ(scheduler->uptime(), 5.0);
}

TEST(VirtualScheduler, WorkRunsAtItsDeadline) {
    auto scheduler = VirtualScheduler::create();
    auto q = scheduler->makeQueue("q");
    auto clock = scheduler->clock();
    std::vector<double> seen;
    q->asyncAfter(1.5, [&] {
        seen.push_back(clock->uptime());
        // The delay counts from the uptime inside the running item, 1.5 + 0.25 = 1.75, and the new
        // item still runs within the same advance.
        q->asyncAfter(0.25, [&] { seen.push_back(clock->uptime()); });
    });
    scheduler->advance(10);
    EXPECT_EQ(seen, (std::vector<double>{1.5, 1.75}));
}

TEST(VirtualScheduler, CancelledWorkNeverRuns) {
    auto scheduler = VirtualScheduler::create();
    auto q = scheduler->makeQueue("q");
    bool ran = false;
    auto item = q->asyncAfter(1, [&] { ran = true; });
    EXPECT_EQ(scheduler->pendingCount(), 1u);
    item->cancel();
    // A cancelled item leaves the count at once, not when its deadline passes.
    EXPECT_EQ(scheduler->pendingCount(), 0u);
    EXPECT_FALSE(scheduler->nextDeadline());
    scheduler->advance(5);
    EXPECT_FALSE(ran);
}

TEST(VirtualScheduler, RunUntilIdleDoesNotMoveTime) {
    auto scheduler = VirtualScheduler::create();
    auto q = scheduler->makeQueue("q");
    int runs = 0;
    q->asyncAfter(0.001, [&] { ++runs; });
    scheduler->runUntilIdle();
    EXPECT_EQ(runs, 0);
    // The item stays pending with its deadline unchanged, even though it is only a millisecond
    // away.
    EXPECT_EQ(scheduler->nextDeadline(), 0.001);
}

TEST(VirtualScheduler, SyncRunsInlineAndIsCurrent) {
    auto scheduler = VirtualScheduler::create();
    auto q = scheduler->makeQueue("q");
    auto main = scheduler->mainQueue();
    bool inside = false;
    bool mainInside = false;
    // Each queue is current only while its own block runs, which the nested sync checks for the
    // main queue too.
    q->sync([&] {
        inside = q->isCurrent();
        // A queue waiting for the main queue does not deadlock here.
        main->sync([&] { mainInside = main->isCurrent(); });
    });
    EXPECT_TRUE(inside);
    EXPECT_TRUE(mainInside);
    EXPECT_FALSE(q->isCurrent());
    EXPECT_EQ(main->label(), "main");
}

TEST(VirtualScheduler, WallClockAndUptimeDivergeWhenTheMachineSleeps) {
    auto scheduler = VirtualScheduler::create();
    auto clock = scheduler->clock();
    const WallTime start = clock->now();
    scheduler->advance(10);
    EXPECT_DOUBLE_EQ(clock->uptime(), 10);
    // An ordinary advance moves both clocks by the same amount.
    EXPECT_EQ(clock->now() - start, std::chrono::seconds(10));

    scheduler->advanceWallClock(3600);  // asleep for an hour
    EXPECT_DOUBLE_EQ(clock->uptime(), 10);
    EXPECT_EQ(clock->now() - start, std::chrono::seconds(3610));

    // The wall clock may also go backwards; uptime stays at 10.
    scheduler->setWallClock(start);
    EXPECT_EQ(clock->now(), start);
    EXPECT_DOUBLE_EQ(clock->uptime(), 10);
}

TEST(VirtualScheduler, QueuesMayOutliveTheScheduler) {
    std::shared_ptr<SerialQueue> q;
    {
        auto scheduler = VirtualScheduler::create();
        q = scheduler->makeQueue("q");
    }
    bool ran = false;
    // The queue outlives its scheduler here, so async must cope with having nothing to post to,
    // while sync needs no scheduler to run the block.
    q->async([&] { ran = true; });  // dropped: nothing drives it any more
    EXPECT_FALSE(ran);
    q->sync([&] { ran = true; });  // still runs inline
    EXPECT_TRUE(ran);
}

TEST(ReferenceDate, SecondsSince2001) {
    const WallTime reference = wallTimeFromReferenceDate(0);
    // From 1970 to 2001 there are 11,323 days, eight of them leap days, and 11,323 * 86,400 =
    // 978,307,200 seconds.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(reference.time_since_epoch()).count(), 978'307'200);
    // The half second shows that fractions survive the round trip.
    EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(wallTimeFromReferenceDate(123.5)), 123.5);
}

}  // namespace
}  // namespace tavelo
