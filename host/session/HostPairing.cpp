// The host's side of responder pairing: the machine built with the current
// secret, its events carried out, and the authenticated connection turned into
// the session.
#include "core/link/PairingCrypto.h"
#include "host/session/HostController.h"

namespace tavelo {

namespace {

const char* reasonName(PairFailureReason reason) {
    switch (reason) {
        case PairFailureReason::none: return "none";
        case PairFailureReason::wrongPIN: return "wrongPIN";
        case PairFailureReason::identityChanged: return "identityChanged";
        case PairFailureReason::protocolMismatch: return "protocolMismatch";
        case PairFailureReason::lockedOut: return "lockedOut";
        case PairFailureReason::cancelled: return "cancelled";
    }
    return "none";
}

}  // namespace

std::unique_ptr<PairingStateMachine> HostController::makeResponderPairing(bool isRelay) {
    const auto state = snapshot();
    const std::string secret = isRelay ? PairingCrypto::normalizePairingCode(state->relayCode) : state->pin;
    std::weak_ptr<HostController> weak = weak_from_this();
    auto trusted = [weak](ByteView peerKey) {
        auto self = weak.lock();
        if (!self) return false;
        const auto stored = self->store_->trustedPeerKey(PairingCrypto::fingerprint(peerKey));
        return stored && PairingCrypto::constantTimeEquals(*stored, peerKey);
    };
    auto attemptAllowed = [weak] {
        auto self = weak.lock();
        if (!self) return false;
        const auto& limiter = self->pairingAttemptLimiter_;
        return !limiter.lockedUntil || *limiter.lockedUntil - self->env_.scheduler->clock()->uptime() <= 0;
    };
    return std::make_unique<PairingStateMachine>(PairingRole::responder, PairMode::pin, secret,
                                                 PairingCrypto::pairingSalt(), identityKey(), std::move(trusted),
                                                 std::move(attemptAllowed));
}

void HostController::emit(const std::vector<PairingStateMachine::Event>& events) {
    for (const auto& event : events) {
        if (const auto* send = std::get_if<PairingStateMachine::Send>(&event)) {
            if (channel_) channel_->sendRawReliable(send->frame);
        } else if (const auto* done = std::get_if<PairingStateMachine::Completed>(&event)) {
            pairing_.reset();
            installPairedSession(done->success);
        } else if (const auto* failed = std::get_if<PairingStateMachine::Failed>(&event)) {
            pairing_.reset();
            const std::string route = currentSessionIsRelay_ ? "relay" : "LAN";
            diagnosticLog_->record("session", "pairing failed route=" + route + " reason=" + reasonName(failed->reason));
            systemLog("Pairing failed route=" + route + ": " + reasonName(failed->reason));
            const std::string status =
                "Pairing with " + clientName_ + " failed (" + reasonName(failed->reason) + ")";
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
    // Only the connection's own address may bind a datagram flow with the token.
    if (udpLane_ && transport_) {
        udpLane_->setExpectedToken(PairingCrypto::udpBindToken(success.sessionKey), transport_->remoteHost().value_or(""));
    }
    const std::string fingerprint = PairingCrypto::fingerprint(success.peerIdentityPublicKey);
    store_->trustPeer(success.peerIdentityPublicKey, fingerprint);
    connectedPeerFingerprint_ = fingerprint;
    const std::string route = currentSessionIsRelay_ ? "relay" : "LAN";
    diagnosticLog_->record("session", "pairing completed route=" + route +
                                          " mode=" + (success.mode == PairMode::pin ? "pin" : "tofu"));
    systemLog("Pairing completed route=" + route);
    beginSession();
}

}  // namespace tavelo
