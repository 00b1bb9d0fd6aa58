#pragma once

// A host and decks over real loopback TCP for the pairing and dispatch tests:
// the controller's queues and timers run on the virtual clock, the decks are
// built from the core library (initiator PairingStateMachine, MessageChannel)
// and every byte a deck sends passes a recording transport, so tests can
// replay or alter sealed frames.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <mutex>

#include "core/link/IdentityStore.h"
#include "core/link/LanTestSupport.h"
#include "core/link/PairingCrypto.h"
#include "core/link/PairingStateMachine.h"
#include "core/runtime/VirtualScheduler.h"
#include "core/wire/ClipboardMessages.h"
#include "core/wire/SessionMessages.h"
#include "host/session/HostController.h"
#include "platform/sim/SimBonjourAdvertiser.h"
#include "platform/sim/SimPermissions.h"
#include "platform/sim/SimSettings.h"
#include "platform/sim/SimSystemInfo.h"
#include "platform/sim/SimWorkspaceEvents.h"
#include "support/RecordingHostServices.h"
#include "support/TestEnvironment.h"

namespace tavelo::test::pairing {

inline constexpr const char* waitingStatus = "Advertising as \u201CSimulated Mac\u201D \u2014 waiting for an iPad";

class LoopbackLanNetwork final : public HostLanNetwork {
public:
    explicit LoopbackLanNetwork(boost::asio::io_context& io)
        : platform_{io, nullptr, std::make_shared<platform::SimBonjourAdvertiser>()} {}
    std::shared_ptr<TCPServer> makeListener(std::optional<uint16_t>, std::shared_ptr<SerialQueue> queue) override {
        return TCPServer::create(std::nullopt, std::move(queue), platform_);
    }
    std::shared_ptr<UDPHostLane> makeDatagramLane(Bytes token, std::shared_ptr<SerialQueue> queue) override {
        return UDPHostLane::create(std::move(token), std::move(queue), platform_.io);
    }

private:
    LanPlatform platform_;
};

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

private:
    std::shared_ptr<NWConnectionTransport> inner_;
    mutable std::mutex lock_;
    std::vector<Bytes> sent_;
    bool held_ = false;
};

// One host: the controller over simulated ports, recording fakes, real sockets.
struct World {
    TempDir dir;
    boost::asio::io_context io;
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
    std::shared_ptr<RecordingHostServiceFactory> services = std::make_shared<RecordingHostServiceFactory>(calls);
    std::shared_ptr<platform::FixedDataFolder> dataFolder = std::make_shared<platform::FixedDataFolder>(dir.path());
    std::shared_ptr<HostDiagnosticLog> log = HostDiagnosticLog::create(*dataFolder, *scheduler);
    std::shared_ptr<InMemoryIdentityStore> store = std::make_shared<InMemoryIdentityStore>(IdentityKey::generate());
    std::shared_ptr<HostController> controller;
    // Set by `prepare` to build the controller over other services or a power port.
    std::shared_ptr<HostServiceFactory> serviceFactory;
    std::shared_ptr<platform::Power> power;

    // `prepare` runs before the controller is built (files, trusted keys).
    explicit World(const std::function<void(World&)>& prepare = {}) {
        if (prepare) prepare(*this);
        HostEnvironment env;
        env.scheduler = scheduler;
        env.random = std::make_shared<SeededRandomSource>(11);
        env.dataFolder = dataFolder;
        env.settings = std::make_shared<platform::SimSettings>();
        env.systemInfo = std::make_shared<platform::SimSystemInfo>();
        env.permissions = std::make_shared<platform::SimPermissions>();
        env.workspace = platform::SimWorkspaceEvents::create();
        env.diagnosticLog = log;
        env.services = serviceFactory ? serviceFactory : services;
        env.power = power;
        env.identityStore = store;
        env.lanNetwork = std::make_shared<LoopbackLanNetwork>(io);
        controller = HostController::create(env);
    }
    ~World() {
        controller.reset();
        settle();
    }

    void start() {
        controller->start();
        ASSERT_TRUE(pump([&] { return controller->udpPort() != 0 && status() == waitingStatus; }));
    }
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        return lan::pumpUntil(io, *scheduler, done, limit);
    }
    void settle() { lan::settle(io, *scheduler); }
    void advance(double seconds) {
        scheduler->advance(seconds);
        settle();
    }
    uint16_t port() const { return controller->listener()->port().value_or(0); }
    std::string status() const { return controller->snapshot()->statusText; }
    std::string pin() const { return controller->snapshot()->pin; }
    std::string code() const { return controller->snapshot()->relayCode; }
    std::filesystem::path registryFile() const { return dir.path() / "Tavelo" / "Identity" / "host.paired-devices.json"; }

    size_t logCount(const std::string& text) const {
        std::ifstream in(dir.path() / "TaveloHost" / "host.log");
        size_t n = 0;
        std::string line;
        while (std::getline(in, line)) n += line.find(text) != std::string::npos;
        return n;
    }
};

inline bool isPairingType(MessageType type) {
    return type == MessageType::pairBegin || type == MessageType::kxEphemeral || type == MessageType::kxConfirm ||
           type == MessageType::pairIdentity || type == MessageType::pairResult;
}

// A deck built from the core library: the initiator of a LAN session.
struct Deck {
    Deck(World& world, IdentityKey key = IdentityKey::generate()) : identity(std::move(key)) {
        queue = world.scheduler->makeQueue("deck");
        auto connection = NWConnectionTransport::connect("127.0.0.1", world.port(), queue, LanPlatform{world.io, nullptr, nullptr});
        transport = std::make_shared<RecordingTransport>(connection);
        channel = MessageChannel::create(transport, *world.scheduler);
        channel->setOnState([this](const TransportState& s) { states.push_back(s); });
        channel->setOnMessage([this](const FrameHeader& header, ByteReader& reader) { received(header, reader); });
        channel->start();
    }
    ~Deck() {
        channel->setOnState(nullptr);
        channel->setOnMessage(nullptr);
        channel->stop();
    }

    void received(const FrameHeader& header, ByteReader& reader) {
        types.push_back(header.type);
        if (header.type == MessageType::helloAck) {
            helloAcked = true;
        } else if (header.type == MessageType::heartbeatAck) {
            heartbeatAcks.push_back(HeartbeatAck::decode(reader));
        } else if (header.type == MessageType::clipboardResult) {
            clipboardResults.push_back(ClipboardResult::decode(reader));
        } else if (header.type == MessageType::clipboard) {
            clipboards.push_back(Clipboard::decode(reader));
        } else if (header.type == MessageType::pairResult) {
            ByteReader copy = reader;  // the machine reads the result itself
            lastPairResult = PairResult::decode(copy);
        }
        if (isPairingType(header.type) && pairing) handle(pairing->receive(header, reader));
    }
    void beginPairing(PairMode mode, const std::string& secret) {
        // The deck knows this host already when it asks for trust on first use.
        pairing = std::make_unique<PairingStateMachine>(PairingRole::initiator, mode, secret,
                                                        PairingCrypto::pairingSalt(), identity,
                                                        [](ByteView) { return true; });
        handle(pairing->start());
    }
    void handle(const std::vector<PairingStateMachine::Event>& events) {
        for (const auto& event : events) {
            if (const auto* send = std::get_if<PairingStateMachine::Send>(&event)) {
                channel->sendRawReliable(send->frame);
            } else if (const auto* done = std::get_if<PairingStateMachine::Completed>(&event)) {
                channel->installCipher(std::make_shared<SessionCipher>(done->success.sessionKey, true));
                sessionKey = done->success.sessionKey;
            } else if (const auto* failed = std::get_if<PairingStateMachine::Failed>(&event)) {
                failure = failed->reason;
            }
        }
    }

    bool ready() const { return std::find(states.begin(), states.end(), TransportState::ready()) != states.end(); }
    bool closed() const {
        return std::any_of(states.begin(), states.end(), [](const TransportState& s) { return s.isTerminal(); });
    }
    void hello(const std::string& name, uint32_t capabilities = 0, const std::string& model = "iPad13,4") {
        channel->send(Hello{15, model, name, capabilities});
    }
    std::string fingerprint() const { return PairingCrypto::fingerprint(identity.publicKey()); }

    IdentityKey identity;
    std::shared_ptr<SerialQueue> queue;
    std::shared_ptr<RecordingTransport> transport;
    std::shared_ptr<MessageChannel> channel;
    std::unique_ptr<PairingStateMachine> pairing;
    std::vector<TransportState> states;
    std::vector<MessageType> types;
    bool helloAcked = false;
    std::vector<HeartbeatAck> heartbeatAcks;
    std::vector<ClipboardResult> clipboardResults;
    std::vector<Clipboard> clipboards;
    std::optional<PairResult> lastPairResult;
    std::optional<Bytes> sessionKey;
    std::optional<PairFailureReason> failure;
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
