#include "host/shell/HostControllerShell.h"

#include "core/link/PairingCrypto.h"

namespace tavelo::host {

HostShellState HostControllerShell::state() {
    HostShellState s;
    s.published = controller_->snapshot();
    s.hostName = controller_->hostName();
    s.hostFingerprint = PairingCrypto::fingerprint(controller_->identityKey().publicKey());
    s.connectedPeerFingerprint = controller_->connectedPeerFingerprint();
    return s;
}

// The permission requests ask the system and publish the answer at once; the
// controller's 2 s poll keeps the flags current after that.
void HostControllerShell::requestScreenRecordingPermission() {
    const bool granted = permissions_->requestScreenCaptureAccess();
    controller_->updatePublished([&](HostPublishedState& s) { s.screenRecordingGranted = granted; });
}

void HostControllerShell::requestAccessibilityPermission() {
    const bool granted = permissions_->requestAccessibility();
    controller_->updatePublished([&](HostPublishedState& s) { s.accessibilityGranted = granted; });
}

}  // namespace tavelo::host
