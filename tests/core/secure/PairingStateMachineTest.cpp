/*
 * Tests the pairing state machine without a channel or scheduler, by handing encoded frames
 * straight to it and comparing the events it returns. Side wraps one machine with the answers to
 * its two callbacks and logs its events. Whole exchanges run through pump, which carries frames
 * between two Sides. Other tests feed one Side by hand, with ScriptedDeck or inline code working
 * out the peer's keys, tags and signatures from PairingCrypto. A Side needs make before anything
 * is fed to it, and a ScriptedDeck needs learnHostKey before its tags or signatures can match the
 * host's.
 */
#include "core/secure/PairingStateMachine.h"

#include <gtest/gtest.h>

#include <deque>

namespace tavelo {
namespace {

using Event = PairingStateMachine::Event;
using Send = PairingStateMachine::Send;
using Completed = PairingStateMachine::Completed;
using Failed = PairingStateMachine::Failed;

// Expects the bytes of one complete frame. A partial frame leaves nextFrame empty and throws,
// which ends the test, since there would be no header or reader to hand to the machine.
ParsedFrame parse(const Bytes& frame) {
    FrameParser parser(Framing::maximumFrameLength);
    parser.append(frame);
    auto parsed = parser.nextFrame();
    if (!parsed) throw std::runtime_error("not one complete frame");
    return std::move(*parsed);
}

// Wraps a record the way a peer would send it. Tests that need a malformed payload or another
// channel call encodeReliableRaw instead, because a typed record cannot express those.
template <WireMessage M>
Bytes frameOf(const M& message) {
    return Framing::encodeReliable(message);
}

// The order of the arguments matters: transcripts are built as the initiator's key followed by the
// responder's, and swapping them gives different bytes and so a different tag or signature.
Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Takes its bytes by value, so the caller's transcript stays as it was and can be extended with
// another role byte.
Bytes withByte(Bytes bytes, uint8_t b) {
    bytes.push_back(b);
    return bytes;
}

// Decodes a Send event's frame as record M; fails the test if it is another type.
template <WireMessage M>
M sentRecord(const Event& event) {
    // An event of another kind or a frame of another type throws, because there is no M to return.
    // The channel and flag checks below only record a failure and go on.
    const auto* send = std::get_if<Send>(&event);
    if (send == nullptr) throw std::runtime_error("not a send event");
    ParsedFrame frame = parse(send->frame);
    EXPECT_EQ(frame.header.channel, ChannelID::control);
    // Zero flags mean the frame is not marked encrypted: the machine hands out plain frames, and
    // sealing is left to whoever owns the channel.
    EXPECT_EQ(frame.header.flags, 0);
    if (frame.header.type != M::messageType) {
        throw std::runtime_error("sent " + std::string(messageTypeName(frame.header.type)) + ", expected " +
                                 std::string(messageTypeName(M::messageType)));
    }
    return M::decode(frame.reader);
}

// The message types of the Send events, with "completed"/"failed(n)" for the others.
std::vector<std::string> describe(const std::vector<Event>& events) {
    // Turning events into strings lets a test compare a whole sequence at once, so a missing,
    // extra or reordered event fails the comparison.
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (const auto* send = std::get_if<Send>(&e)) {
            ParsedFrame frame = parse(send->frame);
            std::string name(messageTypeName(frame.header.type));
            // Only a result has its fields written out, as ok, reason and retries. A cancellation
            // with no retries left reads pairResult(0,n,0), where n is the number of the cancelled
            // reason.
            if (frame.header.type == MessageType::pairResult) {
                const PairResult r = PairResult::decode(frame.reader);
                name += "(" + std::to_string(r.ok) + "," + std::to_string(static_cast<int>(r.reason)) + "," +
                        std::to_string(r.retriesRemaining) + ")";
            }
            out.push_back(name);
        } else if (std::holds_alternative<Completed>(e)) {
            out.push_back("completed");
        } else {
            out.push_back("failed(" + std::to_string(static_cast<int>(std::get<Failed>(e).reason)) + ")");
        }
    }
    return out;
}

// Both helpers must build exactly the text that describe produces, or each comparison against a
// failure breaks.
std::string failedName(PairFailureReason r) { return "failed(" + std::to_string(static_cast<int>(r)) + ")"; }
// The last 0 is the retry count. Failure results sent by the machine are expected to carry zero
// there, even when the peer's own report named another number.
std::string resultName(PairFailureReason r) { return "pairResult(0," + std::to_string(static_cast<int>(r)) + ",0)"; }

// One side of a pairing under test, with the answers of its two callbacks and
// a log of every event it produced.
struct Side {
    IdentityKey identity = PairingCrypto::newIdentityKeyPair();
    std::vector<Bytes> trustedKeys;  // what its identity store holds
    bool pinAllowed = true;
    // The counters let tests check when the machine asks a question and not just how it reacts to
    // the answer.
    int pinQueries = 0;
    int trustQueries = 0;
    std::unique_ptr<PairingStateMachine> machine;
    std::vector<Event> log;

    // Both callbacks capture this, so a Side must stay at its address once its machine is made.
    // They read trustedKeys and pinAllowed at the moment of the question, which lets a test change
    // either one halfway through an exchange. Making a new machine does not clear the log or the
    // counters.
    void make(PairingRole role, PairMode mode, std::string pin, bool withTrustCallback = true) {
        // Without the flag this stays default-constructed, and the machine gets no trust callback
        // at all. That is a different case from a callback that answers false, though both must
        // end in a refusal.
        PairingStateMachine::PeerIdentityTrusted trusted;
        if (withTrustCallback) {
            trusted = [this](ByteView key) {
                ++trustQueries;
                for (const auto& k : trustedKeys) {
                    if (PairingCrypto::constantTimeEquals(k, key)) return true;
                }
                return false;
            };
        }
        machine = std::make_unique<PairingStateMachine>(role, mode, std::move(pin), PairingCrypto::pairingSalt(),
                                                        identity, trusted, [this] {
                                                            ++pinQueries;
                                                            return pinAllowed;
                                                        });
    }

    // Gives the machine one frame and both logs and returns the events, so a test can look at the
    // single step now and at the whole run later. Events from start do not pass through here and
    // reach the log only if the caller adds them.
    std::vector<Event> feed(const Bytes& frame) {
        ParsedFrame parsed = parse(frame);
        auto events = machine->receive(parsed.header, parsed.reader);
        log.insert(log.end(), events.begin(), events.end());
        return events;
    }

    // Empty until a Completed event has been logged, so callers assert on it before dereferencing.
    // A completion seen only through start, or fed to the machine directly, would not show up.
    std::optional<PairingSuccess> success() const {
        for (const auto& e : log) {
            if (const auto* c = std::get_if<Completed>(&e)) return c->success;
        }
        return std::nullopt;
    }
    std::optional<PairFailureReason> failure() const {
        for (const auto& e : log) {
            if (const auto* f = std::get_if<Failed>(&e)) return f->reason;
        }
        return std::nullopt;
    }
};

// Carries every Send of one side to the other until both are quiet.
void pump(Side& deck, Side& host) {
    // First in, first out, across both directions: frames from one side arrive in the order they
    // were sent, which the expected event sequences rely on.
    std::deque<std::pair<Side*, Bytes>> inFlight;
    // Only Send events travel. Completed and Failed are local to the side that produced them and
    // remain in its log.
    auto post = [&inFlight](Side* to, const std::vector<Event>& events) {
        for (const auto& e : events) {
            if (const auto* s = std::get_if<Send>(&e)) inFlight.emplace_back(to, s->frame);
        }
    };
    // The opening frames come from start and not from feed, so they are logged by hand here.
    // Otherwise the deck's log would lack its leading pairBegin and kxEphemeral.
    auto started = deck.machine->start();
    deck.log.insert(deck.log.end(), started.begin(), started.end());
    post(&host, started);
    post(&deck, host.machine->start());
    while (!inFlight.empty()) {
        // Copies the entry out before it is popped, since a reference into the queue would dangle.
        auto [to, frame] = inFlight.front();
        inFlight.pop_front();
        // Replies go to the side opposite the one that was just fed. The loop ends because
        // finished machines answer nothing, so even an echoed failure result is not bounced back
        // and forth.
        post(to == &deck ? &host : &deck, to->feed(frame));
    }
}

// GoogleTest builds a new fixture for each test, so the identities, logs and counters start fresh.
// The machines are null until a test calls make with the role and mode it needs.
class PairingStateMachineTest : public ::testing::Test {
protected:
    Side deck;
    Side host;
};

// ---- Whole exchanges between two machines ----

TEST_F(PairingStateMachineTest, PinPairingCompletesOnBothSides) {
    // The PIN exchange runs as follows: the deck opens with its mode and key, the host answers
    // with its key, the deck proves the PIN, the host proves it back and adds its identity, and
    // the deck sends its identity last.
    deck.make(PairingRole::initiator, PairMode::pin, "042917");
    host.make(PairingRole::responder, PairMode::pin, "042917");
    pump(deck, host);

    // Has to be an ASSERT, because the lines below dereference both optionals. On failure it
    // prints the host's events, which show how far the exchange got.
    ASSERT_TRUE(deck.success() && host.success()) << testing::PrintToString(describe(host.log));
    EXPECT_EQ(deck.success()->sessionKey, host.success()->sessionKey);
    EXPECT_EQ(deck.success()->sessionKey.size(), 32u);
    EXPECT_EQ(deck.success()->peerIdentityPublicKey, host.identity.publicKey());
    EXPECT_EQ(host.success()->peerIdentityPublicKey, deck.identity.publicKey());
    EXPECT_EQ(deck.success()->mode, PairMode::pin);
    EXPECT_EQ(host.success()->mode, PairMode::pin);
    // Each side derives this token alone from its session key, so equal tokens show that the two
    // ends can recognise each other without sending the key.
    EXPECT_EQ(PairingCrypto::udpBindToken(deck.success()->sessionKey),
              PairingCrypto::udpBindToken(host.success()->sessionKey));

    EXPECT_EQ(describe(deck.log), (std::vector<std::string>{"pairBegin", "kxEphemeral", "kxConfirm", "pairIdentity",
                                                            "completed"}));
    EXPECT_EQ(describe(host.log), (std::vector<std::string>{"kxEphemeral", "kxConfirm", "pairIdentity", "completed"}));
    // The limiter is asked at PairBegin and again at the tag; PIN mode asks no trust question.
    EXPECT_EQ(host.pinQueries, 2);
    EXPECT_EQ(deck.pinQueries, 0);
    EXPECT_EQ(host.trustQueries + deck.trustQueries, 0);
    EXPECT_TRUE(deck.machine->isFinished() && host.machine->isFinished());
}

TEST_F(PairingStateMachineTest, ConnectionCodeTypedLooselyPairs) {
    // The host's code contains 1 and 0; the user types them as I, l and o.
    const std::string hostCode = "K1P0Q-X9M1V";
    // With the spaces and the dash gone, letters in upper case, i and l read as 1 and o as 0, both
    // spellings come to K1P0QX9M1V. Both sides normalize, because the PIN enters the confirmation
    // tag and any differing character would make the tags disagree.
    const std::string typed = "k i p o q x9mlv";
    deck.make(PairingRole::initiator, PairMode::pin, PairingCrypto::normalizePairingCode(typed));
    host.make(PairingRole::responder, PairMode::pin, PairingCrypto::normalizePairingCode(hostCode));
    pump(deck, host);
    ASSERT_TRUE(deck.success() && host.success());
    EXPECT_EQ(deck.success()->sessionKey, host.success()->sessionKey);
}

TEST_F(PairingStateMachineTest, TrustOnFirstUsePairsKnownDevices) {
    deck.trustedKeys = {host.identity.publicKey()};
    // The unrelated key comes first, so the lookup must get past an entry that does not match. It
    // still counts as one trust query, since the loop runs inside a single callback.
    host.trustedKeys = {PairingCrypto::newIdentityKeyPair().publicKey(), deck.identity.publicKey()};
    deck.make(PairingRole::initiator, PairMode::tofu, "");
    host.make(PairingRole::responder, PairMode::pin, "123456");  // the host always starts in PIN mode
    pump(deck, host);

    ASSERT_TRUE(deck.success() && host.success()) << testing::PrintToString(describe(host.log));
    // The responder was made in PIN mode, so this shows that it took its mode from the deck's
    // PairBegin.
    EXPECT_EQ(host.machine->mode(), PairMode::tofu);
    EXPECT_EQ(host.success()->mode, PairMode::tofu);
    EXPECT_EQ(deck.success()->sessionKey, host.success()->sessionKey);
    EXPECT_EQ(host.success()->peerIdentityPublicKey, deck.identity.publicKey());
    // No kxConfirm appears on either side: in this mode there is no PIN to prove, and the identity
    // follows the key directly.
    EXPECT_EQ(describe(deck.log), (std::vector<std::string>{"pairBegin", "kxEphemeral", "pairIdentity", "completed"}));
    EXPECT_EQ(describe(host.log), (std::vector<std::string>{"kxEphemeral", "pairIdentity", "completed"}));
    EXPECT_EQ(host.pinQueries, 0);  // trust on first use never asks the limiter
    EXPECT_EQ(host.trustQueries, 1);
    EXPECT_EQ(deck.trustQueries, 1);
}

TEST_F(PairingStateMachineTest, TrustOnFirstUseRefusesAnUnknownOrChangedIdentity) {
    const struct {
        const char* name;
        bool hostKnowsDeck;
        bool deckKnowsHost;
        bool hostHasCallback;
    } cases[] = {
        {"host does not know the deck", false, true, true},
        {"host has no trust callback", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Side d, h;
        // A stored key under the deck's name that is not the deck's key (changed identity).
        h.trustedKeys = {c.hostKnowsDeck ? d.identity.publicKey() : PairingCrypto::newIdentityKeyPair().publicKey()};
        // Both rows let the deck know the host, so any refusal comes from the host alone.
        d.trustedKeys = {c.deckKnowsHost ? h.identity.publicKey() : Bytes{}};
        d.make(PairingRole::initiator, PairMode::tofu, "");
        h.make(PairingRole::responder, PairMode::pin, "123456", c.hostHasCallback);
        // The host sends its identity together with its key, so the deck can accept it and
        // complete before the host has judged the deck's identity. That is why the two sides end
        // differently here.
        pump(d, h);
        EXPECT_FALSE(h.success());
        EXPECT_EQ(h.failure(), PairFailureReason::identityChanged);
        EXPECT_EQ(describe(h.log), (std::vector<std::string>{"kxEphemeral", "pairIdentity",
                                                             resultName(PairFailureReason::identityChanged),
                                                             failedName(PairFailureReason::identityChanged)}));
        // The deck had already accepted the host and completed; the host's
        // refusal arrives after that and is ignored by the finished machine.
        EXPECT_TRUE(d.success());
    }

    // The deck refuses a host it does not know. It has already sent its own
    // identity by then (trust on first use sends it right after keying), so the
    // host completes first and ignores the deck's late refusal.
    Side d, h;
    // The deck's own trustedKeys stay empty, so its callback answers false for the host's key.
    h.trustedKeys = {d.identity.publicKey()};
    d.make(PairingRole::initiator, PairMode::tofu, "");
    h.make(PairingRole::responder, PairMode::pin, "123456");
    pump(d, h);
    EXPECT_EQ(describe(d.log), (std::vector<std::string>{"pairBegin", "kxEphemeral", "pairIdentity",
                                                         resultName(PairFailureReason::identityChanged),
                                                         failedName(PairFailureReason::identityChanged)}));
    EXPECT_TRUE(h.success());
}

TEST_F(PairingStateMachineTest, WrongPinFailsOnBothSidesWithoutRevealingTheHost) {
    deck.make(PairingRole::initiator, PairMode::pin, "000001");
    host.make(PairingRole::responder, PairMode::pin, "000002");
    pump(deck, host);
    // Exactly the result and the failure: no host tag, no host identity.
    EXPECT_EQ(describe(host.log), (std::vector<std::string>{"kxEphemeral", resultName(PairFailureReason::wrongPIN),
                                                            failedName(PairFailureReason::wrongPIN)}));
    // The deck cannot tell by itself that the PIN was wrong; it learns the reason from the host's
    // result.
    EXPECT_EQ(deck.failure(), PairFailureReason::wrongPIN);
    EXPECT_EQ(describe(deck.log).back(), failedName(PairFailureReason::wrongPIN));
    EXPECT_FALSE(deck.success() || host.success());
}

TEST_F(PairingStateMachineTest, LockedLimiterRefusesPinAttempts) {
    host.pinAllowed = false;
    deck.make(PairingRole::initiator, PairMode::pin, "123456");
    host.make(PairingRole::responder, PairMode::pin, "123456");
    // The host already fails on PairBegin. The deck's key is still queued behind it and reaches a
    // finished machine, so the host's log holds no kxEphemeral and the limiter is asked just once.
    pump(deck, host);
    EXPECT_EQ(describe(host.log), (std::vector<std::string>{resultName(PairFailureReason::lockedOut),
                                                            failedName(PairFailureReason::lockedOut)}));
    EXPECT_EQ(deck.failure(), PairFailureReason::lockedOut);
    EXPECT_EQ(host.pinQueries, 1);
}

// ---- The responder driven frame by frame by a scripted deck ----

// A deck played by the test with a fixed ephemeral key, computing everything
// with PairingCrypto.
struct ScriptedDeck {
    // A fixed private key makes the deck's ephemeral half repeatable. The identity and the host's
    // keys are still new in each run, so expected values have to be computed and cannot be stored
    // as constants.
    EphemeralKey ephemeral = *EphemeralKey::fromRawRepresentation(Bytes(32, 0x21));
    IdentityKey identity = PairingCrypto::newIdentityKeyPair();
    // Empty, like sessionKey, until learnHostKey runs. Before that the transcript is only the
    // deck's own 32 bytes, which is enough for the cases where the machine must refuse a record
    // for its order.
    Bytes hostPub;
    Bytes sessionKey;

    void learnHostKey(const Bytes& pub) {
        // Uses the deck's private half and the host's public half, with the salt and info the
        // machine must also use. The info takes the initiator's key first on both sides, whoever
        // does the calculation.
        hostPub = pub;
        sessionKey = PairingCrypto::deriveSessionKey(ephemeral, hostPub, PairingCrypto::pairingSalt(),
                                                     PairingCrypto::keyAgreementInfo(ephemeral.publicKey(), hostPub));
    }
    // 32 bytes from the deck followed by 32 from the host, 64 in all. Tags and signatures cover
    // it, which ties them to this one exchange.
    Bytes transcript() const { return concat(ephemeral.publicKey(), hostPub); }
    Bytes tag(std::string_view pin, char role) const {
        return PairingCrypto::confirmationTag(sessionKey, pin, withByte(transcript(), static_cast<uint8_t>(role)));
    }
    // Signs the bare transcript without a role byte. The signature shows that the sender holds the
    // long-term key and took part in this exchange.
    PairIdentity identityRecord() const { return PairIdentity{identity.publicKey(), identity.sign(transcript())}; }
};

TEST_F(PairingStateMachineTest, ResponderMatchesAScriptedDeckByteForByte) {
    ScriptedDeck script;
    host.make(PairingRole::responder, PairMode::pin, "314159");
    EXPECT_TRUE(host.machine->start().empty());
    // PairBegin only sets the mode when it is accepted, so the first answer comes with the key.
    EXPECT_TRUE(host.feed(frameOf(PairBegin{PairMode::pin})).empty());

    auto events = host.feed(frameOf(KXEphemeral{script.ephemeral.publicKey()}));
    ASSERT_EQ(events.size(), 1u);
    script.learnHostKey(sentRecord<KXEphemeral>(events[0]).publicKey);
    ASSERT_EQ(script.hostPub.size(), 32u);

    // Only after a correct deck tag does the host send its own tag and its identity, together in
    // that order.
    events = host.feed(frameOf(KXConfirm{script.tag("314159", 'I')}));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(sentRecord<KXConfirm>(events[0]).tag, script.tag("314159", 'R'));
    const PairIdentity hostIdentity = sentRecord<PairIdentity>(events[1]);
    EXPECT_EQ(hostIdentity.longTermPublicKey, host.identity.publicKey());
    // Verified against the fixture's own key, after the line above has shown that the record
    // carries that same key.
    EXPECT_TRUE(PairingCrypto::isValidSignature(hostIdentity.signature, script.transcript(), host.identity.publicKey()));

    events = host.feed(frameOf(script.identityRecord()));
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<Completed>(events[0]));
    EXPECT_EQ(std::get<Completed>(events[0]).success,
              (PairingSuccess{script.sessionKey, script.identity.publicKey(), PairMode::pin}));
}

TEST_F(PairingStateMachineTest, InitiatorMatchesAScriptedHost) {
    // The test plays the host with a fixed key.
    const EphemeralKey hostKey = *EphemeralKey::fromRawRepresentation(Bytes(32, 0x42));
    const IdentityKey hostIdentity = PairingCrypto::newIdentityKeyPair();
    deck.make(PairingRole::initiator, PairMode::pin, "271828");
    const auto started = deck.machine->start();
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(sentRecord<PairBegin>(started[0]).mode, PairMode::pin);
    const Bytes deckPub = sentRecord<KXEphemeral>(started[1]).publicKey;

    // The deck's key stays first although the host computes here; swapping the two would derive a
    // different session key from the same shared secret.
    const Bytes info = PairingCrypto::keyAgreementInfo(deckPub, hostKey.publicKey());
    const Bytes key = PairingCrypto::deriveSessionKey(hostKey, deckPub, PairingCrypto::pairingSalt(), info);
    const Bytes transcript = concat(deckPub, hostKey.publicKey());

    auto events = deck.feed(frameOf(KXEphemeral{hostKey.publicKey()}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(sentRecord<KXConfirm>(events[0]).tag, PairingCrypto::confirmationTag(key, "271828", withByte(transcript, 'I')));

    // The deck gives out its identity only once the host has shown with its R tag that it knows
    // the PIN.
    events = deck.feed(frameOf(KXConfirm{PairingCrypto::confirmationTag(key, "271828", withByte(transcript, 'R'))}));
    ASSERT_EQ(events.size(), 1u);
    const PairIdentity deckIdentity = sentRecord<PairIdentity>(events[0]);
    EXPECT_TRUE(PairingCrypto::isValidSignature(deckIdentity.signature, transcript, deck.identity.publicKey()));

    events = deck.feed(frameOf(PairIdentity{hostIdentity.publicKey(), hostIdentity.sign(transcript)}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<Completed>(events[0]).success, (PairingSuccess{key, hostIdentity.publicKey(), PairMode::pin}));
}

TEST_F(PairingStateMachineTest, InitiatorRefusesAHostThatDoesNotKnowThePin) {
    const EphemeralKey hostKey = PairingCrypto::newEphemeralKeyPair();
    deck.make(PairingRole::initiator, PairMode::pin, "271828");
    // Index 1 is the key, because start returns PairBegin first.
    const Bytes deckPub = sentRecord<KXEphemeral>(deck.machine->start()[1]).publicKey;
    deck.feed(frameOf(KXEphemeral{hostKey.publicKey()}));
    const Bytes key = PairingCrypto::deriveSessionKey(hostKey, deckPub, PairingCrypto::pairingSalt(),
                                                      PairingCrypto::keyAgreementInfo(deckPub, hostKey.publicKey()));
    // The session key, transcript and role byte are all right and only the PIN differs, so the
    // refusal can have no other cause.
    const Bytes guess = PairingCrypto::confirmationTag(key, "000000", withByte(concat(deckPub, hostKey.publicKey()), 'R'));
    // The deck keeps its identity to itself and says why it stops.
    EXPECT_EQ(describe(deck.feed(frameOf(KXConfirm{guess}))),
              (std::vector<std::string>{resultName(PairFailureReason::wrongPIN), failedName(PairFailureReason::wrongPIN)}));
}

TEST_F(PairingStateMachineTest, StartReturnsTheOpeningFramesOnlyAtTheInitiator) {
    deck.make(PairingRole::initiator, PairMode::tofu, "");
    const auto events = deck.machine->start();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(sentRecord<PairBegin>(events[0]).mode, PairMode::tofu);
    EXPECT_EQ(sentRecord<KXEphemeral>(events[1]).publicKey.size(), 32u);
    EXPECT_EQ(deck.machine->identityPublicKey(), deck.identity.publicKey());
    host.make(PairingRole::responder, PairMode::pin, "123456");
    EXPECT_TRUE(host.machine->start().empty());
}

// ---- Failures and their exact reasons ----

struct FailureCase {
    // Goes into the trace, so a failing row can be told from the others in the loop.
    const char* name;
    // Frames fed to a fresh responder (PIN "123456"); the last one is the culprit.
    std::function<std::vector<Bytes>(ScriptedDeck&, Side&)> frames;
    // Expected twice for the last frame: in the result sent to the peer and in the local failure
    // event.
    PairFailureReason reason;
};

TEST_F(PairingStateMachineTest, ResponderFailuresGiveExactReasons) {
    // `keyed` runs the opening up to the host's KXEphemeral.
    auto keyed = [](ScriptedDeck& s, Side& h, PairMode mode) {
        // Leaves the responder waiting for a tag in PIN mode, or for an identity in
        // trust-on-first-use mode. It also gives the script the session key, without which no tag
        // it makes could match.
        h.feed(frameOf(PairBegin{mode}));
        auto events = h.feed(frameOf(KXEphemeral{s.ephemeral.publicKey()}));
        s.learnHostKey(sentRecord<KXEphemeral>(events.at(0)).publicKey);
    };
    const std::vector<FailureCase> cases = {
        {"confirmation before the key exchange",
         [](ScriptedDeck&, Side&) { return std::vector<Bytes>{frameOf(KXConfirm{Bytes(32, 1)})}; },
         PairFailureReason::protocolMismatch},
        {"identity before the key exchange",
         [](ScriptedDeck& s, Side&) { return std::vector<Bytes>{frameOf(s.identityRecord())}; },
         PairFailureReason::protocolMismatch},
        {"identity before the confirmation",
         [&](ScriptedDeck& s, Side& h) {
             keyed(s, h, PairMode::pin);
             return std::vector<Bytes>{frameOf(s.identityRecord())};
         },
         PairFailureReason::protocolMismatch},
        {"confirmation in trust-on-first-use mode",
         [&](ScriptedDeck& s, Side& h) {
             // The tag is correct for its PIN, but this mode has no confirmation step, so it
             // counts as out of order and not as a wrong PIN.
             keyed(s, h, PairMode::tofu);
             return std::vector<Bytes>{frameOf(KXConfirm{s.tag("123456", 'I')})};
         },
         PairFailureReason::protocolMismatch},
        {"wrong PIN",
         [&](ScriptedDeck& s, Side& h) {
             keyed(s, h, PairMode::pin);
             return std::vector<Bytes>{frameOf(KXConfirm{s.tag("123457", 'I')})};
         },
         PairFailureReason::wrongPIN},
        {"the responder's own tag sent back",
         [&](ScriptedDeck& s, Side& h) {
             keyed(s, h, PairMode::pin);
             return std::vector<Bytes>{frameOf(KXConfirm{s.tag("123456", 'R')})};
         },
         PairFailureReason::wrongPIN},
        {"tag of 31 bytes",
         [&](ScriptedDeck& s, Side& h) {
             keyed(s, h, PairMode::pin);
             Bytes tag = s.tag("123456", 'I');
             // A tag of the wrong length counts as a wrong PIN and not as a malformed message.
             tag.pop_back();
             return std::vector<Bytes>{frameOf(KXConfirm{tag})};
         },
         PairFailureReason::wrongPIN},
        {"forged identity signature",
         [&](ScriptedDeck& s, Side& h) {
             keyed(s, h, PairMode::pin);
             PairIdentity forged = s.identityRecord();
             // Flips a single bit. The tag fed before it is valid, so the identity check is the
             // step that refuses.
             forged.signature[0] ^= 1;
             return std::vector<Bytes>{frameOf(KXConfirm{s.tag("123456", 'I')}), frameOf(forged)};
         },
         PairFailureReason::identityChanged},
        {"identity key that is not a key",
         [&](ScriptedDeck& s, Side& h) {
             keyed(s, h, PairMode::pin);
             PairIdentity bad = s.identityRecord();
             bad.longTermPublicKey.resize(31);
             return std::vector<Bytes>{frameOf(KXConfirm{s.tag("123456", 'I')}), frameOf(bad)};
         },
         PairFailureReason::identityChanged},
        {"signature over another exchange",
         [&](ScriptedDeck& s, Side& h) {
             keyed(s, h, PairMode::pin);
             // A genuine signature by the right key, over 64 bytes as in a real transcript but
             // with other content. It must not carry over from one exchange to another.
             PairIdentity replayed{s.identity.publicKey(), s.identity.sign(Bytes(64, 7))};
             return std::vector<Bytes>{frameOf(KXConfirm{s.tag("123456", 'I')}), frameOf(replayed)};
         },
         PairFailureReason::identityChanged},
        {"ephemeral key of 31 bytes",
         [](ScriptedDeck&, Side&) { return std::vector<Bytes>{frameOf(KXEphemeral{Bytes(31, 9)})}; },
         PairFailureReason::protocolMismatch},
        {"undecodable pair mode",
         [](ScriptedDeck&, Side&) { return std::vector<Bytes>{Framing::encodeReliableRaw(ChannelID::control, MessageType::pairBegin, 0, Bytes{2})}; },
         PairFailureReason::protocolMismatch},
        {"truncated ephemeral key",
         [](ScriptedDeck&, Side&) { return std::vector<Bytes>{Framing::encodeReliableRaw(ChannelID::control, MessageType::kxEphemeral, 0, Bytes{0, 32, 1})}; },
         PairFailureReason::protocolMismatch},
        {"unknown failure reason from the peer",
         [](ScriptedDeck&, Side&) { return std::vector<Bytes>{Framing::encodeReliableRaw(ChannelID::control, MessageType::pairResult, 0, Bytes{0, 9, 0})}; },
         PairFailureReason::protocolMismatch},
        {"peer cancels",
         [](ScriptedDeck&, Side&) {
             // The 7 must not come back: the expected result carries zero retries.
             return std::vector<Bytes>{frameOf(PairResult{.ok = false, .reason = PairFailureReason::cancelled, .retriesRemaining = 7})};
         },
         PairFailureReason::cancelled},
        {"peer reports a failure mid-exchange",
         [&](ScriptedDeck& s, Side& h) {
             keyed(s, h, PairMode::pin);
             // The ok flag alone decides that this is a failure. The reason none is passed on
             // unchanged and not replaced by another.
             return std::vector<Bytes>{frameOf(PairResult{.ok = false, .reason = PairFailureReason::none, .retriesRemaining = 0})};
         },
         PairFailureReason::none},
        {"limiter locks between the opening and the tag",
         [&](ScriptedDeck& s, Side& h) {
             keyed(s, h, PairMode::pin);
             // The limiter allowed the opening, so this change is noticed only because it is asked
             // again at the tag. Even the correct PIN is then refused.
             h.pinAllowed = false;
             return std::vector<Bytes>{frameOf(KXConfirm{s.tag("123456", 'I')})};
         },
         PairFailureReason::lockedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDeck script;
        Side h;
        h.make(PairingRole::responder, PairMode::pin, "123456");
        // Runs the row's function first, and it may already feed the opening to this responder
        // through keyed. The frames it returns continue from that state, and there must be at
        // least one for back below.
        const auto frames = c.frames(script, h);
        // Comparing i + 1 with the size avoids subtracting from an unsigned size. For two frames
        // it feeds index 0 and leaves index 1, the culprit, for the check below.
        for (size_t i = 0; i + 1 < frames.size(); ++i) h.feed(frames[i]);
        // The last frame yields exactly the result that tells the deck why, then the failure.
        EXPECT_EQ(describe(h.feed(frames.back())), (std::vector<std::string>{resultName(c.reason), failedName(c.reason)}));
        EXPECT_TRUE(h.machine->isFinished());
        // Finished: every further frame is ignored, and no second result is sent.
        EXPECT_TRUE(h.feed(frameOf(PairResult{.ok = false, .reason = PairFailureReason::wrongPIN})).empty());
        EXPECT_TRUE(h.feed(frameOf(KXEphemeral{Bytes(32, 5)})).empty());
    }
}

TEST_F(PairingStateMachineTest, LowOrderPeerKeyFailsWithoutSendingOurKey) {
    // Both keys are 32 bytes long, so unlike the 31-byte case they cannot be refused for their
    // length; the value itself has to be rejected.
    const Bytes lowOrderKeys[] = {
        Bytes(32, 0),
        Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& key : lowOrderKeys) {
        Side h;
        h.make(PairingRole::responder, PairMode::pin, "123456");
        // The events hold no kxEphemeral: the peer's key is judged before the host answers with
        // its own.
        EXPECT_EQ(describe(h.feed(frameOf(KXEphemeral{key}))),
                  (std::vector<std::string>{resultName(PairFailureReason::protocolMismatch),
                                            failedName(PairFailureReason::protocolMismatch)}));
        Side d;
        d.make(PairingRole::initiator, PairMode::pin, "123456");
        d.machine->start();
        // The result and the failure, with no kxConfirm: the deck makes no tag from a key it has
        // rejected.
        EXPECT_EQ(d.feed(frameOf(KXEphemeral{key})).size(), 2u);
        EXPECT_EQ(d.failure(), PairFailureReason::protocolMismatch);
    }
}

// ---- Frames that change nothing ----

TEST_F(PairingStateMachineTest, IgnoredFrames) {
    ScriptedDeck script;
    host.make(PairingRole::responder, PairMode::pin, "123456");
    // Other channels and other control types.
    EXPECT_TRUE(host.feed(Framing::encodeReliableRaw(ChannelID::input, MessageType::pairBegin, 0, Bytes{1})).empty());
    EXPECT_TRUE(host.feed(Framing::encodeReliableRaw(ChannelID::video, MessageType::kxEphemeral, 0, Bytes{0, 1, 2})).empty());
    // Heartbeat and session key frames share the control channel but do not belong to pairing, so
    // the machine passes over them without failing, even with an empty payload.
    EXPECT_TRUE(host.feed(Framing::encodeReliableRaw(ChannelID::control, MessageType::heartbeat, 0, Bytes{})).empty());
    EXPECT_TRUE(host.feed(Framing::encodeReliableRaw(ChannelID::control, MessageType::sessionKeys, 0, Bytes{})).empty());
    // A successful result is not an event.
    EXPECT_TRUE(host.feed(frameOf(PairResult{.ok = true, .reason = PairFailureReason::none})).empty());
    EXPECT_EQ(host.machine->mode(), PairMode::pin);
    // The same machine is used for the rest of the test, so the exchange below also shows that the
    // ignored frames did not disturb its state.
    EXPECT_FALSE(host.machine->isFinished());

    // The deck's key arrives without a PairBegin: the initial mode holds and the
    // limiter is first asked when the tag arrives.
    auto events = host.feed(frameOf(KXEphemeral{script.ephemeral.publicKey()}));
    ASSERT_EQ(events.size(), 1u);
    script.learnHostKey(sentRecord<KXEphemeral>(events[0]).publicKey);
    EXPECT_EQ(host.pinQueries, 0);

    // A late PairBegin and a second key change nothing.
    EXPECT_TRUE(host.feed(frameOf(PairBegin{PairMode::tofu})).empty());
    EXPECT_EQ(host.machine->mode(), PairMode::pin);
    // Taking a second key would change the session key after the host had already answered the
    // first one.
    EXPECT_TRUE(host.feed(frameOf(KXEphemeral{PairingCrypto::newEphemeralKeyPair().publicKey()})).empty());

    // The tag still matches the first key; a repeated tag is ignored.
    EXPECT_EQ(host.feed(frameOf(KXConfirm{script.tag("123456", 'I')})).size(), 2u);
    // One query here against two in a normal PIN exchange, because no PairBegin was accepted to
    // trigger the first.
    EXPECT_EQ(host.pinQueries, 1);
    EXPECT_TRUE(host.feed(frameOf(KXConfirm{script.tag("123456", 'I')})).empty());
    // Even a tag that cannot match is ignored once the confirmation is done; it does not turn a
    // confirmed exchange into a failure.
    EXPECT_TRUE(host.feed(frameOf(KXConfirm{Bytes(32, 0)})).empty());

    events = host.feed(frameOf(script.identityRecord()));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<Completed>(events[0]).success.sessionKey, script.sessionKey);
    // Completed: nothing more happens, not even for a failure report.
    EXPECT_TRUE(host.feed(frameOf(PairResult{.ok = false, .reason = PairFailureReason::cancelled})).empty());
}

TEST_F(PairingStateMachineTest, InitiatorIgnoresPairBegin) {
    deck.make(PairingRole::initiator, PairMode::pin, "123456");
    deck.machine->start();
    // Only the responder takes its mode from this message. The initiator keeps the mode it was
    // made with and does not treat the frame as an error.
    EXPECT_TRUE(deck.feed(frameOf(PairBegin{PairMode::tofu})).empty());
    EXPECT_EQ(deck.machine->mode(), PairMode::pin);
}

TEST_F(PairingStateMachineTest, TrustOnFirstUseOpeningDoesNotAskTheLimiter) {
    // Locked on purpose: had the opening asked the limiter, the events below would hold a
    // lockedOut failure instead of being empty.
    host.pinAllowed = false;
    host.make(PairingRole::responder, PairMode::pin, "123456");
    EXPECT_TRUE(host.feed(frameOf(PairBegin{PairMode::tofu})).empty());
    EXPECT_EQ(host.pinQueries, 0);
    // Locked PIN mode opening.
    Side other;
    other.pinAllowed = false;
    other.make(PairingRole::responder, PairMode::pin, "123456");
    EXPECT_EQ(describe(other.feed(frameOf(PairBegin{PairMode::pin}))),
              (std::vector<std::string>{resultName(PairFailureReason::lockedOut), failedName(PairFailureReason::lockedOut)}));
}

TEST_F(PairingStateMachineTest, CancellationIsEchoed) {
    deck.make(PairingRole::initiator, PairMode::pin, "123456");
    deck.machine->start();
    // The peer reports 3 retries, yet the echo compared below carries 0, so the deck builds its
    // own result and does not copy the record it received.
    const auto events = deck.feed(frameOf(PairResult{.ok = false, .reason = PairFailureReason::cancelled, .retriesRemaining = 3}));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(sentRecord<PairResult>(events[0]),
              (PairResult{.ok = false, .reason = PairFailureReason::cancelled, .retriesRemaining = 0}));
    EXPECT_EQ(std::get<Failed>(events[1]).reason, PairFailureReason::cancelled);
    // A finished machine cannot be started again; a new attempt needs a new machine.
    EXPECT_TRUE(deck.machine->start().empty());
}

}  // namespace
}  // namespace tavelo
