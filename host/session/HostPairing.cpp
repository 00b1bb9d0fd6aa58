// The host's side of responder pairing: the machine built with the current
// secret, its events carried out, wrong secrets counted with the PIN and the
// connection code replaced as the counts say, and the authenticated connection
// turned into the session.
#include <cmath>

#include "core/secure/PairingCrypto.h"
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
    // A deck that asks for trust on first use is accepted only with the very
    // key it paired with, and only while the paired-device list shows it: a key
    // no list shows could never be revoked, so it is forgotten instead (or,
    // when the list was lost to a damaged file, listed again).
    auto trusted = [weak](ByteView peerKey) {
        auto self = weak.lock();
        if (!self) return false;
        const std::string fingerprint = PairingCrypto::fingerprint(peerKey);
        const auto stored = self->store_->trustedPeerKey(fingerprint);
        if (!stored || !PairingCrypto::constantTimeEquals(*stored, peerKey)) return false;
        if (self->registryLists(fingerprint)) return true;
        // While the list cannot be read, the key is neither used nor forgotten.
        if (self->pairedDeviceRegistry_->readBlocked()) return false;
        return !self->settleUnlistedTrust({fingerprint}).empty();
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
            const std::string status =
                notePairingFailure(failed->reason, currentSessionIsRelay_ ? "relay" : "LAN", clientName_);
            // The channel stays open 60 s; the status replaces the teardown's waiting text.
            endSession(sessionGeneration_, true);
            setStatus(status);
        }
    }
}

std::string HostController::notePairingFailure(PairFailureReason reason, const std::string& route,
                                               const std::string& client) {
    preAuthLog_->record("session", "pairing failed route=" + route + " reason=" + reasonName(reason));
    systemLog("Pairing failed route=" + route + ": " + reasonName(reason));
    const std::string status = "Pairing with " + client + " failed (" + reasonName(reason) + ")";
    // Only a wrong PIN or a wrong connection code counts.
    if (reason != PairFailureReason::wrongPIN) return status;

    const double now = env_.scheduler->clock()->uptime();
    const int64_t lockoutsBefore = pairingAttemptLimiter_.lockoutCount;
    pairingAttemptLimiter_.recordFailure(now);
    const bool rotatedPIN = pairingAttemptLimiter_.shouldRotateSecret();
    if (rotatedPIN) rotateLANPIN(std::to_string(pairingAttemptLimiter_.consecutiveFailures) + " consecutive wrong PINs");
    if (pairingAttemptLimiter_.lockoutCount == lockoutsBefore) return status;

    // A lock has begun: both secrets go, so nothing guessed so far stays useful.
    const int64_t seconds = pairingAttemptLimiter_.remainingLockSeconds(now);
    const std::string text = "pairing locked for " + std::to_string(seconds) + "s";
    if (!rotatedPIN) rotateLANPIN(text);
    rotateRelayCode(text);
    diagnosticLog_->record("session",
                           "pairing locked out for " + std::to_string(seconds) + "s after repeated wrong PINs");
    systemLog("Pairing locked out for " + std::to_string(seconds) + "s after repeated wrong PINs");
    return "Too many wrong PINs \u2014 pairing is paused for " + std::to_string(seconds) +
           " s; the PIN and connection code have been replaced.";
}

void HostController::installPairedSession(const PairingSuccess& success) {
    helloTimeoutWorkItem_.cancel();
    cipher_ = std::make_shared<SessionCipher>(success.sessionKey, false);
    if (channel_) channel_->installCipher(cipher_);
    // The relay lets full-size messages through only once the session is sealed.
    if (currentRelayTransport_) currentRelayTransport_->allowFullMessageSize();
    const Bytes bindToken = PairingCrypto::udpBindToken(success.sessionKey);
    // Only the connection's own address may bind a datagram flow with the token.
    if (udpLane_ && transport_) udpLane_->setExpectedToken(bindToken, transport_->remoteHost().value_or(""));
    if (currentSessionIsRelay_) startRelayUdpLane(bindToken);

    const std::string fingerprint = PairingCrypto::fingerprint(success.peerIdentityPublicKey);
    store_->trustPeer(success.peerIdentityPublicKey, fingerprint);
    const std::string route = currentSessionIsRelay_ ? PairedDeviceRegistry::routeRelay : PairedDeviceRegistry::routeLAN;
    const auto dropped = pairedDeviceRegistry_->noteTrusted(fingerprint, clientName_, clientModel_, route,
                                                            env_.scheduler->clock()->now());
    // A deck the list no longer shows keeps no trust: nobody could revoke it.
    for (const auto& old : dropped) {
        store_->untrustPeer(old);
        diagnosticLog_->record("session", "paired device dropped by the " + std::to_string(maximumPairedDevices) +
                                              "-deck limit fingerprint=" + old.substr(0, 8));
    }
    const auto devices = pairedDeviceRegistry_->devices();
    updatePublished([&](HostPublishedState& s) { s.pairedDevices = devices; });
    connectedPeerFingerprint_ = fingerprint;

    if (success.mode == PairMode::pin) {
        pairingAttemptLimiter_.recordSuccess();
        rotateLANPIN("PIN pairing completed");
    }
    diagnosticLog_->record("session", "pairing completed route=" + route +
                                          " mode=" + (success.mode == PairMode::pin ? "pin" : "tofu"));
    systemLog("Pairing completed route=" + route);
    beginSession();
}

void HostController::rotateLANPIN(const std::string& reason) {
    const std::string pin = PairingCrypto::pinFromUniformDraws([this] { return env_.random->nextU32(); });
    updatePublished([&](HostPublishedState& s) { s.pin = pin; });
    diagnosticLog_->record("session", "LAN PIN rotated (" + reason + ")");
    refreshIdleResponderPairings();
}

void HostController::rotateRelayCode(const std::string& reason) {
    const std::string code = randomPairingCode();
    updatePublished([&](HostPublishedState& s) { s.relayCode = code; });
    diagnosticLog_->record("session", "relay connection code rotated (" + reason + ")");
    refreshIdleResponderPairings();
}

void HostController::refreshIdleResponderPairings() {
    // A pairing that has received PairBegin keeps the secret it started with.
    if (pairing_ && !pairingReceivedBegin_) {
        pairing_ = makeResponderPairing(currentSessionIsRelay_);
        setStatus(pairingPrompt(clientName_, currentSessionIsRelay_));
    }
    if (pendingPairing_ && !pendingPairingReceivedBegin_) pendingPairing_ = makeResponderPairing(pendingSessionIsRelay_);
}

bool HostController::registryLists(const std::string& fingerprint) const {
    for (const auto& record : pairedDeviceRegistry_->devices()) {
        if (fingerprintsMatch(record.fingerprint, fingerprint)) return true;
    }
    return false;
}

}  // namespace tavelo
