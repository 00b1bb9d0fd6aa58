// The relay datagram lane of a relay session.
#include "host/session/HostController.h"

namespace tavelo {

// Relay sessions are admitted by the relay registration, which also builds
// their datagram lane; until it does, a relay session's datagrams travel over
// the relay's WebSocket and the token has nothing to bind.
void HostController::startRelayUdpLane(const Bytes&) {}

}  // namespace tavelo
