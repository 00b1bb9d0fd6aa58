#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/runtime/MainRunLoop.h"
#include "base/runtime/Scheduler.h"

namespace tavelo {

// Deterministic scheduler for tests: one driving thread, virtual time. Work runs
// only inside runUntilIdle() and advance(), in deadline order and, for equal
// deadlines, in submission order (so FIFO per queue). sync() runs its work at
// once on the caller's thread. Uptime and wall time move together in advance();
// advanceWallClock() moves wall time alone, as when the machine sleeps.
class VirtualScheduler : public Scheduler, public std::enable_shared_from_this<VirtualScheduler> {
public:
    static std::shared_ptr<VirtualScheduler> create(WallTime startWallTime = defaultStartWallTime());
    static WallTime defaultStartWallTime();  // 2026-01-01T00:00:00Z

    std::shared_ptr<SerialQueue> makeQueue(std::string label) override;
    std::shared_ptr<SerialQueue> mainQueue() override;
    std::shared_ptr<const Clock> clock() const override;

    // Runs every item due now, including items that become due while running.
    // Returns the number of items run.
    size_t runUntilIdle();
    // Moves time forward by `seconds`, running each item at its deadline.
    size_t advance(double seconds);
    // Moves only the wall clock: the machine slept or the user changed the date.
    void advanceWallClock(double seconds);
    void setWallClock(WallTime time);
    // Puts the main loop into `mode`, as a tracked menu or a modal panel does;
    // back in the default mode, held default-mode timer fires are queued.
    void setRunLoopMode(RunLoopMode mode) { mainRunLoop()->setMode(mode); }

    double uptime() const;
    WallTime now() const;
    size_t pendingCount() const;  // cancelled items excluded
    std::optional<double> nextDeadline() const;

    // Internal: used by the queues this scheduler made.
    struct Task;
    void enqueue(const std::shared_ptr<SerialQueue>& queue, double delay, std::function<void()> work,
                 std::shared_ptr<WorkItem> item);
    bool isRunning(const SerialQueue* queue) const;
    void runInline(const SerialQueue* queue, const std::function<void()>& work);

private:
    VirtualScheduler(WallTime startWallTime);
    bool runNextDueBy(double limit);

    struct Key {
        double deadline;
        uint64_t sequence;
        bool operator<(const Key& o) const {
            return deadline != o.deadline ? deadline < o.deadline : sequence < o.sequence;
        }
    };
    struct Entry {
        std::shared_ptr<SerialQueue> queue;
        std::function<void()> work;
        std::shared_ptr<WorkItem> item;
    };

    mutable std::recursive_mutex lock_;
    std::map<Key, Entry> tasks_;
    uint64_t nextSequence_ = 0;
    double uptime_ = 0;
    WallTime wall_;
    std::vector<const SerialQueue*> running_;  // stack of queues whose work is running
    std::shared_ptr<SerialQueue> main_;

    class VirtualClock : public Clock {
    public:
        explicit VirtualClock(const VirtualScheduler* scheduler) : scheduler_(scheduler) {}
        double uptime() const override { return scheduler_->uptime(); }
        WallTime now() const override { return scheduler_->now(); }

    private:
        const VirtualScheduler* scheduler_;
    };
    VirtualClock clock_;
};

}  // namespace tavelo
