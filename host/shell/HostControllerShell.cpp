/*
 * Assembles the shell's state afresh on every call, deriving the host's fingerprint from its
 * public key instead of keeping a copy.
 */
#include "host/shell/HostControllerShell.h"

#include "core/secure/PairingCrypto.h"

namespace tavelo::host {

HostShellState HostControllerShell::state() {
    HostShellState s;
    s.published = controller_->snapshot();
    s.hostName = controller_->hostName();
    s.hostFingerprint = PairingCrypto::fingerprint(controller_->identityKey().publicKey());
    s.connectedPeerFingerprint = controller_->connectedPeerFingerprint();
    return s;
}

}  // namespace tavelo::host
