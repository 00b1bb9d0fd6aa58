#pragma once

// A host and decks over real loopback TCP for the pairing and dispatch tests:
// the controller's queues and timers run on the virtual clock, the decks are
// built from the core library (initiator PairingStateMachine, MessageChannel)
// and every byte a deck sends passes a recording transport, so tests can
// replay or alter sealed frames.

#include <gtest/gtest.h>

#include <mutex>

#include "core/identity/IdentityStore.h"
#include "core/wire/ClipboardMessages.h"
#include "core/wire/SessionMessages.h"
#include "host/session/LoopbackHost.h"

namespace tavelo::test::pairing {

// Forwards to the real connection and keeps every reliable chunk this side sent.
class RecordingTransport final : public Transport {
public:
    explicit RecordingTransport(std::shared_ptr<NWConnectionTransport> inner) : inner_(std::move(inner)) {}
    void setOnReliableBytes(BytesHandler handler) override { inner_->setOnReliableBytes(std::move(handler)); }
    void setOnDatagramBytes(BytesHandler handler) override { inner_->setOnDatagramBytes(std::move(handler)); }
    void setOnState(StateHandler handler) override { inner_->setOnState(std::move(handler)); }
    bool supportsDatagrams() const override { return inner_->supportsDatagrams(); }
    int64_t reliableBacklogBytes() const override { return inner_->reliableBacklogBytes(); }
    void sendReliable(Bytes bytes) override {
        {
            std::lock_guard guard(lock_);
            sent_.push_back(bytes);
            if (held_) return;
        }
        inner_->sendReliable(std::move(bytes));
    }
    // While held, what the channel sends is recorded but not written.
    void hold(bool held) {
        std::lock_guard guard(lock_);
        held_ = held;
    }
    void sendDatagram(Bytes bytes) override { inner_->sendDatagram(std::move(bytes)); }
    void start() override { inner_->start(); }
    void stop() override { inner_->stop(); }
    void detachDatagramLane() override { inner_->detachDatagramLane(); }

    std::vector<Bytes> sent() const {
        std::lock_guard guard(lock_);
        return sent_;
    }
    // Writes bytes past the channel, as an attacker on the path would.
    void inject(Bytes bytes) { inner_->sendReliable(std::move(bytes)); }
    // The connection itself, for a deck that adds its datagram lane.
    const std::shared_ptr<NWConnectionTransport>& connection() const { return inner_; }

private:
    std::shared_ptr<NWConnectionTransport> inner_;
    mutable std::mutex lock_;
    std::vector<Bytes> sent_;
    bool held_ = false;
};

// One host: the controller over simulated ports, recording fakes, real sockets.
struct World : LoopbackHost {
    std::shared_ptr<InMemoryIdentityStore> store = std::make_shared<InMemoryIdentityStore>(IdentityKey::generate());
    // Set by `prepare` to build the controller over other services or a power port.
    std::shared_ptr<HostServiceFactory> serviceFactory;
    std::shared_ptr<platform::Power> power;

    // `prepare` runs before the controller is built (files, trusted keys).
    explicit World(const std::function<void(World&)>& prepare = {}) {
        if (prepare) prepare(*this);
        HostEnvironment env = loopbackEnvironment(11);
        if (serviceFactory) env.services = serviceFactory;
        env.power = power;
        env.identityStore = store;
        controller = HostController::create(env);
    }

    void start() {
        controller->start();
        ASSERT_TRUE(pump([&] { return controller->lanPresence().udpPort() != 0 && status() == waitingStatus; }));
    }
    std::filesystem::path registryFile() const { return dir.path() / "Tavelo" / "Identity" / "host.paired-devices.json"; }
};

// A deck built from the core library: the initiator of a LAN session.
struct Deck : DeckChannel {
    Deck(World& world, IdentityKey key = IdentityKey::generate()) : DeckChannel(std::move(key)) {
        queue = world.scheduler->makeQueue("deck");
        auto connection = NWConnectionTransport::connect("127.0.0.1", world.port(), queue, LanPlatform{world.io, nullptr, nullptr});
        transport = std::make_shared<RecordingTransport>(connection);
        open(transport, *world.scheduler);
    }

    void received(const FrameHeader& header, ByteReader& reader) override {
        if (header.type == MessageType::helloAck) {
            helloAcked = true;
        } else if (header.type == MessageType::heartbeatAck) {
            heartbeatAcks.push_back(HeartbeatAck::decode(reader));
        } else if (header.type == MessageType::clipboardResult) {
            clipboardResults.push_back(ClipboardResult::decode(reader));
        } else if (header.type == MessageType::clipboard) {
            clipboards.push_back(Clipboard::decode(reader));
        } else if (header.type == MessageType::pairResult) {
            ByteReader copy = reader;  // the pairing reads the result itself
            lastPairResult = PairResult::decode(copy);
        }
    }
    void beginPairing(PairMode mode, const std::string& secret) {
        // The deck knows this host already when it asks for trust on first use.
        pairing = std::make_unique<PairingStateMachine>(PairingRole::initiator, mode, secret,
                                                        PairingCrypto::pairingSalt(), identity,
                                                        [](ByteView) { return true; });
        handle(pairing->start());
    }
    void hello(const std::string& name, uint32_t capabilities = 0, const std::string& model = "iPad13,4") {
        channel->send(Hello{15, model, name, capabilities});
    }
    std::string fingerprint() const { return PairingCrypto::fingerprint(identity.publicKey()); }

    std::shared_ptr<SerialQueue> queue;
    std::shared_ptr<RecordingTransport> transport;
    bool helloAcked = false;
    std::vector<HeartbeatAck> heartbeatAcks;
    std::vector<ClipboardResult> clipboardResults;
    std::vector<Clipboard> clipboards;
    std::optional<PairResult> lastPairResult;
};

// Connects, says Hello and waits until the host runs a pairing for it.
inline std::unique_ptr<Deck> connectAndHello(World& world, const std::string& name = "Deck",
                                             IdentityKey key = IdentityKey::generate(), uint32_t capabilities = 0) {
    auto deck = std::make_unique<Deck>(world, std::move(key));
    EXPECT_TRUE(world.pump([&] { return deck->ready() && world.controller->activeChannel() != nullptr; }));
    deck->hello(name, capabilities);
    EXPECT_TRUE(world.pump([&] { return deck->helloAcked && world.controller->pairingInProgress(); }));
    return deck;
}

// Pairs a deck with `secret` in `mode` and waits for the outcome: true when the
// session went live on both sides.
inline bool pairDeck(World& world, Deck& deck, PairMode mode, const std::string& secret) {
    deck.beginPairing(mode, secret);
    // The host decides: its pairing ends with a cipher installed or without one.
    EXPECT_TRUE(world.pump([&] { return !world.controller->pairingInProgress(); }));
    if (world.controller->sessionIsEncrypted()) {
        return world.pump([&] { return deck.sessionKey && world.controller->snapshot()->connectedDevice.has_value(); });
    }
    // A failure: the host ends the session; let its teardown and status settle.
    world.pump([&] { return !world.controller->activeChannel(); });
    world.settle();
    return false;
}

}  // namespace tavelo::test::pairing
