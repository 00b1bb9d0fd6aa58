// Revoking a paired deck from the paired-devices sheet, and keeping the
// identity store's trusted keys in step with the paired-device list.
#include "core/secure/PairingCrypto.h"
#include "host/session/HostController.h"

namespace tavelo {

void HostController::revokePairedDevice(const std::string& fingerprint) {
    store_->untrustPeer(fingerprint);
    pairedDeviceRegistry_->remove(fingerprint);
    const auto devices = pairedDeviceRegistry_->devices();
    updatePublished([&](HostPublishedState& s) { s.pairedDevices = devices; });
    const std::string shortFingerprint = fingerprint.substr(0, 8);
    diagnosticLog_->record("session", "paired device revoked fingerprint=" + shortFingerprint);
    systemLog("Paired device revoked fingerprint=" + shortFingerprint);
    // The deck must enter the PIN again: neither the PIN nor the connection
    // code it may have kept pairs any more.
    rotateLANPIN("paired device revoked");
    rotateRelayCode("paired device revoked");
    if (connectedPeerFingerprint_ && fingerprintsMatch(*connectedPeerFingerprint_, fingerprint)) {
        endSession(sessionGeneration_, false);
        setStatus("Disconnected " + clientName_ + ": its pairing was revoked.");
    }
}

void HostController::reconcileTrustWithRegistry() {
    // While the list on disk cannot be read, what it holds is unknown.
    if (pairedDeviceRegistry_->readBlocked()) return;
    const auto trusted = store_->trustedPeerFingerprints();
    if (!trusted) return;
    for (const auto& fingerprint : *trusted) {
        if (registryLists(fingerprint)) continue;
        store_->untrustPeer(fingerprint);
        diagnosticLog_->record("session", "trusted key without a paired-device record forgotten fingerprint=" +
                                              fingerprint.substr(0, 8));
    }
}

}  // namespace tavelo
