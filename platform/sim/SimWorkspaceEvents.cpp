/*
 * Delivers posted events to registered handlers, on each observer's queue or directly. observe()
 * returns a token whose destruction removes the observer, and the lock guards the observers, their
 * handlers and the history.
 */
#include "platform/sim/SimWorkspaceEvents.h"

namespace tavelo::platform {

// Ties a registration to the token's lifetime. The weak owner lets a token outlive the event
// source.
class SimWorkspaceEvents::SimObservation final : public WorkspaceEvents::Observation {
public:
    SimObservation(std::weak_ptr<SimWorkspaceEvents> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}
    ~SimObservation() override {
        if (auto owner = owner_.lock()) owner->end(id_);
    }

private:
    std::weak_ptr<SimWorkspaceEvents> owner_;
    uint64_t id_;
};

std::shared_ptr<SimWorkspaceEvents> SimWorkspaceEvents::create() {
    return std::shared_ptr<SimWorkspaceEvents>(new SimWorkspaceEvents());
}

std::unique_ptr<WorkspaceEvents::Observation> SimWorkspaceEvents::observe(WorkspaceEvent event,
                                                                         std::shared_ptr<SerialQueue> queue,
                                                                         std::function<void()> handler) {
    std::lock_guard guard(lock_);
    const uint64_t id = nextID_++;
    // The handler sits behind a shared pointer so that copies taken by post() see it emptied when
    // the observation ends.
    observers_.emplace(id, Observer{event, std::move(queue), std::make_shared<std::function<void()>>(std::move(handler))});
    history_.push_back("observe " + std::string(workspaceEventName(event)));
    return std::make_unique<SimObservation>(weak_from_this(), id);
}

void SimWorkspaceEvents::end(uint64_t id) {
    std::lock_guard guard(lock_);
    auto it = observers_.find(id);
    if (it == observers_.end()) return;
    history_.push_back("remove " + std::string(workspaceEventName(it->second.event)));
    // The handler may still be queued: it is emptied so that it does nothing.
    *it->second.handler = nullptr;
    observers_.erase(it);
}

// Collects matching observers under the lock but delivers after releasing it, so a handler may
// observe, post or end observations itself.
void SimWorkspaceEvents::post(WorkspaceEvent event) {
    std::vector<Observer> targets;
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, observer] : observers_) {
            if (observer.event == event) targets.push_back(observer);
        }
    }
    for (auto& target : targets) {
        auto handler = target.handler;
        auto deliver = [this, handler, weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            std::function<void()> copy;
            {
                std::lock_guard guard(lock_);
                // Read at delivery time, so an observation ended after the post is skipped. Once
                // copied, the handler runs even if end() comes in meanwhile.
                copy = *handler;
            }
            if (copy) copy();
        };
        // Without a queue the handler runs on the posting thread before post() returns.
        if (target.queue) {
            target.queue->async(std::move(deliver));
        } else {
            deliver();
        }
    }
}

size_t SimWorkspaceEvents::observerCount(WorkspaceEvent event) const {
    std::lock_guard guard(lock_);
    size_t count = 0;
    for (const auto& [id, observer] : observers_) count += observer.event == event ? 1 : 0;
    return count;
}

std::vector<std::string> SimWorkspaceEvents::history() const {
    std::lock_guard guard(lock_);
    return history_;
}

}  // namespace tavelo::platform
