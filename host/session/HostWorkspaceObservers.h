#pragma once

// What the workspace tells the host, from start() until stop(): the system
// going to sleep and waking, the screens waking, the user session becoming
// active or switched away, the screen configuration changing, another
// application activated and a host window becoming key. Keeps whether the
// system is going to sleep and whether the user session is active, both set
// before the event is passed on. Uses no other part: the controller decides
// what each event means for the session. Main thread, except the host window
// becoming key, passed on where it is posted.

#include <functional>
#include <memory>
#include <vector>

#include "base/runtime/Scheduler.h"
#include "platform/WorkspaceEvents.h"

namespace tavelo {

class HostWorkspaceObservers {
public:
    using Event = platform::WorkspaceEvent;

    // `changed` hears every observed event.
    HostWorkspaceObservers(std::shared_ptr<platform::WorkspaceEvents> workspace,
                           std::shared_ptr<SerialQueue> mainQueue, std::function<void(Event)> changed);
    ~HostWorkspaceObservers() { stop(); }
    HostWorkspaceObservers(const HostWorkspaceObservers&) = delete;
    HostWorkspaceObservers& operator=(const HostWorkspaceObservers&) = delete;

    // Observes every event, in the order of the enumeration; once.
    void start();
    // Ends the screen, application and window observations, then the
    // lifecycle ones; nothing is passed on afterwards.
    void stop();

    bool systemIsSuspending() const { return state_->systemIsSuspending; }
    bool workspaceSessionIsActive() const { return state_->workspaceSessionIsActive; }

private:
    struct State {
        bool systemIsSuspending = false;
        bool workspaceSessionIsActive = true;
        std::function<void(Event)> changed;
    };
    std::shared_ptr<platform::WorkspaceEvents> workspace_;
    std::shared_ptr<SerialQueue> mainQueue_;
    std::shared_ptr<State> state_;  // the handlers hold it weakly
    std::vector<std::unique_ptr<platform::WorkspaceEvents::Observation>> lifecycle_;
    std::vector<std::unique_ptr<platform::WorkspaceEvents::Observation>> others_;
};

}  // namespace tavelo
