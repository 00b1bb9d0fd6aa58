// A deck and a host over real loopback TCP and UDP: Hello, PIN pairing, the
// UDP flow bound with the session's token, then sealed frames and datagrams.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/LanTestSupport.h"
#include "core/channel/MessageChannel.h"
#include "core/net/NetworkTransport.h"
#include "core/secure/PairingCrypto.h"
#include "core/secure/PairingStateMachine.h"
#include "core/secure/SessionCipher.h"
#include "core/net/UDPLane.h"
#include "core/wire/CursorMessages.h"
#include "core/wire/Framing.h"
#include "core/wire/HelloMessages.h"
#include "core/wire/PointerMessages.h"
#include "core/wire/SessionMessages.h"

namespace tavelo {
namespace {

using test::lan::settle;

// Picks the messages that go to the state machine. Both sides also require that pairing exists, so
// such a message arriving before the Hello exchange is ignored.
bool isPairingType(MessageType type) {
    return type == MessageType::pairBegin || type == MessageType::kxEphemeral || type == MessageType::kxConfirm ||
           type == MessageType::pairIdentity || type == MessageType::pairResult;
}

// Runs I/O and queues, moving the virtual clock on in 0.1 s steps while nothing
// is left to do, until `done` holds (bounded).
bool runUntil(boost::asio::io_context& io, VirtualScheduler& scheduler, const std::function<bool()>& done) {
    // At most 400 steps of 0.1 s, so 40 virtual seconds pass before it gives up. The condition is
    // checked once more after the last step.
    for (int i = 0; i < 400; ++i) {
        if (test::lan::pumpUntil(io, scheduler, done, std::chrono::milliseconds(20))) return true;
        scheduler.advance(0.1);
    }
    return done();
}

// The host's side of one LAN connection, as its session controller wires it.
struct HostSide {
    HostSide(boost::asio::io_context& io, VirtualScheduler& scheduler, std::string hostPin)
        : scheduler_(scheduler), pin(std::move(hostPin)), identity(IdentityKey::generate()) {
        LanPlatform platform{io, nullptr, nullptr};
        // A system-chosen port: other tests may hold 52525 meanwhile.
        server = TCPServer::create(std::nullopt, scheduler.makeQueue("tavelo.server"), platform);
        lane = UDPHostLane::create({}, scheduler.makeQueue("tavelo.udp.host"), io);
        // The port is known only once the lane reports it. A deck must not connect before that, or
        // its HelloAck would carry 0.
        lane->setOnReady([this](uint16_t port) { udpPort = port; });
        lane->setOnBound([this](UDPFlowID flow) { bound(flow); });
        lane->setOnReceive([this](Bytes bytes) {
            // Copied before the move below, so that the test can inspect the bytes as they came
            // off the wire, still sealed.
            udpIn.push_back(bytes);
            // Without an accepted connection a datagram is only recorded.
            if (transport) transport->deliverDatagram(std::move(bytes));
        });
        lane->start();
        // The handler is in place before start(), so no connection can be accepted without it.
        server->setOnAccept([this](std::shared_ptr<NWConnectionTransport> accepted) { admit(std::move(accepted)); });
        server->start();
    }

    void admit(std::shared_ptr<NWConnectionTransport> accepted) {
        transport = accepted;
        channel = MessageChannel::create(accepted, scheduler_);
        channel->setOnState([this](const TransportState& s) { states.push_back(s); });
        channel->setOnMessage([this](const FrameHeader& header, ByteReader& reader) { message(header, reader); });
    }

    void message(const FrameHeader& header, ByteReader& reader) {
        if (header.type == MessageType::hello) {
            Hello::decode(reader);
            HelloAck ack;
            ack.protocolRevision = ProtocolRevision::current;
            ack.udpPort = udpPort;
            // The deck starts pairing only when this arrives. The state machine is created in the
            // same call, so it exists before the deck's first pairing message can be handled.
            channel->send(ack);
            pairing = std::make_unique<PairingStateMachine>(PairingRole::responder, PairMode::pin, pin,
                                                            PairingCrypto::pairingSalt(), identity);
        } else if (isPairingType(header.type) && pairing) {
            // One message can yield several events. They are taken in the order given, so a frame
            // listed before Completed is handed to the channel before the cipher is installed.
            for (auto& event : pairing->receive(header, reader)) {
                if (auto* send = std::get_if<PairingStateMachine::Send>(&event)) {
                    channel->sendRawReliable(send->frame);
                } else if (auto* done = std::get_if<PairingStateMachine::Completed>(&event)) {
                    // Both ends build their cipher from the same session key but with opposite
                    // flags: false here, true on the deck.
                    channel->installCipher(std::make_shared<SessionCipher>(done->success.sessionKey, false));
                    // Each side derives the token from the session key for itself, so it need not
                    // travel over the TCP connection. Without a completed pairing this line is not
                    // reached.
                    lane->setExpectedToken(PairingCrypto::udpBindToken(done->success.sessionKey),
                                           transport->remoteHost().value_or(""));
                    paired = true;
                } else {
                    pairingFailed = true;
                }
            }
        } else if (header.type == MessageType::heartbeat) {
            const auto beat = Heartbeat::decode(reader);
            // Returns the sender's seq with a fixed 42, so the deck can tell both that its own
            // message arrived and that the host answered it.
            channel->send(HeartbeatAck{beat.seq, 42});
        } else if (header.type == MessageType::pointerPosition) {
            pointer.push_back(PointerPosition::decode(reader));
        }
    }

    void bound(UDPFlowID flow) {
        // With no connection there is nothing to attach the lane to, and the flow is not counted
        // either.
        if (!transport) return;
        boundFlows.push_back(flow);
        // The callbacks hold the lane weakly, so a transport that keeps them does not keep the
        // lane alive, and a late call does nothing.
        std::weak_ptr<UDPHostLane> weakLane = lane;
        transport->attachDatagramLane(
            [weakLane](Bytes bytes) {
                if (auto l = weakLane.lock()) l->send(std::move(bytes));
            },
            [weakLane, flow] {
                // Names the flow it was attached for, so that closing this session cannot reset a
                // flow bound later on the same lane.
                if (auto l = weakLane.lock()) l->resetFlow(flow);
            });
        // Sent after attaching, because the deck begins to send datagrams when it sees this byte,
        // and the host's transport should be ready for them by then.
        lane->send(Bytes{0x00});  // the bound notice
    }

    VirtualScheduler& scheduler_;
    std::string pin;
    IdentityKey identity;
    std::shared_ptr<TCPServer> server;
    std::shared_ptr<UDPHostLane> lane;
    uint16_t udpPort = 0;
    std::shared_ptr<NWConnectionTransport> transport;
    std::shared_ptr<MessageChannel> channel;
    // Null until a Hello arrives; a further Hello replaces it and starts pairing afresh.
    std::unique_ptr<PairingStateMachine> pairing;
    std::vector<TransportState> states;
    std::vector<UDPFlowID> boundFlows;
    std::vector<PointerPosition> pointer;
    std::vector<Bytes> udpIn;  // as the UDP lane received them
    bool paired = false;
    bool pairingFailed = false;
};

// The deck: the initiator, with its own UDP client lane.
struct DeckSide {
    DeckSide(boost::asio::io_context& io, VirtualScheduler& scheduler, uint16_t port, std::string deckPin)
        : io_(io), scheduler_(scheduler), pin(std::move(deckPin)), identity(IdentityKey::generate()) {
        queue = scheduler.makeQueue("deck");
        transport = NWConnectionTransport::connect("127.0.0.1", port, queue, LanPlatform{io, nullptr, nullptr});
        channel = MessageChannel::create(transport, scheduler);
        channel->setOnState([this](const TransportState& s) {
            states.push_back(s);
            // Hello waits for the connection to be ready and opens the whole exchange: the host
            // does nothing on its own before it.
            if (s == TransportState::ready()) channel->send(Hello{ProtocolRevision::current, "iPad13,4", "Deck", 0});
        });
        channel->setOnMessage([this](const FrameHeader& header, ByteReader& reader) { message(header, reader); });
        // Started last, so that the change to ready cannot pass before the handler that sends
        // Hello is set.
        channel->start();
    }

    void message(const FrameHeader& header, ByteReader& reader) {
        if (header.type == MessageType::helloAck) {
            // Kept for later: openLane() needs the port once pairing completes, long after this
            // message has been read.
            udpPort = HelloAck::decode(reader).udpPort;
            pairing = std::make_unique<PairingStateMachine>(PairingRole::initiator, PairMode::pin, pin,
                                                            PairingCrypto::pairingSalt(), identity);
            // The opening events go through the same handler as those that answer a received
            // message.
            handle(pairing->start());
        } else if (isPairingType(header.type) && pairing) {
            handle(pairing->receive(header, reader));
        } else if (header.type == MessageType::heartbeatAck) {
            acks.push_back(HeartbeatAck::decode(reader));
        } else if (header.type == MessageType::cursorPosition) {
            cursor.push_back(CursorPosition::decode(reader));
        }
    }

    void handle(const std::vector<PairingStateMachine::Event>& events) {
        for (const auto& event : events) {
            if (auto* send = std::get_if<PairingStateMachine::Send>(&event)) {
                channel->sendRawReliable(send->frame);
            } else if (auto* done = std::get_if<PairingStateMachine::Completed>(&event)) {
                channel->installCipher(std::make_shared<SessionCipher>(done->success.sessionKey, true));
                paired = true;
                // The lane can open only now, since its token comes from the session key, and the
                // cipher is already installed when the first datagram may be sent.
                openLane(PairingCrypto::udpBindToken(done->success.sessionKey));
            } else {
                pairingFailed = true;
            }
        }
    }

    void openLane(Bytes token) {
        lane = std::make_shared<UDPClientLane>("127.0.0.1", udpPort, std::move(token), queue, scheduler_.clock(),
                                               LanPlatform{io_, nullptr, nullptr});
        lane->setOnReceive([this](Bytes bytes) {
            if (bytes == Bytes{0x00}) {  // the bound notice: datagrams may go this way now
                // A repeated notice is swallowed without attaching the lane a second time.
                if (!laneBound) {
                    laneBound = true;
                    std::weak_ptr<UDPClientLane> weakLane = lane;
                    transport->attachDatagramLane(
                        [weakLane](Bytes b) {
                            if (auto l = weakLane.lock()) l->send(std::move(b));
                        },
                        [weakLane] {
                            // The deck's lane serves this one session, so closing stops it
                            // altogether, whereas the host only resets a flow on a lane that goes
                            // on.
                            if (auto l = weakLane.lock()) l->stop();
                        });
                }
                // The notice is addressed to the lane's owner and not sealed, so it must not reach
                // the transport.
                return;
            }
            udpIn.push_back(bytes);
            transport->deliverDatagram(std::move(bytes));
        });
        lane->start();
    }

    boost::asio::io_context& io_;
    VirtualScheduler& scheduler_;
    std::string pin;
    IdentityKey identity;
    std::shared_ptr<SerialQueue> queue;
    std::shared_ptr<NWConnectionTransport> transport;
    std::shared_ptr<MessageChannel> channel;
    std::unique_ptr<PairingStateMachine> pairing;
    std::shared_ptr<UDPClientLane> lane;
    std::vector<TransportState> states;
    std::vector<HeartbeatAck> acks;
    std::vector<CursorPosition> cursor;
    std::vector<Bytes> udpIn;  // as the UDP lane received them, the bound notice left out
    uint16_t udpPort = 0;
    bool paired = false;
    bool pairingFailed = false;
    bool laneBound = false;
};

TEST(LanPairingEndToEnd, PinPairingBindsTheUdpFlowAndCarriesSealedTraffic) {
    boost::asio::io_context io;
    auto scheduler = VirtualScheduler::create();
    const std::string pin = PairingCrypto::randomPIN();
    HostSide host(io, *scheduler, pin);
    ASSERT_TRUE(host.server);
    // Lets the server and the UDP lane open, so that both ports are known before the deck uses
    // them.
    settle(io, *scheduler);
    ASSERT_NE(host.udpPort, 0);

    DeckSide deck(io, *scheduler, *host.server->port(), pin);
    // The two sides complete on different messages, so one flag alone would not show that both
    // have their cipher.
    ASSERT_TRUE(runUntil(io, *scheduler, [&] { return deck.paired && host.paired; }));
    // A separate wait, because binding takes a further round trip over UDP: the deck's token out,
    // the host's notice back.
    ASSERT_TRUE(runUntil(io, *scheduler, [&] { return deck.laneBound; }));
    EXPECT_EQ(host.boundFlows.size(), 1u);
    EXPECT_TRUE(deck.transport->supportsDatagrams());
    EXPECT_TRUE(host.transport->supportsDatagrams());

    // A sealed reliable exchange.
    deck.channel->send(Heartbeat{7, 1000});
    ASSERT_TRUE(runUntil(io, *scheduler, [&] { return !deck.acks.empty(); }));
    // 7 is the deck's own seq coming back and 42 is the host's fixed value.
    EXPECT_EQ(deck.acks[0], (HeartbeatAck{7, 42}));

    // Sealed datagrams both ways through the UDP lanes.
    for (uint32_t i = 1; i <= 3; ++i) deck.channel->send(PointerPosition{i, 0.25f, 0.75f});
    host.channel->send(CursorPosition{9, 0.5f, 0.5f, true, 3});
    // Both directions are awaited together, as the two lanes deliver independently of each other.
    ASSERT_TRUE(runUntil(io, *scheduler, [&] { return host.pointer.size() == 3 && deck.cursor.size() == 1; }));
    EXPECT_EQ(host.pointer[2], (PointerPosition{3, 0.25f, 0.75f}));
    EXPECT_EQ(deck.cursor[0], (CursorPosition{9, 0.5f, 0.5f, true, 3}));
    // They came through the UDP lanes, sealed: the plain datagram is nowhere on the wire.
    ASSERT_EQ(host.udpIn.size(), 3u);
    ASSERT_EQ(deck.udpIn.size(), 1u);
    for (uint32_t i = 1; i <= 3; ++i) {
        const Bytes plain = Framing::encodeDatagram(PointerPosition{i, 0.25f, 0.75f});
        // Sealing adds exactly this overhead, so the size alone shows that the cipher was applied,
        // and once only.
        EXPECT_EQ(host.udpIn[i - 1].size(), plain.size() + SessionCipher::overheadBytes);
        EXPECT_NE(host.udpIn[i - 1], plain);
        // Looks for the plain bytes anywhere inside, not just at the start. The first two are left
        // out, so readable content behind a changed beginning would still be found.
        EXPECT_EQ(std::search(host.udpIn[i - 1].begin(), host.udpIn[i - 1].end(), plain.begin() + 2, plain.end()),
                  host.udpIn[i - 1].end());
    }
    const Bytes plainCursor = Framing::encodeDatagram(CursorPosition{9, 0.5f, 0.5f, true, 3});
    EXPECT_EQ(deck.udpIn[0].size(), plainCursor.size() + SessionCipher::overheadBytes);
    EXPECT_NE(deck.udpIn[0], plainCursor);

    // The session ends: the host's stop releases exactly the flow it attached.
    host.channel->stop();
    deck.channel->stop();
    // Runs the closing callbacks before the next send; otherwise the flow could still be bound
    // when it is tried.
    settle(io, *scheduler);
    host.lane->send(Bytes{1, 2});  // no bound flow any more: dropped
    // Ending the session only released the flow, so the lane and the server, which outlast a
    // connection, are stopped on their own.
    host.lane->stop();
    host.server->stop();
    // Lets the closing work finish while all objects are alive. host and deck are declared after
    // io and the scheduler they refer to, and so are destroyed before them.
    settle(io, *scheduler);
    EXPECT_FALSE(host.pairingFailed);
    EXPECT_FALSE(deck.pairingFailed);
}

TEST(LanPairingEndToEnd, WrongPinNeverBindsAFlow) {
    boost::asio::io_context io;
    auto scheduler = VirtualScheduler::create();
    HostSide host(io, *scheduler, "123456");
    ASSERT_TRUE(host.server);
    settle(io, *scheduler);
    DeckSide deck(io, *scheduler, *host.server->port(), "654321");
    // Either outcome ends the wait, so a wrongly accepted PIN fails on the next line instead of
    // using up all the steps.
    ASSERT_TRUE(runUntil(io, *scheduler, [&] { return deck.pairingFailed || deck.paired; }));
    EXPECT_FALSE(deck.paired);
    EXPECT_FALSE(host.paired);
    // The host sets an expected token only on completion, so there was nothing a flow could have
    // been bound with.
    EXPECT_TRUE(host.boundFlows.empty());
    host.channel->stop();
    deck.channel->stop();
    // Only the host has a lane to stop: the deck creates its own on completion, which did not
    // happen here.
    host.lane->stop();
    host.server->stop();
    settle(io, *scheduler);
}

}  // namespace
}  // namespace tavelo
