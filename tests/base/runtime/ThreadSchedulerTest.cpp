#include "base/runtime/ThreadScheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tavelo {
namespace {

// Waits (bounded) for a condition set by pool threads.
class Latch {
public:
    explicit Latch(int count) : count_(count) {}
    void countDown() {
        std::lock_guard g(m_);
        if (--count_ == 0) cv_.notify_all();
    }
    bool wait() {
        std::unique_lock l(m_);
        return cv_.wait_for(l, std::chrono::seconds(20), [&] { return count_ <= 0; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int count_;
};

TEST(ThreadScheduler, EachQueueRunsItsWorkInOrderOneAtATime) {
    auto scheduler = ThreadScheduler::create(4);
    constexpr int kQueues = 4, kItems = 2000;
    std::vector<std::shared_ptr<SerialQueue>> queues;
    std::vector<std::vector<int>> seen(kQueues);
    std::vector<std::atomic<int>> inside(kQueues);
    std::atomic<bool> overlapped{false};
    Latch done(kQueues * kItems);
    for (int q = 0; q < kQueues; ++q) queues.push_back(scheduler->makeQueue("q" + std::to_string(q)));
    std::vector<std::thread> producers;
    for (int q = 0; q < kQueues; ++q) {
        producers.emplace_back([&, q] {
            for (int i = 0; i < kItems; ++i) {
                queues[q]->async([&, q, i] {
                    if (inside[q].fetch_add(1) != 0) overlapped = true;
                    seen[q].push_back(i);
                    inside[q].fetch_sub(1);
                    done.countDown();
                });
            }
        });
    }
    for (auto& t : producers) t.join();
    ASSERT_TRUE(done.wait());
    EXPECT_FALSE(overlapped);
    for (int q = 0; q < kQueues; ++q) {
        ASSERT_EQ(seen[q].size(), static_cast<size_t>(kItems));
        for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[q][i], i);
    }
}

TEST(ThreadScheduler, SyncWaitsAndIsCurrentInside) {
    auto scheduler = ThreadScheduler::create(2);
    auto q = scheduler->makeQueue("q");
    bool inside = false;
    q->sync([&] {
        inside = q->isCurrent();
        q->sync([] {});  // re-entrant sync on the same queue runs at once
    });
    EXPECT_TRUE(inside);
    EXPECT_FALSE(q->isCurrent());
}

TEST(ThreadScheduler, CancelledDelayedWorkDoesNotRun) {
    auto scheduler = ThreadScheduler::create(2);
    auto q = scheduler->makeQueue("q");
    std::atomic<bool> cancelledRan{false};
    Latch done(1);
    auto item = q->asyncAfter(0.01, [&] { cancelledRan = true; });
    item->cancel();
    q->asyncAfter(0.05, [&] { done.countDown(); });
    ASSERT_TRUE(done.wait());
    EXPECT_FALSE(cancelledRan);
}

TEST(SystemClock, UptimeIsMonotonic) {
    SystemClock clock;
    double a = clock.uptime();
    double b = clock.uptime();
    EXPECT_LE(a, b);
}

}  // namespace
}  // namespace tavelo

namespace tavelo {
namespace {

TEST(ThreadScheduler, SyncAfterShutdownRunsOnTheCaller) {
    auto scheduler = ThreadScheduler::create(2);
    auto q = scheduler->makeQueue("q");
    scheduler->shutdown();
    bool ran = false;
    q->sync([&] { ran = true; });  // must not wait for a pool that is gone
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tavelo

namespace tavelo {
namespace {

// The work was posted, then the pool shut down before reaching it: the waiting
// caller must come back, having run the work itself.
TEST(ThreadScheduler, SyncWaitingWhenThePoolShutsDownRunsTheWorkOnTheCaller) {
    auto scheduler = ThreadScheduler::create(2);
    auto q = scheduler->makeQueue("q");
    Latch blockerRunning(1);
    Latch releaseBlocker(1);
    q->async([&] {
        blockerRunning.countDown();
        releaseBlocker.wait();
    });
    ASSERT_TRUE(blockerRunning.wait());

    std::atomic<bool> ran{false};
    std::thread::id ranOn;
    Latch syncReturned(1);
    std::thread caller([&] {
        q->sync([&] {
            ranOn = std::this_thread::get_id();
            ran = true;
        });
        syncReturned.countDown();
    });
    // Let the caller post its work behind the blocker (either order is handled).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::thread stopper([&] { scheduler->shutdown(); });
    const bool returned = syncReturned.wait();
    releaseBlocker.countDown();
    stopper.join();
    ASSERT_TRUE(returned);
    const auto callerId = caller.get_id();
    caller.join();
    EXPECT_TRUE(ran);
    EXPECT_EQ(ranOn, callerId);
}

// Every pool thread busy waiting in sync(): one on a queue that has work but no
// thread to run it, the other on the first. The pool must find a thread for it.
TEST(ThreadScheduler, QueuesWaitedOnFromEveryPoolThreadStillRun) {
    auto scheduler = ThreadScheduler::create(2);
    auto main = scheduler->mainQueue();
    auto input = scheduler->makeQueue("input");
    auto apps = scheduler->makeQueue("apps");
    Latch mainRunning(1);
    Latch appsWaiting(1);
    Latch bothDone(2);
    main->async([&] {
        mainRunning.countDown();
        appsWaiting.wait();
        input->sync([] {});
        bothDone.countDown();
    });
    ASSERT_TRUE(mainRunning.wait());
    apps->async([&] {
        appsWaiting.countDown();
        main->sync([] {});
        bothDone.countDown();
    });
    const bool finished = bothDone.wait();
    scheduler->shutdown();
    EXPECT_TRUE(finished);
}

TEST(ThreadScheduler, SyncPassesOnTheWorksException) {
    auto scheduler = ThreadScheduler::create(2);
    auto q = scheduler->makeQueue("q");
    EXPECT_THROW(q->sync([] { throw std::runtime_error("x"); }), std::runtime_error);
    scheduler->shutdown();
}

}  // namespace
}  // namespace tavelo
