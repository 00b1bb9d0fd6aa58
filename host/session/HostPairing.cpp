// The events of the active candidate's pairing carried out, and the
// authenticated connection turned into the session.
#include "core/secure/PairingCrypto.h"
#include "host/session/HostController.h"

namespace tavelo {

void HostController::emit(const std::vector<PairingStateMachine::Event>& events) {
    for (const auto& event : events) {
        if (const auto* send = std::get_if<PairingStateMachine::Send>(&event)) {
            if (slots_->activeChannel()) slots_->activeChannel()->sendRawReliable(send->frame);
        } else if (const auto* done = std::get_if<PairingStateMachine::Completed>(&event)) {
            slots_->endActivePairing();
            installPairedSession(done->success);
        } else if (const auto* failed = std::get_if<PairingStateMachine::Failed>(&event)) {
            slots_->endActivePairing();
            const std::string status =
                responder_->noteFailure(failed->reason, slots_->activeIsRelay() ? "relay" : "LAN", clientName_);
            // The channel stays open 60 s; the status replaces the teardown's waiting text.
            endSession(slots_->generation(), true);
            setStatus(status);
        }
    }
}

void HostController::installPairedSession(const PairingSuccess& success) {
    slots_->cancelActiveTimeout();
    // The relay lets full-size messages through only once the session is sealed.
    slots_->seal(std::make_shared<SessionCipher>(success.sessionKey, false));
    const Bytes bindToken = PairingCrypto::udpBindToken(success.sessionKey);
    // Only the connection's own address may bind a datagram flow with the token.
    if (const auto& transport = slots_->activeConnection().transport)
        lan_->expectToken(bindToken, transport->remoteHost().value_or(""));
    if (slots_->activeIsRelay()) relay_->startLane(bindToken);

    const std::string route =
        slots_->activeIsRelay() ? PairedDeviceRegistry::routeRelay : PairedDeviceRegistry::routeLAN;
    slots_->setPeerFingerprint(responder_->noteTrusted(success, clientName_, clientModel_, route));
    responder_->noteCompleted(success.mode);
    diagnosticLog_->record("session", "pairing completed route=" + route +
                                          " mode=" + (success.mode == PairMode::pin ? "pin" : "tofu"));
    systemLog("Pairing completed route=" + route);
    beginSession();
}

void HostController::refreshIdleResponderPairings() {
    const bool renewedActive =
        slots_->renewPairingsAwaitingBegin([this](bool isRelay) { return responder_->makePairing(isRelay); });
    if (renewedActive) setStatus(pairingPrompt(clientName_, slots_->activeIsRelay()));
}

}  // namespace tavelo
