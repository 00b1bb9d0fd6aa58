// Deck and host pairing over two message channels joined by a loopback
// transport pair, the way both sides' owners drive their state machines: send
// frames plain, install the session cipher on completion, then talk sealed.
#include <gtest/gtest.h>

#include "core/net/LoopbackTransport.h"
#include "core/channel/MessageChannel.h"
#include "core/secure/PairingStateMachine.h"
#include "core/secure/SessionCipher.h"
#include "base/runtime/VirtualScheduler.h"
#include "core/wire/SessionMessages.h"

namespace tavelo {
namespace {

// One side's owner: its channel, its machine and what reached it.
struct Endpoint {
    bool isInitiator = false;
    IdentityKey identity = PairingCrypto::newIdentityKeyPair();
    std::vector<Bytes> trustedKeys;
    bool pinAllowed = true;

    std::shared_ptr<MessageChannel> channel;
    std::unique_ptr<PairingStateMachine> machine;
    std::optional<PairingSuccess> success;
    std::optional<PairFailureReason> failure;
    std::vector<std::pair<FrameHeader, Bytes>> afterPairing;  // every message once the machine is done
    std::function<void()> onCompleted;

    void attach(std::shared_ptr<Transport> transport, Scheduler& scheduler) {
        channel = MessageChannel::create(std::move(transport), scheduler);
        channel->setOnMessage([this](const FrameHeader& header, ByteReader& reader) {
            if (machine && !machine->isFinished()) {
                carryOut(machine->receive(header, reader));
            } else {
                afterPairing.emplace_back(header, reader.getRemaining());
            }
        });
    }

    void makeMachine(PairingRole role, PairMode mode, std::string pin) {
        isInitiator = role == PairingRole::initiator;
        machine = std::make_unique<PairingStateMachine>(
            role, mode, std::move(pin), PairingCrypto::pairingSalt(), identity,
            [this](ByteView key) {
                for (const auto& k : trustedKeys) {
                    if (PairingCrypto::constantTimeEquals(k, key)) return true;
                }
                return false;
            },
            [this] { return pinAllowed; });
    }

    // Carries out one call's events in order, as the host session controller does.
    void carryOut(const std::vector<PairingStateMachine::Event>& events) {
        for (const auto& event : events) {
            if (const auto* send = std::get_if<PairingStateMachine::Send>(&event)) {
                channel->sendRawReliable(send->frame);
            } else if (const auto* done = std::get_if<PairingStateMachine::Completed>(&event)) {
                success = done->success;
                channel->installCipher(std::make_shared<SessionCipher>(success->sessionKey, isInitiator));
                if (onCompleted) onCompleted();
            } else {
                failure = std::get<PairingStateMachine::Failed>(event).reason;
            }
        }
    }

    template <WireMessage M>
    std::vector<M> received() const {
        std::vector<M> out;
        for (const auto& [header, payload] : afterPairing) {
            if (header.type != M::messageType) continue;
            EXPECT_NE(header.flags & FrameFlags::encrypted, 0) << "a record arrived in the clear";
            ByteReader reader{Bytes(payload)};
            out.push_back(M::decode(reader));
        }
        return out;
    }
};

class PairingOverChannels : public ::testing::Test {
protected:
    void SetUp() override {
        auto [deckTransport, hostTransport] = LoopbackTransport::pair(*scheduler);
        deck.attach(deckTransport, *scheduler);
        host.attach(hostTransport, *scheduler);
    }
    void TearDown() override {
        deck.channel->stop();
        host.channel->stop();
        scheduler->runUntilIdle();
    }

    void run() {
        host.channel->start();
        deck.channel->start();
        host.carryOut(host.machine->start());
        deck.carryOut(deck.machine->start());
        scheduler->runUntilIdle();
    }

    // After pairing both sides exchange sealed records; each must arrive once, opened.
    void expectSealedTraffic() {
        ASSERT_TRUE(deck.channel->cipher() && host.channel->cipher());
        deck.afterPairing.clear();
        host.afterPairing.clear();
        deck.channel->send(Heartbeat{.seq = 7, .txTimestampNanos = 123456789});
        deck.channel->send(BitrateHint{8000});
        host.channel->send(HeartbeatAck{.seq = 7, .rxTimestampNanos = 987654321});
        host.channel->send(SessionBusy{.activeClientName = "Studio iPad", .allowTakeover = true});
        scheduler->runUntilIdle();
        EXPECT_EQ(host.received<Heartbeat>(), (std::vector<Heartbeat>{{7, 123456789}}));
        EXPECT_EQ(host.received<BitrateHint>(), (std::vector<BitrateHint>{{8000}}));
        EXPECT_EQ(deck.received<HeartbeatAck>(), (std::vector<HeartbeatAck>{{7, 987654321}}));
        EXPECT_EQ(deck.received<SessionBusy>(), (std::vector<SessionBusy>{{"Studio iPad", true}}));
    }

    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    Endpoint deck;
    Endpoint host;
};

TEST_F(PairingOverChannels, PairsByPinAndSwitchesToSealedRecords) {
    // The deck talks sealed at once; the host holds those frames until its own
    // cipher is installed.
    deck.onCompleted = [this] { deck.channel->send(Heartbeat{.seq = 1, .txTimestampNanos = 2}); };
    deck.makeMachine(PairingRole::initiator, PairMode::pin, "090807");
    host.makeMachine(PairingRole::responder, PairMode::pin, "090807");
    run();

    ASSERT_TRUE(deck.success && host.success);
    EXPECT_FALSE(deck.failure || host.failure);
    EXPECT_EQ(deck.success->sessionKey, host.success->sessionKey);
    EXPECT_EQ(deck.success->peerIdentityPublicKey, host.identity.publicKey());
    EXPECT_EQ(host.success->peerIdentityPublicKey, deck.identity.publicKey());
    EXPECT_EQ(PairingCrypto::udpBindToken(deck.success->sessionKey),
              PairingCrypto::udpBindToken(host.success->sessionKey));
    EXPECT_EQ(host.received<Heartbeat>(), (std::vector<Heartbeat>{{1, 2}}));
    expectSealedTraffic();
}

TEST_F(PairingOverChannels, PairsByAConnectionCodeTypedWithLookAlikes) {
    // The user types the dash, lower case, and I, L and O for the digits 1 and 0.
    const std::string hostCode = "7H0K1-Q2M1Z";
    const std::string typed = "7hok-i q2mLz";
    ASSERT_NE(typed, hostCode);
    deck.makeMachine(PairingRole::initiator, PairMode::pin, PairingCrypto::normalizePairingCode(typed));
    host.makeMachine(PairingRole::responder, PairMode::pin, PairingCrypto::normalizePairingCode(hostCode));
    run();
    ASSERT_TRUE(deck.success && host.success);
    expectSealedTraffic();
}

TEST_F(PairingOverChannels, PairsByTrustOnFirstUse) {
    deck.trustedKeys = {host.identity.publicKey()};
    host.trustedKeys = {deck.identity.publicKey()};
    deck.makeMachine(PairingRole::initiator, PairMode::tofu, "");
    host.makeMachine(PairingRole::responder, PairMode::pin, "555555");
    run();
    ASSERT_TRUE(deck.success && host.success);
    EXPECT_EQ(deck.success->mode, PairMode::tofu);
    EXPECT_EQ(host.success->mode, PairMode::tofu);
    expectSealedTraffic();
}

TEST_F(PairingOverChannels, FailuresReachBothSidesWithTheirReason) {
    const struct {
        const char* name;
        PairMode mode;
        std::string deckPin;
        bool hostTrustsDeck;
        bool hostLocked;
        PairFailureReason reason;
    } cases[] = {
        {"wrong PIN", PairMode::pin, "111112", true, false, PairFailureReason::wrongPIN},
        {"changed identity", PairMode::tofu, "", false, false, PairFailureReason::identityChanged},
        {"locked out", PairMode::pin, "111111", true, true, PairFailureReason::lockedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scheduler2 = VirtualScheduler::create();
        auto [deckTransport, hostTransport] = LoopbackTransport::pair(*scheduler2);
        Endpoint d, h;
        d.attach(deckTransport, *scheduler2);
        h.attach(hostTransport, *scheduler2);
        d.trustedKeys = {h.identity.publicKey()};
        if (c.hostTrustsDeck) h.trustedKeys = {d.identity.publicKey()};
        h.pinAllowed = !c.hostLocked;
        d.makeMachine(PairingRole::initiator, c.mode, c.deckPin);
        h.makeMachine(PairingRole::responder, PairMode::pin, "111111");
        h.channel->start();
        d.channel->start();
        d.carryOut(d.machine->start());
        scheduler2->runUntilIdle();

        EXPECT_EQ(h.failure, c.reason);
        EXPECT_FALSE(h.success);
        EXPECT_FALSE(h.channel->cipher());
        if (c.reason == PairFailureReason::identityChanged) {
            // Trust on first use: the deck accepted the host before the host's
            // refusal could arrive; the host never pairs, and its refusal in
            // the clear is not accepted by the now sealed deck channel.
            EXPECT_TRUE(d.success);
        } else {
            EXPECT_EQ(d.failure, c.reason);
            EXPECT_FALSE(d.success);
        }
        d.channel->stop();
        h.channel->stop();
        scheduler2->runUntilIdle();
    }
}

TEST_F(PairingOverChannels, OutOfOrderMessagesFailAsAProtocolMismatch) {
    deck.makeMachine(PairingRole::initiator, PairMode::pin, "123123");
    host.makeMachine(PairingRole::responder, PairMode::pin, "123123");
    host.channel->start();
    deck.channel->start();
    // The deck's owner sends an identity before any key exchange.
    deck.channel->sendRawReliable(Framing::encodeReliable(PairIdentity{deck.identity.publicKey(), Bytes(64, 1)}));
    scheduler->runUntilIdle();
    EXPECT_EQ(host.failure, PairFailureReason::protocolMismatch);
    EXPECT_EQ(deck.failure, PairFailureReason::protocolMismatch);  // the machine read the host's result
}

TEST_F(PairingOverChannels, CancellationIsReportedOnBothSides) {
    deck.makeMachine(PairingRole::initiator, PairMode::pin, "123123");
    host.makeMachine(PairingRole::responder, PairMode::pin, "123123");
    host.channel->start();
    deck.channel->start();
    deck.carryOut(deck.machine->start());
    // The user cancels on the deck before the host's key arrives.
    deck.channel->sendRawReliable(
        Framing::encodeReliable(PairResult{.ok = false, .reason = PairFailureReason::cancelled, .retriesRemaining = 0}));
    scheduler->runUntilIdle();
    EXPECT_EQ(host.failure, PairFailureReason::cancelled);
    EXPECT_FALSE(host.success);
    EXPECT_FALSE(host.channel->cipher());
    // The host's echo reaches the deck's machine, which reports the same reason.
    EXPECT_EQ(deck.failure, PairFailureReason::cancelled);
}

}  // namespace
}  // namespace tavelo
