#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/runtime/Scheduler.h"

namespace tavelo::platform {

// Notifications of the user's workspace that the host observes: system sleep
// and wake, the displays waking, the user's session becoming active or being
// switched away, a change of the screen configuration, another application
// becoming active, and one of the host's own windows becoming key.
enum class WorkspaceEvent {
    willSleep,
    didWake,
    screensDidWake,
    sessionDidBecomeActive,
    sessionDidResignActive,
    screenParametersChanged,
    applicationActivated,
    hostWindowBecameKey,
};

std::string_view workspaceEventName(WorkspaceEvent event);

class WorkspaceEvents {
public:
    // Observing lasts until the observation is destroyed; no handler runs after that.
    class Observation {
    public:
        virtual ~Observation() = default;
    };

    virtual ~WorkspaceEvents() = default;

    // Calls `handler` on `queue` for every `event` from now on; with no queue,
    // on the thread that posts the event.
    virtual std::unique_ptr<Observation> observe(WorkspaceEvent event, std::shared_ptr<SerialQueue> queue,
                                                 std::function<void()> handler) = 0;
};

}  // namespace tavelo::platform
