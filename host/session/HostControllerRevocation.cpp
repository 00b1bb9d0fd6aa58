// Revoking a paired deck from the paired-devices sheet.
#include "host/session/HostController.h"

namespace tavelo {

void HostController::revokePairedDevice(const std::string& fingerprint) {
    responder_->revoke(fingerprint);
    if (slots_->peerFingerprint() && fingerprintsMatch(*slots_->peerFingerprint(), fingerprint)) {
        admission_->endSession(slots_->generation(), false);
        setStatus("Disconnected " + handshake_->deck().name + ": its pairing was revoked.");
    }
}

}  // namespace tavelo
