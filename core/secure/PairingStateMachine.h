#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/secure/PairingCrypto.h"
#include "base/coding/ByteCoding.h"
#include "core/wire/Framing.h"
#include "core/wire/PairingMessages.h"

namespace tavelo {

// The deck opens the exchange as the initiator; the host always answers as the responder.
enum class PairingRole { initiator, responder };

// What a completed pairing yields.
struct PairingSuccess {
    Bytes sessionKey;             // 32 bytes, for the session cipher
    Bytes peerIdentityPublicKey;  // the raw Ed25519 key the peer presented and proved
    PairMode mode = PairMode::pin;
    bool operator==(const PairingSuccess&) const = default;
};

// One side of the pairing exchange on the control channel. A pure protocol
// engine: it takes received frames and returns what to do (frames to send,
// completion, failure). It does no I/O, keeps no timers, and leaves identity
// storage and attempt limiting to its two callbacks.
//
// Not thread-safe: drive a machine from one thread at a time. The callbacks run
// synchronously inside receive().
class PairingStateMachine {
public:
    // One complete plain reliable frame on the control channel, to be written unchanged.
    struct Send {
        Bytes frame;
        bool operator==(const Send&) const = default;
    };
    struct Completed {
        PairingSuccess success;
        bool operator==(const Completed&) const = default;
    };
    struct Failed {
        PairFailureReason reason = PairFailureReason::none;
        bool operator==(const Failed&) const = default;
    };
    // Carry out the events of one call in order: a Send always precedes the
    // Failed it explains, so let it leave before closing the connection.
    using Event = std::variant<Send, Completed, Failed>;

    // Asked in trust-on-first-use mode whether the peer's raw identity key is trusted.
    using PeerIdentityTrusted = std::function<bool(ByteView)>;
    // Asked by the responder in PIN mode before it accepts a PIN attempt.
    using PinAttemptAllowed = std::function<bool()>;

    // `pin` is the six-digit PIN or the normalised connection code (unused in
    // trust-on-first-use mode); `salt` is normally PairingCrypto::pairingSalt().
    // An empty callback counts as absent: no identity is trusted on first use,
    // and every PIN attempt is allowed.
    PairingStateMachine(PairingRole role, PairMode mode, std::string pin, ByteView salt, IdentityKey identityKey,
                        PeerIdentityTrusted peerIdentityTrusted = {}, PinAttemptAllowed pinAttemptAllowed = {});

    PairingStateMachine(const PairingStateMachine&) = delete;
    PairingStateMachine& operator=(const PairingStateMachine&) = delete;

    PairingRole role() const { return role_; }
    PairMode mode() const { return mode_; }
    bool isFinished() const { return finished_; }
    // This side's raw 32-byte identity public key.
    const Bytes& identityPublicKey() const { return identityKey_.publicKey(); }

    // Initiator: PairBegin, then this side's KXEphemeral. Responder: nothing.
    std::vector<Event> start();

    // One received frame: its header and a reader at its first payload byte.
    std::vector<Event> receive(const FrameHeader& header, ByteReader& reader);

private:
    std::vector<Event> handlePairBegin(const PairBegin& message);
    std::vector<Event> handleEphemeral(const KXEphemeral& message);
    std::vector<Event> handleConfirm(const KXConfirm& message);
    std::vector<Event> handleIdentity(const PairIdentity& message);
    std::vector<Event> handleResult(const PairResult& message);

    std::vector<Event> fail(PairFailureReason reason);
    void appendIdentity(std::vector<Event>& events);
    Bytes tagFor(PairingRole role) const;
    Bytes transcript() const;  // initiatorPub || responderPub
    bool pinAttemptRefused() const { return pinAttemptAllowed_ && !pinAttemptAllowed_(); }

    template <WireMessage M>
    static Event sendOf(const M& message) {
        return Send{Framing::encodeReliable(message)};
    }

    const PairingRole role_;
    PairMode mode_;
    const std::string pin_;
    const Bytes salt_;
    const IdentityKey identityKey_;
    const PeerIdentityTrusted peerIdentityTrusted_;
    const PinAttemptAllowed pinAttemptAllowed_;
    const EphemeralKey ephemeral_;
    std::optional<Bytes> initiatorPub_;
    std::optional<Bytes> responderPub_;
    std::optional<Bytes> sessionKey_;
    bool peerConfirmed_ = false;
    bool sentIdentity_ = false;
    bool finished_ = false;
};

}  // namespace tavelo
