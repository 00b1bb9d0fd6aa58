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
    std::vector<std::string> unlisted;
    for (const auto& fingerprint : *trusted) {
        if (!registryLists(fingerprint)) unlisted.push_back(fingerprint);
    }
    if (!unlisted.empty()) settleUnlistedTrust(unlisted);
}

std::vector<std::string> HostController::settleUnlistedTrust(const std::vector<std::string>& fingerprints) {
    if (pairedDeviceRegistry_->lostRecordsToDamage()) {
        // The damaged list cost the records, not the trust: the decks are listed
        // again so the user sees them and can revoke them.
        pairedDeviceRegistry_->noteRecovered(fingerprints);
        for (const auto& fingerprint : fingerprints) {
            diagnosticLog_->record("session", "paired-device record made again for a trusted key fingerprint=" +
                                                  fingerprint.substr(0, 8));
        }
        const auto devices = pairedDeviceRegistry_->devices();
        updatePublished([&](HostPublishedState& s) { s.pairedDevices = devices; });
        return fingerprints;
    }
    for (const auto& fingerprint : fingerprints) {
        store_->untrustPeer(fingerprint);
        diagnosticLog_->record("session", "trusted key without a paired-device record forgotten fingerprint=" +
                                              fingerprint.substr(0, 8));
    }
    return {};
}

}  // namespace tavelo
