#pragma once

#include <functional>
#include <memory>

#include "base/runtime/Scheduler.h"

namespace tavelo {

// One pending work item per purpose (a listener restart, a hello timeout, ...):
// scheduling cancels and replaces the item already waiting. The slot empties
// itself when its item starts to run. Used from the queue it schedules on.
class WorkItemSlot {
public:
    WorkItemSlot() = default;
    ~WorkItemSlot() = default;
    WorkItemSlot(const WorkItemSlot&) = delete;
    WorkItemSlot& operator=(const WorkItemSlot&) = delete;

    // Cancels the waiting item, then runs `work` on `queue` after `delay`
    // seconds unless it is cancelled or replaced first.
    void schedule(SerialQueue& queue, double delay, std::function<void()> work);
    // Cancels the waiting item, if any, and empties the slot.
    void cancel();
    // True while an item waits.
    bool isPending() const { return state_->current != nullptr; }

private:
    struct State {
        std::shared_ptr<WorkItem> current;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tavelo
