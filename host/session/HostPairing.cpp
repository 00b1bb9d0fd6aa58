// The events of the active candidate's pairing carried out, and the
// authenticated connection turned into the session.
#include "core/secure/PairingCrypto.h"
#include "host/session/HostController.h"

namespace tavelo {

void HostController::emit(const std::vector<PairingStateMachine::Event>& events) {
    for (const auto& event : events) {
        if (const auto* send = std::get_if<PairingStateMachine::Send>(&event)) {
            if (slots_->active().channel) slots_->active().channel->sendRawReliable(send->frame);
        } else if (const auto* done = std::get_if<PairingStateMachine::Completed>(&event)) {
            slots_->active().pairing.reset();
            installPairedSession(done->success);
        } else if (const auto* failed = std::get_if<PairingStateMachine::Failed>(&event)) {
            slots_->active().pairing.reset();
            const std::string status =
                responder_->noteFailure(failed->reason, slots_->active().isRelay ? "relay" : "LAN", clientName_);
            // The channel stays open 60 s; the status replaces the teardown's waiting text.
            endSession(slots_->generation(), true);
            setStatus(status);
        }
    }
}

void HostController::installPairedSession(const PairingSuccess& success) {
    slots_->cancelActiveTimeout();
    slots_->active().cipher = std::make_shared<SessionCipher>(success.sessionKey, false);
    if (slots_->active().channel) slots_->active().channel->installCipher(slots_->active().cipher);
    // The relay lets full-size messages through only once the session is sealed.
    if (slots_->active().relayTransport) slots_->active().relayTransport->allowFullMessageSize();
    const Bytes bindToken = PairingCrypto::udpBindToken(success.sessionKey);
    // Only the connection's own address may bind a datagram flow with the token.
    if (slots_->active().transport) lan_->expectToken(bindToken, slots_->active().transport->remoteHost().value_or(""));
    if (slots_->active().isRelay) relay_->startLane(bindToken);

    const std::string route =
        slots_->active().isRelay ? PairedDeviceRegistry::routeRelay : PairedDeviceRegistry::routeLAN;
    slots_->active().peerFingerprint = responder_->noteTrusted(success, clientName_, clientModel_, route);
    responder_->noteCompleted(success.mode);
    diagnosticLog_->record("session", "pairing completed route=" + route +
                                          " mode=" + (success.mode == PairMode::pin ? "pin" : "tofu"));
    systemLog("Pairing completed route=" + route);
    beginSession();
}

void HostController::refreshIdleResponderPairings() {
    // A pairing that has received PairBegin keeps the secret it started with.
    if (slots_->active().pairing && !slots_->active().pairingReceivedBegin) {
        slots_->active().pairing = responder_->makePairing(slots_->active().isRelay);
        setStatus(pairingPrompt(clientName_, slots_->active().isRelay));
    }
    if (slots_->pending().pairing && !slots_->pending().pairingReceivedBegin)
        slots_->pending().pairing = responder_->makePairing(slots_->pending().isRelay);
}

}  // namespace tavelo
