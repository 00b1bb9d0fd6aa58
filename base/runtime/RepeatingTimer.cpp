/*
 * Arms one delayed work item at a time; each fire arms the next beat and then runs the handler, or
 * holds it until the main loop allows it. Queued work refers to the shared state weakly and
 * carries the generation it was armed with. Starting or cancelling raises the generation, which
 * turns older work into a no-op even when it can no longer be cancelled.
 */
#include "base/runtime/RepeatingTimer.h"

#include <algorithm>

namespace tavelo {

struct RepeatingTimer::State {
    std::shared_ptr<SerialQueue> queue;
    std::shared_ptr<const Clock> clock;
    std::function<void()> handler;
    std::shared_ptr<MainRunLoop> runLoop;  // set for main-loop timers
    TimerMode mode = TimerMode::common;
    mutable std::mutex lock;
    uint64_t generation = 0;
    double interval = 0;
    bool running = false;
    std::shared_ptr<WorkItem> pending;
    // 0 means nothing is held; the first start makes the generation 1, so no schedule uses 0.
    uint64_t heldGeneration = 0;  // the generation whose fire waits for the default mode
};

RepeatingTimer::RepeatingTimer(std::shared_ptr<SerialQueue> queue, std::shared_ptr<const Clock> clock,
                               std::function<void()> handler)
    : state_(std::make_shared<State>()) {
    state_->queue = std::move(queue);
    state_->clock = std::move(clock);
    state_->handler = std::move(handler);
}

RepeatingTimer::RepeatingTimer(const std::shared_ptr<MainRunLoop>& runLoop, TimerMode mode,
                               std::shared_ptr<const Clock> clock, std::function<void()> handler)
    : RepeatingTimer(runLoop->queue(), std::move(clock), std::move(handler)) {
    state_->runLoop = runLoop;
    state_->mode = mode;
}

RepeatingTimer::~RepeatingTimer() { cancel(); }

void RepeatingTimer::start(double firstDelay, double interval) {
    uint64_t generation;
    double deadline;
    {
        std::lock_guard guard(state_->lock);
        if (state_->pending) state_->pending->cancel();
        generation = ++state_->generation;
        state_->interval = interval;
        state_->running = true;
        deadline = state_->clock->uptime() + std::max(0.0, firstDelay);
    }
    // Called after the lock is released, because arm() takes the same non-recursive mutex.
    arm(state_, generation, deadline);
}

void RepeatingTimer::cancel() {
    std::lock_guard guard(state_->lock);
    ++state_->generation;
    state_->running = false;
    if (state_->pending) state_->pending->cancel();
    state_->pending.reset();
}

bool RepeatingTimer::isRunning() const {
    std::lock_guard guard(state_->lock);
    return state_->running;
}

void RepeatingTimer::arm(const std::shared_ptr<State>& state, uint64_t generation, double deadline) {
    std::weak_ptr<State> weak = state;
    const double delay = std::max(0.0, deadline - state->clock->uptime());
    auto item = state->queue->asyncAfter(delay, [weak, generation, deadline] {
        auto strong = weak.lock();
        if (!strong) return;
        double interval;
        {
            std::lock_guard guard(strong->lock);
            if (strong->generation != generation) return;
            interval = strong->interval;
            // A one-shot timer counts as stopped before its handler runs, so the handler sees
            // isRunning() as false and may start it again.
            if (interval <= 0) {
                strong->running = false;
                strong->pending.reset();
            }
        }
        if (interval > 0) {
            // A fire that ran late skips the missed beats instead of bursting.
            double next = deadline + interval;
            const double now = strong->clock->uptime();
            // With a deadline of 10, an interval of 2 and a time of 15, the next beat would be 12,
            // already past, so it becomes 17 and the cadence continues from there.
            if (next < now) next = now + interval;
            // Armed before the handler runs, so a cancel or restart from inside the handler also
            // drops this beat.
            arm(strong, generation, next);
        }
        if (strong->runLoop && !strong->runLoop->allows(strong->mode)) {
            // Beats missed while the loop is in another mode collapse into one.
            {
                std::lock_guard guard(strong->lock);
                if (strong->heldGeneration == generation) return;
                strong->heldGeneration = generation;
            }
            strong->runLoop->holdUntilDefaultMode([weak, generation] {
                auto held = weak.lock();
                if (!held) return;
                {
                    std::lock_guard guard(held->lock);
                    // Cleared so a later beat can be held again. The comparison protects the mark
                    // of a newer schedule, and the next check drops a fire whose timer was
                    // cancelled or restarted while it waited.
                    if (held->heldGeneration == generation) held->heldGeneration = 0;
                    if (held->generation != generation) return;
                }
                held->handler();
            });
            return;
        }
        strong->handler();
    });
    // A start or cancel may have come in while the item was being queued. Storing it then would
    // overwrite the newer schedule's item, so it is cancelled instead.
    std::lock_guard guard(state->lock);
    if (state->generation == generation) {
        state->pending = std::move(item);
    } else {
        item->cancel();
    }
}

}  // namespace tavelo
