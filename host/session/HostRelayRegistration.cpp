// The relay registration: the one open registration at the internet relay.
#include "host/session/HostController.h"

namespace tavelo {

// Opens a registration when the host runs and neither a registration nor a
// pending candidate exists. The relay transport is not wired into the host
// yet, so there is nothing to open.
void HostController::startRelayRegistration() {
    if (!started_ || relayChannel_ || pendingChannel_) return;
    relayRegisterWorkItem_.cancel();
}

}  // namespace tavelo
