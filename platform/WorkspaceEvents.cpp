/*
 * Turns a workspace event into fixed text spelled like its enumerator; the views point at string
 * literals, so they stay valid for the whole run.
 */
#include "platform/WorkspaceEvents.h"

namespace tavelo::platform {

std::string_view workspaceEventName(WorkspaceEvent event) {
    switch (event) {
        case WorkspaceEvent::willSleep: return "willSleep";
        case WorkspaceEvent::didWake: return "didWake";
        case WorkspaceEvent::screensDidWake: return "screensDidWake";
        case WorkspaceEvent::sessionDidBecomeActive: return "sessionDidBecomeActive";
        case WorkspaceEvent::sessionDidResignActive: return "sessionDidResignActive";
        case WorkspaceEvent::screenParametersChanged: return "screenParametersChanged";
        case WorkspaceEvent::applicationActivated: return "applicationActivated";
        case WorkspaceEvent::hostWindowBecameKey: return "hostWindowBecameKey";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "unknown";
}

}  // namespace tavelo::platform
