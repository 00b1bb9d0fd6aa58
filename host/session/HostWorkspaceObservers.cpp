// The workspace's events and the two flags kept from them.
#include "host/session/HostWorkspaceObservers.h"

namespace tavelo {

HostWorkspaceObservers::HostWorkspaceObservers(std::shared_ptr<platform::WorkspaceEvents> workspace,
                                               std::shared_ptr<SerialQueue> mainQueue,
                                               std::function<void(Event)> changed)
    : workspace_(std::move(workspace)), mainQueue_(std::move(mainQueue)), state_(std::make_shared<State>()) {
    state_->changed = std::move(changed);
}

void HostWorkspaceObservers::start() {
    // A filled lifecycle_ marks the observers as started; registering again would pass each event
    // on twice. stop() empties the list, so a later start() registers afresh, while both flags
    // keep their last values.
    if (!lifecycle_.empty()) return;
    auto observe = [this](Event event, std::shared_ptr<SerialQueue> queue) {
        // The handler holds neither `this` nor a strong reference. One that runs after the
        // observers are destroyed finds the state gone and returns, while a successful lock keeps
        // the state alive until `changed` has returned.
        std::weak_ptr<State> weak = state_;
        return workspace_->observe(event, std::move(queue), [weak, event] {
            auto state = weak.lock();
            if (!state) return;
            switch (event) {
                case Event::willSleep: state->systemIsSuspending = true; break;
                case Event::didWake: state->systemIsSuspending = false; break;
                case Event::sessionDidBecomeActive: state->workspaceSessionIsActive = true; break;
                case Event::sessionDidResignActive: state->workspaceSessionIsActive = false; break;
                // Events such as screensDidWake or applicationActivated move no flag and are only
                // passed on.
                default: break;
            }
            if (state->changed) state->changed(event);
        });
    };
    for (Event event : {Event::willSleep, Event::didWake, Event::screensDidWake, Event::sessionDidBecomeActive,
                        Event::sessionDidResignActive}) {
        lifecycle_.push_back(observe(event, mainQueue_));
    }
    others_.push_back(observe(Event::screenParametersChanged, mainQueue_));
    others_.push_back(observe(Event::applicationActivated, mainQueue_));
    // Windows become key on the main thread: the handler runs where the event is posted.
    others_.push_back(observe(Event::hostWindowBecameKey, nullptr));
}

void HostWorkspaceObservers::stop() {
    // Also run by the destructor; with both lists already empty a second call does nothing.
    for (auto& observation : others_) observation.reset();
    others_.clear();
    for (auto& observation : lifecycle_) observation.reset();
    lifecycle_.clear();
}

}  // namespace tavelo
