// Revoking a paired deck from the paired-devices sheet.
#include "host/session/HostController.h"

namespace tavelo {

void HostController::revokePairedDevice(const std::string& fingerprint) {
    responder_->revoke(fingerprint);
    if (connectedPeerFingerprint_ && fingerprintsMatch(*connectedPeerFingerprint_, fingerprint)) {
        endSession(sessionGeneration_, false);
        setStatus("Disconnected " + clientName_ + ": its pairing was revoked.");
    }
}

}  // namespace tavelo
