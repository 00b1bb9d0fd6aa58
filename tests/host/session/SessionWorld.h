#pragma once

// One host whose controller runs on the virtual clock, reached by decks built
// from the core library: over real loopback TCP, or through a relay, either an
// in-process one (FakeRelay: every WebSocket the host opens is a scripted
// socket) or the test relay process (see HostRelayServerTest.cpp).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/relay/RelayTransport.h"
#include "core/wire/HostNoticeMessages.h"
#include "core/wire/SessionMessages.h"
#include "host/session/LoopbackHost.h"

namespace tavelo::test {

// A WebSocket to the relay, scripted by the test: what the host sends is kept
// (binary messages also go to the deck bridged to it), and the test delivers
// the relay's events.
class FakeRelaySocket final : public RelayWebSocket {
public:
    explicit FakeRelaySocket(RelayWebSocketHandlers h) : handlers(std::move(h)) {}
    void open() override { opened = true; }
    void send(Bytes message, bool binary, RelayWebSocketCompletion done) override {
        if (closed) {
            if (done) done(RelayWebSocketError{"closed", "test", 1});
            return;
        }
        if (binary && onBinarySent) {
            onBinarySent(message);
        } else if (!binary) {
            texts.emplace_back(message.begin(), message.end());
        }
        if (done) done(std::nullopt);
    }
    void ping(RelayWebSocketCompletion done) override {
        if (done) done(std::nullopt);
    }
    void setMaximumMessageSize(uint64_t bytes) override { maximumMessageSize = bytes; }
    void close(uint16_t code) override {
        closed = true;
        closeCodeSent = code;
    }
    uint16_t closeCode() const override { return 0; }
    std::string closeReason() const override { return {}; }

    void event(const nlohmann::json& e) {
        const std::string text = e.dump();
        handlers.onMessage(Bytes(text.begin(), text.end()), false);
    }
    void binary(Bytes bytes) { handlers.onMessage(std::move(bytes), true); }
    void dropConnection() { handlers.onReceiveError({"the relay closed the connection", "test", 57}); }
    std::optional<nlohmann::json> hello() const {
        if (texts.empty()) return std::nullopt;
        return nlohmann::json::parse(texts.front(), nullptr, false);
    }

    RelayWebSocketHandlers handlers;
    std::function<void(Bytes)> onBinarySent;
    std::vector<std::string> texts;
    bool opened = false;
    bool closed = false;
    uint16_t closeCodeSent = 0;
    uint64_t maximumMessageSize = 0;
};

// Every registration the host opens gets a FakeRelaySocket; the relay UDP
// lanes aim at a loopback port nothing answers on.
class FakeRelay final : public HostRelayNetwork {
public:
    explicit FakeRelay(std::shared_ptr<VirtualScheduler> scheduler) : scheduler_(std::move(scheduler)) {}

    std::shared_ptr<RelayTransport> makeRegistration(Scheduler& scheduler, const std::string& room) override {
        RelayTransport::Options options;
        options.socketFactory = [this](const RelayWebSocketOptions&, RelayWebSocketHandlers handlers) {
            auto socket = std::make_shared<FakeRelaySocket>(std::move(handlers));
            sockets.push_back(socket);
            openedAt.push_back(scheduler_->uptime());
            return socket;
        };
        rooms.push_back(room);
        auto url = *RelayURL::parse("wss://relay.test/relay");
        return RelayTransport::create(scheduler, url, RelayTransport::Role::host, room, std::nullopt, options);
    }
    std::shared_ptr<RelayUdpLane> makeDatagramLane(const Bytes& token, std::shared_ptr<SerialQueue> queue,
                                                   std::shared_ptr<const Clock> clock) override {
        auto lane = RelayUdpLane::create("127.0.0.1", 9, token, std::move(queue), std::move(clock));
        lanes.push_back(lane);
        laneTokens.push_back(token);
        return lane;
    }

    std::shared_ptr<FakeRelaySocket> last() const { return sockets.empty() ? nullptr : sockets.back(); }

    std::vector<std::shared_ptr<FakeRelaySocket>> sockets;
    std::vector<double> openedAt;
    std::vector<std::string> rooms;
    std::vector<std::shared_ptr<RelayUdpLane>> lanes;
    std::vector<Bytes> laneTokens;

private:
    std::shared_ptr<VirtualScheduler> scheduler_;
};

// The deck's end of one FakeRelaySocket: what the deck sends arrives at the
// host as the relay's binary messages, and the host's binary messages come
// back here.
class RelayBridgeTransport final : public Transport, public std::enable_shared_from_this<RelayBridgeTransport> {
public:
    RelayBridgeTransport(std::shared_ptr<FakeRelaySocket> socket, std::shared_ptr<SerialQueue> queue)
        : socket_(std::move(socket)), queue_(std::move(queue)) {}
    void setOnReliableBytes(BytesHandler h) override { onBytes_ = std::move(h); }
    void setOnDatagramBytes(BytesHandler) override {}
    void setOnState(StateHandler h) override { onState_ = std::move(h); }
    bool supportsDatagrams() const override { return false; }
    int64_t reliableBacklogBytes() const override { return 0; }
    void sendReliable(Bytes bytes) override {
        queue_->async([socket = socket_, bytes = std::move(bytes)]() mutable {
            if (!socket->closed) socket->binary(std::move(bytes));
        });
    }
    void sendDatagram(Bytes) override {}
    void start() override {
        std::weak_ptr<RelayBridgeTransport> weak = shared_from_this();
        socket_->onBinarySent = [weak, queue = queue_](Bytes bytes) {
            queue->async([weak, bytes = std::move(bytes)]() mutable {
                auto self = weak.lock();
                if (self && self->onBytes_ && !self->stopped_) self->onBytes_(std::move(bytes));
            });
        };
        queue_->async([weak] {
            if (auto self = weak.lock(); self && self->onState_) self->onState_(TransportState::ready());
        });
    }
    // The deck leaves: the relay tells the host.
    void stop() override {
        if (stopped_) return;
        stopped_ = true;
        if (!socket_->closed) socket_->event({{"event", "peer-gone"}});
    }
    void detachDatagramLane() override {}

private:
    std::shared_ptr<FakeRelaySocket> socket_;
    std::shared_ptr<SerialQueue> queue_;
    BytesHandler onBytes_;
    StateHandler onState_;
    bool stopped_ = false;
};

// One host: the controller over simulated ports and recording fakes.
struct SessionWorld : LoopbackHost {
    std::shared_ptr<FakeRelay> fakeRelay;

    // With `relay` empty the host registers at a FakeRelay. `shape`, when
    // given, changes the environment before the controller is built.
    explicit SessionWorld(std::shared_ptr<HostRelayNetwork> relay = nullptr, uint64_t seed = 7,
                          WallTime wallClock = VirtualScheduler::defaultStartWallTime(),
                          const std::function<void(HostEnvironment&)>& shape = nullptr)
        : LoopbackHost(VirtualScheduler::create(wallClock)) {
        pumpLimit = std::chrono::milliseconds(8000);
        if (!relay) {
            fakeRelay = std::make_shared<FakeRelay>(scheduler);
            relay = fakeRelay;
        }
        HostEnvironment env = loopbackEnvironment(seed);
        env.relayNetwork = relay;
        if (shape) shape(env);
        controller = HostController::create(env);
    }

    void start() {
        controller->start();
        ASSERT_TRUE(pump([&] { return controller->lanPresence().listener() && controller->lanPresence().listener()->port().value_or(0) != 0; }));
    }
    std::string fingerprint() { return PairingCrypto::fingerprint(controller->identityKey().publicKey()); }
};

// A deck built from the core library over any transport.
struct SessionDeck : DeckChannel {
    SessionDeck(SessionWorld& world, std::shared_ptr<Transport> t) : DeckChannel(IdentityKey::generate()) {
        transport = std::move(t);
        open(transport, *world.scheduler);
    }
    // Over loopback TCP to the host's listener.
    static std::unique_ptr<SessionDeck> lan(SessionWorld& world) {
        auto queue = world.scheduler->makeQueue("deck");
        auto t = NWConnectionTransport::connect("127.0.0.1", world.port(), queue, LanPlatform{world.io, nullptr, nullptr});
        return std::make_unique<SessionDeck>(world, t);
    }
    // Through the FakeRelay: joins the host's open registration.
    static std::unique_ptr<SessionDeck> relay(SessionWorld& world) {
        auto socket = world.fakeRelay->last();
        auto t = std::make_shared<RelayBridgeTransport>(socket, world.scheduler->makeQueue("relay deck"));
        auto deck = std::make_unique<SessionDeck>(world, t);
        socket->event({{"event", "connected"}});
        return deck;
    }

    void received(const FrameHeader& header, ByteReader& reader) override {
        if (header.type == MessageType::helloAck) {
            helloAck = HelloAck::decode(reader);
        } else if (header.type == MessageType::sessionBusy) {
            busy.push_back(SessionBusy::decode(reader));
        } else if (header.type == MessageType::hostNotice) {
            notices.push_back(HostNotice::decode(reader));
        }
    }
    void hello(uint16_t revision, std::string name, uint32_t capabilities = 0) {
        channel->send(Hello{revision, "iPad13,4", std::move(name), capabilities});
    }
    void rawControl(MessageType type, Bytes payload) {
        channel->sendRawReliable(Framing::encodeReliableRaw(ChannelID::control, type, 0, payload));
    }

    std::shared_ptr<Transport> transport;
    std::optional<HelloAck> helloAck;
    std::vector<SessionBusy> busy;
    std::vector<HostNotice> notices;
};

}  // namespace tavelo::test
