/*
 * Holds timer fires back while the main loop is outside the default mode and queues them when it
 * returns.
 */
#include "base/runtime/MainRunLoop.h"

namespace tavelo {

void MainRunLoop::setMode(RunLoopMode mode) {
    std::vector<std::function<void()>> released;
    {
        std::lock_guard guard(heldLock_);
        // Changed under the lock that guards `held_`, so no fire can be held on an outdated mode
        // after the swap and get stuck.
        mode_.store(mode, std::memory_order_release);
        if (mode == RunLoopMode::defaultMode) released.swap(held_);
    }
    for (auto& fire : released) queue_->async(std::move(fire));
}

void MainRunLoop::holdUntilDefaultMode(std::function<void()> fire) {
    {
        std::lock_guard guard(heldLock_);
        if (mode_.load(std::memory_order_acquire) != RunLoopMode::defaultMode) {
            held_.push_back(std::move(fire));
            return;
        }
    }
    queue_->async(std::move(fire));
}

}  // namespace tavelo
