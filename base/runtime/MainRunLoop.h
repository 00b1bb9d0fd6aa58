#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/runtime/Scheduler.h"

namespace tavelo {

// The modes the main loop runs in. While a menu is tracked or a modal panel is
// up, the loop runs in that mode instead of the default one.
enum class RunLoopMode { defaultMode, modalPanel, eventTracking };

// Which modes a main-loop timer fires in: the default mode only, or the common
// modes (default, modal panel and event tracking).
enum class TimerMode { defaultMode, common };

// The main loop over the main queue. Work handed to perform() runs in every
// mode; default-mode timers hold their fires while the loop is in another mode
// and fire once when it is back in the default mode. Any thread may call it.
class MainRunLoop {
public:
    explicit MainRunLoop(std::shared_ptr<SerialQueue> mainQueue) : queue_(std::move(mainQueue)) {}
    MainRunLoop(const MainRunLoop&) = delete;
    MainRunLoop& operator=(const MainRunLoop&) = delete;

    const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

    // Runs `work` on the main loop in every mode, after the work already queued,
    // and wakes the loop.
    void perform(std::function<void()> work) { queue_->async(std::move(work)); }

    RunLoopMode mode() const { return mode_.load(std::memory_order_acquire); }
    // Entering the default mode releases the held default-mode fires, in the
    // order they were held, onto the main queue.
    void setMode(RunLoopMode mode);
    // Whether a timer of `timerMode` may fire in the current mode.
    bool allows(TimerMode timerMode) const {
        return timerMode == TimerMode::common || mode() == RunLoopMode::defaultMode;
    }

    // Holds `fire` until the loop is back in the default mode (runs it on the
    // main queue at once when it already is).
    void holdUntilDefaultMode(std::function<void()> fire);

private:
    std::shared_ptr<SerialQueue> queue_;
    std::atomic<RunLoopMode> mode_{RunLoopMode::defaultMode};
    std::mutex heldLock_;
    std::vector<std::function<void()>> held_;
};

}  // namespace tavelo
