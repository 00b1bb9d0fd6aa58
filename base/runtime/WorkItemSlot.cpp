#include "base/runtime/WorkItemSlot.h"

namespace tavelo {

void WorkItemSlot::schedule(SerialQueue& queue, double delay, std::function<void()> work) {
    cancel();
    // The item is known only once asyncAfter returns; the wrapper reads it from
    // a holder filled right after.
    auto holder = std::make_shared<std::shared_ptr<WorkItem>>();
    std::weak_ptr<State> weakState = state_;
    auto item = queue.asyncAfter(delay, [weakState, holder, work = std::move(work)] {
        if (auto state = weakState.lock()) {
            if (state->current && state->current == *holder) state->current.reset();
        }
        work();
    });
    *holder = item;
    state_->current = std::move(item);
}

void WorkItemSlot::cancel() {
    if (state_->current) state_->current->cancel();
    state_->current.reset();
}

}  // namespace tavelo
