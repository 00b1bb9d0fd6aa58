/*
 * Checks a slot that holds at most one delayed item: scheduling puts the item on a queue and
 * replaces the one still waiting, and cancel empties the slot. Virtual time lets the tests step
 * just past a deadline.
 */
#include "base/runtime/WorkItemSlot.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/runtime/VirtualScheduler.h"

namespace tavelo {
namespace {

struct SlotFixture : ::testing::Test {
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<SerialQueue> main = scheduler->mainQueue();
    WorkItemSlot slot;
    std::vector<int> ran;
};

TEST_F(SlotFixture, SchedulingReplacesTheWaitingItem) {
    slot.schedule(*main, 1.0, [this] { ran.push_back(1); });
    scheduler->advance(0.5);
    slot.schedule(*main, 1.0, [this] { ran.push_back(2); });
    EXPECT_TRUE(slot.isPending());
    // Now at 1.1, past the first deadline at 1.0 but short of the replacement's at 0.5 + 1.0 =
    // 1.5.
    scheduler->advance(0.6);  // the first deadline passes: nothing
    EXPECT_TRUE(ran.empty());
    scheduler->advance(0.5);
    EXPECT_EQ(ran, std::vector<int>{2});
    EXPECT_FALSE(slot.isPending()) << "the slot empties when its item runs";
}

TEST_F(SlotFixture, CancelEmptiesAndNothingRuns) {
    slot.schedule(*main, 0.2, [this] { ran.push_back(1); });
    slot.cancel();
    EXPECT_FALSE(slot.isPending());
    scheduler->advance(1);
    EXPECT_TRUE(ran.empty());
    slot.cancel();  // harmless when empty
}

TEST_F(SlotFixture, TheRunningItemMayScheduleItsSuccessor) {
    slot.schedule(*main, 0.1, [this] {
        ran.push_back(1);
        // The slot empties before its item runs; emptying it afterwards would lose the successor
        // scheduled here.
        EXPECT_FALSE(slot.isPending());
        slot.schedule(*main, 0.1, [this] { ran.push_back(2); });
    });
    scheduler->advance(1);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_FALSE(slot.isPending());
}

TEST_F(SlotFixture, AnItemOutlivingItsSlotStillRunsHarmlessly) {
    {
        WorkItemSlot local;
        // Destroying the slot does not cancel its item, so the work may capture only what outlives
        // the slot, here the fixture.
        local.schedule(*main, 0.1, [this] { ran.push_back(7); });
    }
    scheduler->advance(1);
    EXPECT_EQ(ran, std::vector<int>{7});
}

}  // namespace
}  // namespace tavelo
