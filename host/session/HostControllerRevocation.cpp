// Revoking a paired deck from the paired-devices sheet.
#include "host/session/HostController.h"

namespace tavelo {

void HostController::revokePairedDevice(const std::string& fingerprint) {
    store_->untrustPeer(fingerprint);
    pairedDeviceRegistry_->remove(fingerprint);
    updatePublished([&](HostPublishedState& s) { s.pairedDevices = pairedDeviceRegistry_->devices(); });
    const std::string shortFingerprint = fingerprint.substr(0, 8);
    diagnosticLog_->record("session", "paired device revoked fingerprint=" + shortFingerprint);
    systemLog("Paired device revoked fingerprint=" + shortFingerprint);
    // Ending the session of a connected deck that was revoked belongs with the
    // session lifecycle; until it lands the deck keeps its session.
}

}  // namespace tavelo
