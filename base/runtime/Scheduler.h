#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tavelo {

using WallTime = std::chrono::system_clock::time_point;

// A unit of delayed work that can be cancelled before it runs.
class WorkItem {
public:
    void cancel() { cancelled_.store(true, std::memory_order_release); }
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> cancelled_{false};
};

// Work submitted to one queue runs one item at a time, in submission order
// (delayed work in deadline order).
class SerialQueue {
public:
    virtual ~SerialQueue() = default;
    virtual const std::string& label() const = 0;
    virtual void async(std::function<void()> work) = 0;
    // Runs `work` after `seconds` of uptime unless the returned item is cancelled first.
    virtual std::shared_ptr<WorkItem> asyncAfter(double seconds, std::function<void()> work) = 0;
    // Runs `work` on the queue and waits for it; runs it at once when called on the queue.
    virtual void sync(std::function<void()> work) = 0;
    // True while the calling code runs as work of this queue.
    virtual bool isCurrent() const = 0;
};

// Two separate time sources: uptime is monotonic and stops while the machine
// sleeps; wall time is the calendar time and may jump.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double uptime() const = 0;  // seconds
    // The same monotonic clock in nanoseconds: the one time base of capture
    // presentation times, re-encodes and resume times on the host.
    virtual int64_t uptimeNanos() const { return static_cast<int64_t>(uptime() * 1e9 + 0.5); }
    virtual WallTime now() const = 0;
};

class MainRunLoop;

// Makes queues and hands out the main queue and the clock. Components receive
// these instead of reading the real clock or sleeping.
class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual std::shared_ptr<SerialQueue> makeQueue(std::string label) = 0;
    virtual std::shared_ptr<SerialQueue> mainQueue() = 0;
    virtual std::shared_ptr<const Clock> clock() const = 0;

    // The main loop (run-loop modes and perform) over mainQueue(), made on first use.
    std::shared_ptr<MainRunLoop> mainRunLoop();

private:
    std::mutex runLoopLock_;
    std::shared_ptr<MainRunLoop> runLoop_;
};

// Seconds since 2001-01-01 00:00:00 UTC, the reference date of stored dates.
double secondsSinceReferenceDate(WallTime time);
WallTime wallTimeFromReferenceDate(double seconds);

}  // namespace tavelo
