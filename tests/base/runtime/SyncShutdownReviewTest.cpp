// sync() on a real thread pool that shuts down around it: the caller always
// gets control back, and the work runs exactly once, on the pool or on the caller.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/runtime/ThreadScheduler.h"

namespace tavelo {
namespace {

// Runs `body` on its own thread; a hang ends the whole test program, since a
// stuck thread cannot be taken back.
void withinSeconds(int seconds, const std::function<void()>& body) {
    std::packaged_task<void()> task(body);
    auto done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
        ADD_FAILURE() << "sync() did not return within " << seconds << " s";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    runner.join();
    done.get();
}

enum class Ending { shutdown, release };

// The work is queued behind a busy item when the pool ends; the busy item lets
// go while the pool is ending.
TEST(SyncShutdownReview, WorkQueuedBehindBusyItemWhenThePoolEnds) {
    withinSeconds(60, [] {
        for (Ending ending : {Ending::shutdown, Ending::release}) {
            for (int round = 0; round < 150; ++round) {
                auto pool = ThreadScheduler::create(2);
                auto queue = pool->makeQueue("review");
                std::atomic<bool> letGo{false};
                std::atomic<int> ran{0};
                std::atomic<bool> waiting{false};
                queue->async([&] {
                    while (!letGo) std::this_thread::yield();
                });
                std::thread caller([&] {
                    waiting = true;
                    queue->sync([&] { ++ran; });
                });
                while (!waiting) std::this_thread::yield();
                for (int i = 0; i < round % 7; ++i) std::this_thread::yield();
                std::thread stopper([&] {
                    if (ending == Ending::shutdown) {
                        pool->shutdown();
                    } else {
                        pool.reset();  // the last owner lets go
                    }
                });
                for (int i = 0; i < round % 5; ++i) std::this_thread::yield();
                letGo = true;
                stopper.join();
                caller.join();
                ASSERT_EQ(ran.load(), 1) << "round " << round;
            }
        }
    });
}

// A sync made from a pool thread to another queue while the pool shuts down.
TEST(SyncShutdownReview, SyncFromAPoolThreadDuringShutdown) {
    withinSeconds(60, [] {
        for (int round = 0; round < 100; ++round) {
            auto pool = ThreadScheduler::create(2);
            auto first = pool->makeQueue("first");
            auto second = pool->makeQueue("second");
            std::atomic<bool> letGo{false};
            std::atomic<int> ran{0};
            std::atomic<bool> returned{false};
            second->async([&] {
                while (!letGo) std::this_thread::yield();
            });
            first->async([&] {
                second->sync([&] { ++ran; });
                returned = true;
            });
            std::thread stopper([&] { pool->shutdown(); });
            for (int i = 0; i < round % 9; ++i) std::this_thread::yield();
            letGo = true;
            stopper.join();
            // The first item may never have started (the pool stopped first); if it
            // did, its sync returned and the work ran once.
            if (returned) {
                EXPECT_EQ(ran.load(), 1) << "round " << round;
            }
            EXPECT_LE(ran.load(), 1);
        }
    });
}

// Many callers, several queues, the pool ending at an arbitrary moment: every
// call returns and every returned call's work ran exactly once.
TEST(SyncShutdownReview, ManyCallersWhileThePoolEnds) {
    withinSeconds(60, [] {
        for (int round = 0; round < 40; ++round) {
            auto pool = ThreadScheduler::create(3);
            std::vector<std::shared_ptr<SerialQueue>> queues;
            for (int q = 0; q < 3; ++q) queues.push_back(pool->makeQueue("q" + std::to_string(q)));
            std::atomic<int> calls{0};
            std::atomic<int> ran{0};
            std::atomic<bool> stop{false};
            std::vector<std::thread> callers;
            for (int c = 0; c < 4; ++c) {
                callers.emplace_back([&, c] {
                    for (int i = 0; !stop && i < 2000; ++i) {
                        queues[static_cast<size_t>((c + i) % 3)]->sync([&] { ++ran; });
                        ++calls;
                    }
                });
            }
            while (calls < 20 * (round % 5 + 1)) std::this_thread::yield();
            pool->shutdown();
            // After the end, sync still returns at once with the work done.
            queues[0]->sync([&] { ++ran; });
            ++calls;
            stop = true;
            for (auto& t : callers) t.join();
            ASSERT_EQ(ran.load(), calls.load()) << "round " << round;
        }
    });
}

}  // namespace
}  // namespace tavelo
