/*
 * Exercises the scheduling of blocks onto the main thread through perform, with a virtual
 * scheduler in place of real threads so that the order is repeatable. Blocks are handed over from
 * the input queue, the main queue or the test body, and each appends a label to a shared list that
 * is compared at the end. The guarantees are first-in first-out order, no run inside perform
 * itself, and progress while a nested loop holds the main thread.
 */
#include "host/input/HostMainRunLoop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/runtime/VirtualScheduler.h"

namespace tavelo {
namespace {

class HostMainRunLoopTest : public ::testing::Test {
protected:
    // Must precede the run loop, which takes its main queue during initialization.
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    HostMainRunLoop runLoop{scheduler->mainQueue()};
    std::shared_ptr<SerialQueue> inputQueue = scheduler->makeQueue("tavelo.host.input");
    std::vector<std::string> ran;
};

TEST_F(HostMainRunLoopTest, BlocksRunInTheOrderTheyWereScheduled) {
    inputQueue->async([&] {
        runLoop.perform([&] { ran.push_back("first"); });
        runLoop.perform([&] { ran.push_back("second"); });
    });
    scheduler->mainQueue()->async([&] { runLoop.perform([&] { ran.push_back("third"); }); });
    // Called directly from the test body, so its block is scheduled before either queue has run
    // the work that schedules the others. That is why "fourth" comes out first.
    runLoop.perform([&] { ran.push_back("fourth"); });
    scheduler->runUntilIdle();
    EXPECT_EQ(ran, (std::vector<std::string>{"fourth", "first", "second", "third"}));
}

TEST_F(HostMainRunLoopTest, NeverRunsInsidePerformEvenOnTheMainThread) {
    bool returned = false;
    bool ranBeforeReturn = false;
    scheduler->mainQueue()->async([&] {
        runLoop.perform([&] {
            // True only if the block runs while perform is still on the stack.
            ranBeforeReturn = !returned;
            ran.push_back("block");
        });
        returned = true;
    });
    scheduler->runUntilIdle();
    EXPECT_EQ(ran, std::vector<std::string>{"block"});
    EXPECT_FALSE(ranBeforeReturn);
}

// A modal panel keeps the main thread inside one piece of main-thread work that
// runs a nested loop until the panel closes. Blocks scheduled meanwhile must run
// during it, not after it.
TEST_F(HostMainRunLoopTest, RunsWhileTheMainThreadRunsAModalLoop) {
    bool modalOpen = false;
    bool closeRequested = false;
    scheduler->mainQueue()->async([&] {
        modalOpen = true;
        ran.push_back("panel opens");
        // Each turn advances virtual time by 0.1, and the limit of 100 turns ends the test even if
        // the closing block never runs.
        for (int spin = 0; spin < 100 && !closeRequested; ++spin) scheduler->advance(0.1);
        ran.push_back("panel closes");
        modalOpen = false;
    });
    // Due at 0.35, between the third and fourth turns of the nested loop, while the panel is open.
    inputQueue->asyncAfter(0.35, [&] {
        runLoop.perform([&] { ran.push_back(modalOpen ? "paste during panel" : "paste after panel"); });
        runLoop.perform([&] { ran.push_back(modalOpen ? "escape during panel" : "escape after panel"); });
    });
    inputQueue->asyncAfter(1.0, [&] { runLoop.perform([&] { closeRequested = true; }); });
    scheduler->runUntilIdle();
    // Gives late blocks a chance to run, so a wrong "after panel" label would appear in the list.
    scheduler->advance(5);
    EXPECT_EQ(ran, (std::vector<std::string>{"panel opens", "paste during panel", "escape during panel",
                                             "panel closes"}));
}

}  // namespace
}  // namespace tavelo
