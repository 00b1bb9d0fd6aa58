#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/runtime/MainRunLoop.h"
#include "base/runtime/Scheduler.h"

namespace tavelo {

// Fires `handler` on `queue` after a first delay, then every `interval` seconds
// of uptime, keeping its cadence (each deadline is the previous one plus the
// interval). An interval of zero or less fires once. Destroying the timer
// cancels it; a fire already running finishes.
class RepeatingTimer {
public:
    RepeatingTimer(std::shared_ptr<SerialQueue> queue, std::shared_ptr<const Clock> clock,
                   std::function<void()> handler);
    // A main-loop timer: fires on the run loop's queue. A default-mode timer
    // whose fire falls while the loop is in another mode fires once when the
    // loop is back in the default mode, then keeps its cadence; a common-mode
    // timer fires in every mode.
    RepeatingTimer(const std::shared_ptr<MainRunLoop>& runLoop, TimerMode mode, std::shared_ptr<const Clock> clock,
                   std::function<void()> handler);
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void start(double firstDelay, double interval);
    // Replaces the pending schedule; the old cadence never fires again.
    void reschedule(double firstDelay, double interval) { start(firstDelay, interval); }
    void cancel();
    bool isRunning() const;

private:
    struct State;
    static void arm(const std::shared_ptr<State>& state, uint64_t generation, double deadline);
    std::shared_ptr<State> state_;
};

}  // namespace tavelo
