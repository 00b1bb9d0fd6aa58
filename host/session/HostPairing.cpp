// The events of the active candidate's pairing carried out, and the
// authenticated connection turned into the session.
#include "core/secure/PairingCrypto.h"
#include "host/session/HostController.h"

namespace tavelo {

void HostController::emit(const std::vector<PairingStateMachine::Event>& events) {
    for (const auto& event : events) {
        if (const auto* send = std::get_if<PairingStateMachine::Send>(&event)) {
            if (channel_) channel_->sendRawReliable(send->frame);
        } else if (const auto* done = std::get_if<PairingStateMachine::Completed>(&event)) {
            pairing_.reset();
            installPairedSession(done->success);
        } else if (const auto* failed = std::get_if<PairingStateMachine::Failed>(&event)) {
            pairing_.reset();
            const std::string status =
                responder_->noteFailure(failed->reason, currentSessionIsRelay_ ? "relay" : "LAN", clientName_);
            // The channel stays open 60 s; the status replaces the teardown's waiting text.
            endSession(sessionGeneration_, true);
            setStatus(status);
        }
    }
}

void HostController::installPairedSession(const PairingSuccess& success) {
    helloTimeoutWorkItem_.cancel();
    cipher_ = std::make_shared<SessionCipher>(success.sessionKey, false);
    if (channel_) channel_->installCipher(cipher_);
    // The relay lets full-size messages through only once the session is sealed.
    if (currentRelayTransport_) currentRelayTransport_->allowFullMessageSize();
    const Bytes bindToken = PairingCrypto::udpBindToken(success.sessionKey);
    // Only the connection's own address may bind a datagram flow with the token.
    if (transport_) lan_->expectToken(bindToken, transport_->remoteHost().value_or(""));
    if (currentSessionIsRelay_) relay_->startLane(bindToken);

    const std::string route = currentSessionIsRelay_ ? PairedDeviceRegistry::routeRelay : PairedDeviceRegistry::routeLAN;
    connectedPeerFingerprint_ = responder_->noteTrusted(success, clientName_, clientModel_, route);
    responder_->noteCompleted(success.mode);
    diagnosticLog_->record("session", "pairing completed route=" + route +
                                          " mode=" + (success.mode == PairMode::pin ? "pin" : "tofu"));
    systemLog("Pairing completed route=" + route);
    beginSession();
}

void HostController::refreshIdleResponderPairings() {
    // A pairing that has received PairBegin keeps the secret it started with.
    if (pairing_ && !pairingReceivedBegin_) {
        pairing_ = responder_->makePairing(currentSessionIsRelay_);
        setStatus(pairingPrompt(clientName_, currentSessionIsRelay_));
    }
    if (pendingPairing_ && !pendingPairingReceivedBegin_) pendingPairing_ = responder_->makePairing(pendingSessionIsRelay_);
}

}  // namespace tavelo
