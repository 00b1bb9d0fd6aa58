// The responder's secrets, its attempt limiter and the trust it keeps in step
// with the paired-device list.
#include "host/session/HostPairingResponder.h"


#include "core/secure/PairingCrypto.h"

namespace tavelo {

namespace {

// The name goes into the logs and also into the status line that noteFailure returns. A value
// outside the enumerators reads as "none".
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

// The object has to be owned by a shared_ptr, because makePairing takes weak_from_this(). Without
// an owner that pointer would be empty, and both of the pairing's callbacks would refuse.
std::shared_ptr<HostPairingResponder> HostPairingResponder::create(
    std::shared_ptr<Scheduler> scheduler, std::shared_ptr<RandomSource> random, std::shared_ptr<IdentityStore> store,
    std::shared_ptr<PairedDeviceRegistry> registry, std::shared_ptr<HostDiagnosticLog> diagnosticLog,
    std::shared_ptr<platform::DiagnosticSink> preAuthLog, std::function<void(const std::string&)> systemLog,
    Hooks hooks) {
    return std::shared_ptr<HostPairingResponder>(new HostPairingResponder(
        std::move(scheduler), std::move(random), std::move(store), std::move(registry), std::move(diagnosticLog),
        std::move(preAuthLog), std::move(systemLog), std::move(hooks)));
}

HostPairingResponder::HostPairingResponder(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<RandomSource> random,
                                           std::shared_ptr<IdentityStore> store,
                                           std::shared_ptr<PairedDeviceRegistry> registry,
                                           std::shared_ptr<HostDiagnosticLog> diagnosticLog,
                                           std::shared_ptr<platform::DiagnosticSink> preAuthLog,
                                           std::function<void(const std::string&)> systemLog, Hooks hooks)
    : scheduler_(std::move(scheduler)),
      random_(std::move(random)),
      store_(std::move(store)),
      registry_(std::move(registry)),
      diagnosticLog_(std::move(diagnosticLog)),
      preAuthLog_(std::move(preAuthLog)),
      systemLog_(std::move(systemLog)),
      hooks_(std::move(hooks)) {}

// Sets the first PIN and connection code. Unlike the rotate methods it writes no log line and
// doesn't call secretsRotated. It has to run before makePairing, which reads both members.
void HostPairingResponder::issueSecrets() {
    pin_ = PairingCrypto::pinFromUniformDraws([this] { return random_->nextU32(); });
    relayCode_ = randomPairingCode();
    hooks_.publishPIN(pin_);
    hooks_.publishRelayCode(relayCode_);
}

// The secret is picked at this moment, so a later rotation calls for a new state machine; the
// controller's refreshIdleResponderPairings calls this method again for pairings still awaiting
// their begin. The relay code, which contains a hyphen, is normalized first, while the PIN is used
// as it stands. The callbacks hold a weak reference, so a pairing doesn't keep the responder alive
// and gets a refusal once it is gone.
std::unique_ptr<PairingStateMachine> HostPairingResponder::makePairing(bool isRelay) {
    const std::string secret = isRelay ? PairingCrypto::normalizePairingCode(relayCode_) : pin_;
    std::weak_ptr<HostPairingResponder> weak = weak_from_this();
    // A deck that asks for trust on first use is accepted only with the very
    // key it paired with, and only while the paired-device list shows it: a key
    // no list shows could never be revoked, so it is forgotten instead (or,
    // when the list was lost to a damaged file, listed again).
    auto trusted = [weak](ByteView peerKey) {
        auto self = weak.lock();
        if (!self) return false;
        const std::string fingerprint = PairingCrypto::fingerprint(peerKey);
        const auto stored = self->store_->trustedPeerKey(fingerprint);
        // The fingerprint merely finds the stored key; the whole key must then match. The
        // constant-time comparison keeps the duration from telling how many bytes agreed.
        if (!stored || !PairingCrypto::constantTimeEquals(*stored, peerKey)) return false;
        if (self->registryLists(fingerprint)) return true;
        // While the list cannot be read, the key is neither used nor forgotten.
        if (self->registry_->readBlocked()) return false;
        // settleUnlistedTrust returns the fingerprints it listed again and an empty vector when it
        // forgot them, so a non-empty result means the key is accepted.
        return !self->settleUnlistedTrust({fingerprint}).empty();
    };
    // The limiter and clock are read when the callback runs, so a lock that began after this
    // pairing was made still applies. With lockedUntil at 130, an attempt at uptime 100 is refused
    // (30 left) and one at 130 is allowed (0 left).
    auto attemptAllowed = [weak] {
        auto self = weak.lock();
        if (!self) return false;
        const auto& limiter = self->limiter_;
        return !limiter.lockedUntil || *limiter.lockedUntil - self->scheduler_->clock()->uptime() <= 0;
    };
    return std::make_unique<PairingStateMachine>(PairingRole::responder, PairMode::pin, secret,
                                                 PairingCrypto::pairingSalt(), hooks_.identityKey(), std::move(trusted),
                                                 std::move(attemptAllowed));
}

// Returns the status line instead of setting it, because the controller must first end the session
// and then show this text over the waiting status.
std::string HostPairingResponder::noteFailure(PairFailureReason reason, const std::string& route,
                                               const std::string& client) {
    preAuthLog_->record("session", "pairing failed route=" + route + " reason=" + reasonName(reason));
    systemLog("Pairing failed route=" + route + ": " + reasonName(reason));
    const std::string status = "Pairing with " + client + " failed (" + reasonName(reason) + ")";
    // Only a wrong PIN or a wrong connection code counts.
    if (reason != PairFailureReason::wrongPIN) return status;

    const double now = scheduler_->clock()->uptime();
    // The limiter's count before and after recordFailure shows whether this very failure began a
    // lock. The same now is used for the remaining seconds, so the announced duration is measured
    // from the failure itself.
    const int64_t lockoutsBefore = limiter_.lockoutCount;
    limiter_.recordFailure(now);
    const bool rotatedPIN = limiter_.shouldRotateSecret();
    if (rotatedPIN) rotateLANPIN(std::to_string(limiter_.consecutiveFailures) + " consecutive wrong PINs");
    if (limiter_.lockoutCount == lockoutsBefore) return status;

    // A lock has begun: both secrets go, so nothing guessed so far stays useful.
    const int64_t seconds = limiter_.remainingLockSeconds(now);
    const std::string text = "pairing locked for " + std::to_string(seconds) + "s";
    // One failure can reach both the rotation threshold and a lock. The flag keeps the PIN from
    // being replaced twice in that case; the relay code is replaced here only when a lock begins.
    if (!rotatedPIN) rotateLANPIN(text);
    rotateRelayCode(text);
    diagnosticLog_->record("session",
                           "pairing locked out for " + std::to_string(seconds) + "s after repeated wrong PINs");
    systemLog("Pairing locked out for " + std::to_string(seconds) + "s after repeated wrong PINs");
    return "Too many wrong PINs \u2014 pairing is paused for " + std::to_string(seconds) +
           " s; the PIN and connection code have been replaced.";
}

// Keeps the trust store and the device list in step: the new key is trusted and listed, and
// whatever the list pushed out loses its trust. The list is published last, after those removals.
// The controller stores the returned fingerprint as the session's peer.
std::string HostPairingResponder::noteTrusted(const PairingSuccess& success, const std::string& clientName,
                                              const std::string& clientModel, const std::string& route) {
    const std::string fingerprint = PairingCrypto::fingerprint(success.peerIdentityPublicKey);
    store_->trustPeer(success.peerIdentityPublicKey, fingerprint);
    const auto dropped = registry_->noteTrusted(fingerprint, clientName, clientModel, route,
                                                scheduler_->clock()->now());
    // A deck the list no longer shows keeps no trust: nobody could revoke it.
    for (const auto& old : dropped) {
        store_->untrustPeer(old);
        diagnosticLog_->record("session", "paired device dropped by the " +
                                              std::to_string(PairedDeviceRegistry::maximumDevices) +
                                              "-deck limit fingerprint=" + old.substr(0, 8));
    }
    hooks_.publishPairedDevices(registry_->devices());
    return fingerprint;
}

// A PIN-mode pairing uses up the LAN PIN, so the next deck needs the new one. A pairing in the
// other mode leaves the limiter and the PIN untouched. The relay code isn't replaced here.
void HostPairingResponder::noteCompleted(PairMode mode) {
    if (mode == PairMode::pin) {
        limiter_.recordSuccess();
        rotateLANPIN("PIN pairing completed");
    }
}

// Trust goes first, then the list entry, and the published list already lacks the deck. The two
// rotations at the end each call secretsRotated, so that hook runs twice per revocation.
void HostPairingResponder::revoke(const std::string& fingerprint) {
    store_->untrustPeer(fingerprint);
    registry_->remove(fingerprint);
    hooks_.publishPairedDevices(registry_->devices());
    const std::string shortFingerprint = fingerprint.substr(0, 8);
    diagnosticLog_->record("session", "paired device revoked fingerprint=" + shortFingerprint);
    systemLog("Paired device revoked fingerprint=" + shortFingerprint);
    // The deck must enter the PIN again: neither the PIN nor the connection
    // code it may have kept pairs any more.
    rotateLANPIN("paired device revoked");
    rotateRelayCode("paired device revoked");
}

// The new PIN is in place before secretsRotated runs, so a pairing made from within that hook
// already uses it. rotateRelayCode keeps the same order.
void HostPairingResponder::rotateLANPIN(const std::string& reason) {
    pin_ = PairingCrypto::pinFromUniformDraws([this] { return random_->nextU32(); });
    hooks_.publishPIN(pin_);
    diagnosticLog_->record("session", "LAN PIN rotated (" + reason + ")");
    hooks_.secretsRotated();
}

void HostPairingResponder::rotateRelayCode(const std::string& reason) {
    relayCode_ = randomPairingCode();
    hooks_.publishRelayCode(relayCode_);
    diagnosticLog_->record("session", "relay connection code rotated (" + reason + ")");
    hooks_.secretsRotated();
}

// Entries are compared with fingerprintsMatch rather than by plain equality, so use this method
// for lookups to keep one matching rule.
bool HostPairingResponder::registryLists(const std::string& fingerprint) const {
    for (const auto& record : registry_->devices()) {
        if (fingerprintsMatch(record.fingerprint, fingerprint)) return true;
    }
    return false;
}

void HostPairingResponder::reconcileTrustWithRegistry() {
    // While the list on disk cannot be read, what it holds is unknown.
    if (registry_->readBlocked()) return;
    const auto trusted = store_->trustedPeerFingerprints();
    // No value means the trusted keys could not be told, which differs from an empty set; nothing
    // is settled then.
    if (!trusted) return;
    // Collected first and settled in one go, so the store and the list don't change during the
    // walk, and a recovered list is published once.
    std::vector<std::string> unlisted;
    for (const auto& fingerprint : *trusted) {
        if (!registryLists(fingerprint)) unlisted.push_back(fingerprint);
    }
    if (!unlisted.empty()) settleUnlistedTrust(unlisted);
}

// Settles trusted keys that the list doesn't show: listed again if the list lost records to
// damage, forgotten otherwise. Both callers first make sure that reading the list isn't blocked,
// and a new caller must do the same, or keys could be forgotten merely because their records were
// out of reach.
std::vector<std::string> HostPairingResponder::settleUnlistedTrust(const std::vector<std::string>& fingerprints) {
    if (registry_->lostRecordsToDamage()) {
        // The damaged list cost the records, not the trust: the decks are listed
        // again so the user sees them and can revoke them.
        registry_->noteRecovered(fingerprints);
        for (const auto& fingerprint : fingerprints) {
            diagnosticLog_->record("session", "paired-device record made again for a trusted key fingerprint=" +
                                                  fingerprint.substr(0, 8));
        }
        hooks_.publishPairedDevices(registry_->devices());
        return fingerprints;
    }
    for (const auto& fingerprint : fingerprints) {
        store_->untrustPeer(fingerprint);
        diagnosticLog_->record("session", "trusted key without a paired-device record forgotten fingerprint=" +
                                              fingerprint.substr(0, 8));
    }
    return {};
}

std::string HostPairingResponder::randomPairingCode() {
    std::string code;
    code.reserve(PairingCrypto::pairingCodeSymbols + 1);
    for (size_t i = 0; i < PairingCrypto::pairingCodeSymbols; ++i) {
        // The hyphen goes in before the symbol at the halfway index, hence the one extra character
        // reserved. With 8 symbols, for example, it would be added at i = 4, giving two groups of
        // four.
        if (i == PairingCrypto::pairingCodeSymbols / 2) code.push_back('-');
        // The bound 32 has to agree with the length of the alphabet: a shorter one would be read
        // past its end, and the extra symbols of a longer one would not be drawn.
        code.push_back(PairingCrypto::pairingCodeAlphabet[random_->uniform(32)]);
    }
    return code;
}

}  // namespace tavelo
