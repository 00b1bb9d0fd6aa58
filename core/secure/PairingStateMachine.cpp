/*
 * Runs one side of a pairing, turning each incoming message into a list of events: frames to send
 * and, at the end, Completed or Failed. The peers swap ephemeral keys and derive a session key. In
 * PIN mode the initiator then sends its confirmation tag and the responder answers with its own,
 * while trust-on-first-use skips the tags. Each side finally signs the transcript with its
 * identity key, and a valid signature from the peer completes the pairing. Once finished_ is set,
 * start and receive return nothing.
 */
#include "core/secure/PairingStateMachine.h"

namespace tavelo {

PairingStateMachine::PairingStateMachine(PairingRole role, PairMode mode, std::string pin, ByteView salt,
                                         IdentityKey identityKey, PeerIdentityTrusted peerIdentityTrusted,
                                         PinAttemptAllowed pinAttemptAllowed)
    : role_(role),
      mode_(mode),
      pin_(std::move(pin)),
      salt_(salt.begin(), salt.end()),
      identityKey_(std::move(identityKey)),
      peerIdentityTrusted_(std::move(peerIdentityTrusted)),
      pinAttemptAllowed_(std::move(pinAttemptAllowed)),
      ephemeral_(PairingCrypto::newEphemeralKeyPair()) {
    // Only our own slot is filled. The other stays empty until the peer's key arrives, and the
    // handlers read that as the stage reached.
    if (role_ == PairingRole::initiator) {
        initiatorPub_ = ephemeral_.publicKey();
    } else {
        responderPub_ = ephemeral_.publicKey();
    }
}

std::vector<PairingStateMachine::Event> PairingStateMachine::start() {
    if (role_ != PairingRole::initiator || finished_) return {};
    // PairBegin must go first: the responder ignores a mode that arrives after the initiator's
    // key.
    return {sendOf(PairBegin{mode_}), sendOf(KXEphemeral{*initiatorPub_})};
}

std::vector<PairingStateMachine::Event> PairingStateMachine::receive(const FrameHeader& header, ByteReader& reader) {
    if (finished_ || header.channel != ChannelID::control) return {};
    try {
        switch (header.type) {
            case MessageType::pairBegin: return handlePairBegin(PairBegin::decode(reader));
            case MessageType::kxEphemeral: return handleEphemeral(KXEphemeral::decode(reader));
            case MessageType::kxConfirm: return handleConfirm(KXConfirm::decode(reader));
            case MessageType::pairIdentity: return handleIdentity(PairIdentity::decode(reader));
            case MessageType::pairResult: return handleResult(PairResult::decode(reader));
            default: return {};
        }
    } catch (const WireError&) {
        return fail(PairFailureReason::protocolMismatch);
    } catch (const CryptoError&) {
        // Signing our identity failed: the library is unusable for this pairing.
        return fail(PairFailureReason::protocolMismatch);
    }
}

std::vector<PairingStateMachine::Event> PairingStateMachine::handlePairBegin(const PairBegin& message) {
    // Only the responder takes a mode, and only before the key exchange has begun.
    if (role_ != PairingRole::responder || initiatorPub_) return {};
    mode_ = message.mode;
    // Refuses before any key exchange. handleConfirm asks again, since attempts may have become
    // disallowed in the meantime.
    if (mode_ == PairMode::pin && pinAttemptRefused()) return fail(PairFailureReason::lockedOut);
    return {};
}

std::vector<PairingStateMachine::Event> PairingStateMachine::handleEphemeral(const KXEphemeral& message) {
    std::optional<Bytes>& peerSlot = role_ == PairingRole::responder ? initiatorPub_ : responderPub_;
    if (peerSlot) return {};  // the peer's key is taken once
    if (message.publicKey.size() != PairingCrypto::publicKeyBytes) return fail(PairFailureReason::protocolMismatch);
    // Stored before the derivation because keyAgreementInfo reads both slots.
    peerSlot = message.publicKey;

    std::vector<Event> events;
    // Our key leads the list, since the initiator cannot derive the session key or check our
    // identity without it.
    if (role_ == PairingRole::responder) events.push_back(sendOf(KXEphemeral{*responderPub_}));

    try {
        sessionKey_ = PairingCrypto::deriveSessionKey(ephemeral_, message.publicKey, salt_,
                                                      PairingCrypto::keyAgreementInfo(*initiatorPub_, *responderPub_));
    } catch (const CryptoError&) {
        // A low-order or otherwise unusable peer key: our own key is not sent.
        return fail(PairFailureReason::protocolMismatch);
    }

    if (mode_ == PairMode::tofu) {
        // No tag will come in this mode, so this opens the gate in handleIdentity; the trust
        // callback there decides instead.
        peerConfirmed_ = true;
        appendIdentity(events);
    } else if (role_ == PairingRole::initiator) {
        events.push_back(sendOf(KXConfirm{tagFor(PairingRole::initiator)}));
    }
    return events;
}

std::vector<PairingStateMachine::Event> PairingStateMachine::handleConfirm(const KXConfirm& message) {
    // Without a session key there is nothing to check the tag against, and trust-on-first-use has
    // no tags.
    if (!sessionKey_ || mode_ == PairMode::tofu) return fail(PairFailureReason::protocolMismatch);
    if (peerConfirmed_) return {};
    if (role_ == PairingRole::responder && pinAttemptRefused()) return fail(PairFailureReason::lockedOut);

    const PairingRole peerRole = role_ == PairingRole::initiator ? PairingRole::responder : PairingRole::initiator;
    // The expected tag carries the peer's role letter, so our own tag sent back to us does not
    // match.
    if (!PairingCrypto::constantTimeEquals(message.tag, tagFor(peerRole))) return fail(PairFailureReason::wrongPIN);

    peerConfirmed_ = true;
    std::vector<Event> events;
    if (role_ == PairingRole::responder) events.push_back(sendOf(KXConfirm{tagFor(PairingRole::responder)}));
    appendIdentity(events);
    return events;
}

std::vector<PairingStateMachine::Event> PairingStateMachine::handleIdentity(const PairIdentity& message) {
    if (!sessionKey_ || !peerConfirmed_) return fail(PairFailureReason::protocolMismatch);
    // The signature covers both ephemeral keys, so one captured from another pairing fails here.
    if (!PairingCrypto::isValidSignature(message.signature, transcript(), message.longTermPublicKey)) {
        return fail(PairFailureReason::identityChanged);
    }
    // A missing callback counts as not trusted. In PIN mode the matching tags vouch for the peer,
    // and its identity key is simply handed over in Completed.
    if (mode_ == PairMode::tofu && !(peerIdentityTrusted_ && peerIdentityTrusted_(message.longTermPublicKey))) {
        return fail(PairFailureReason::identityChanged);
    }
    finished_ = true;
    return {Completed{PairingSuccess{*sessionKey_, message.longTermPublicKey, mode_}}};
}

std::vector<PairingStateMachine::Event> PairingStateMachine::handleResult(const PairResult& message) {
    if (message.ok) return {};  // success is never announced; nothing to do
    // The echo cannot bounce back and forth: a peer that failed is already finished and ignores
    // it.
    return fail(message.reason);  // echo the peer's reason
}

// Callers return this list in place of their own, so events they had gathered are dropped.
std::vector<PairingStateMachine::Event> PairingStateMachine::fail(PairFailureReason reason) {
    if (finished_) return {};
    finished_ = true;
    return {sendOf(PairResult{.ok = false, .reason = reason, .retriesRemaining = 0}), Failed{reason}};
}

void PairingStateMachine::appendIdentity(std::vector<Event>& events) {
    // The identity goes out once. Signing may throw CryptoError, which receive turns into a
    // failure.
    if (sentIdentity_) return;
    sentIdentity_ = true;
    events.push_back(sendOf(PairIdentity{identityKey_.publicKey(), identityKey_.sign(transcript())}));
}

// Needs the session key and both public keys. The role letter makes the two sides' tags differ
// although PIN and transcript are the same.
Bytes PairingStateMachine::tagFor(PairingRole role) const {
    Bytes t = transcript();
    t.push_back(role == PairingRole::initiator ? 'I' : 'R');
    return PairingCrypto::confirmationTag(*sessionKey_, pin_, t);
}

// Initiator's key first on both sides, 32 + 32 = 64 bytes, so both peers sign and tag the same
// text.
Bytes PairingStateMachine::transcript() const {
    Bytes t = *initiatorPub_;
    t.insert(t.end(), responderPub_->begin(), responderPub_->end());
    return t;
}

}  // namespace tavelo
