#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "base/runtime/Scheduler.h"

namespace tavelo {

// Production scheduler: a pool of real threads; each queue is a strand on it, so
// its work runs one item at a time in order while queues run in parallel.
class ThreadScheduler : public Scheduler, public std::enable_shared_from_this<ThreadScheduler> {
public:
    static std::shared_ptr<ThreadScheduler> create(unsigned threads = 0);  // 0: one per core, at least 2
    ~ThreadScheduler() override;

    std::shared_ptr<SerialQueue> makeQueue(std::string label) override;
    std::shared_ptr<SerialQueue> mainQueue() override;
    std::shared_ptr<const Clock> clock() const override;

    // Stops the threads at once; work still queued or delayed does not run,
    // except work that a caller of sync() is waiting for: that caller runs it.
    void shutdown();

    struct Impl;

private:
    ThreadScheduler() = default;
    std::shared_ptr<Impl> impl_;
    std::shared_ptr<SerialQueue> main_;
};

// The machine's clocks: CLOCK_MONOTONIC (stops while suspended) and the calendar clock.
class SystemClock : public Clock {
public:
    double uptime() const override;
    int64_t uptimeNanos() const override;  // CLOCK_MONOTONIC, the clock of X11 capture times
    WallTime now() const override;
};

}  // namespace tavelo
