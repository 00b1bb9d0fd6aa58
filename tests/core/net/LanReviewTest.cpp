// The LAN transports seen from outside: plain sockets play the other end, and
// only what the transport reports or what the system shows is checked.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>

#include "support/AllocatedBytes.h"
#include "support/LanTestSupport.h"
#include "core/net/NetworkTransport.h"
#include "core/net/UDPLane.h"
#include "support/RecordingDiagnosticSink.h"

namespace tavelo {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using test::lan::pumpUntil;
using test::lan::settle;

bool hasTerminal(const std::vector<TransportState>& states) {
    return std::any_of(states.begin(), states.end(), [](const TransportState& s) { return s.isTerminal(); });
}

// Every state before `ready` is `setup`; `ready` comes once; at most one end,
// and it is the last report.
void expectWellFormed(const std::vector<TransportState>& states, bool reachesReady) {
    size_t i = 0;
    while (i < states.size() && states[i] == TransportState::setup()) ++i;
    EXPECT_GE(i, 1u) << "no setup first";
    if (reachesReady) {
        ASSERT_LT(i, states.size());
        EXPECT_EQ(states[i], TransportState::ready());
        ++i;
    }
    ASSERT_LE(states.size() - i, 1u) << "more than one report after ready";
    if (i < states.size()) {
        EXPECT_TRUE(states[i].isTerminal());
    }
}

struct LanReview : ::testing::Test {
    void SetUp() override { scheduler = VirtualScheduler::create(); }
    LanPlatform platform() { return LanPlatform{io, nullptr, nullptr}; }

    std::shared_ptr<TCPServer> listen() {
        auto server = TCPServer::create(std::nullopt, scheduler->makeQueue("tavelo.server"), platform());
        server->setOnState([this](const TransportState& s) { serverStates.push_back(s); });
        server->setOnAccept([this](std::shared_ptr<NWConnectionTransport> t) {
            accepted = std::move(t);
            accepted->setOnState([this](const TransportState& s) { acceptedStates.push_back(s); });
            accepted->setOnReliableBytes([this](Bytes b) { acceptedBytes.insert(acceptedBytes.end(), b.begin(), b.end()); });
        });
        server->start();
        return server;
    }

    asio::io_context io;
    asio::io_context rawIo;  // the plain sockets' context, never run
    std::shared_ptr<VirtualScheduler> scheduler;
    std::vector<TransportState> serverStates;
    std::shared_ptr<NWConnectionTransport> accepted;
    std::vector<TransportState> acceptedStates;
    Bytes acceptedBytes;
};

TEST_F(LanReview, AcceptedConnectionReportsSetupThenReadyThenItsEnd) {
    enum class End { close, reset };
    for (End end : {End::close, End::reset}) {
        SCOPED_TRACE(end == End::close ? "peer closes" : "peer resets");
        accepted.reset();
        acceptedStates.clear();
        acceptedBytes.clear();
        auto server = listen();
        tcp::socket peer(rawIo);
        peer.connect({asio::ip::make_address("127.0.0.1"), *server->port()});
        ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return accepted && !acceptedStates.empty(); }));
        const Bytes hello{1, 2, 3, 4};
        asio::write(peer, asio::buffer(hello));
        ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return acceptedBytes.size() == hello.size(); }));
        EXPECT_EQ(acceptedStates, (std::vector<TransportState>{TransportState::setup(), TransportState::ready()}));
        if (end == End::reset) {
            ::linger hard{1, 0};
            ASSERT_EQ(::setsockopt(peer.native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
        }
        peer.close();
        ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return hasTerminal(acceptedStates); }));
        settle(io, *scheduler);
        expectWellFormed(acceptedStates, true);
        EXPECT_EQ(acceptedStates.back().isFailed(), end == End::reset);
        accepted->stop();
        server->stop();
        settle(io, *scheduler);
    }
}

TEST_F(LanReview, OutgoingConnectionReportsSetupThenReadyOrFails) {
    // To a listening plain socket: set up, ready; stop gives cancelled.
    tcp::acceptor plain(rawIo, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t open = plain.local_endpoint().port();
    std::vector<TransportState> states;
    auto out = NWConnectionTransport::connect("127.0.0.1", open, scheduler->makeQueue("deck"), platform());
    out->setOnState([&](const TransportState& s) { states.push_back(s); });
    out->start();
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return !states.empty() && states.back() == TransportState::ready(); }));
    out->stop();
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return hasTerminal(states); }));
    settle(io, *scheduler);
    expectWellFormed(states, true);
    EXPECT_EQ(states.back(), TransportState::cancelled());

    // To a port nobody listens on: set up, then failed, never ready.
    plain.close();
    std::vector<TransportState> refused;
    auto nowhere = NWConnectionTransport::connect("127.0.0.1", open, scheduler->makeQueue("deck"), platform());
    nowhere->setOnState([&](const TransportState& s) { refused.push_back(s); });
    nowhere->start();
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return hasTerminal(refused); }));
    settle(io, *scheduler);
    expectWellFormed(refused, false);
    EXPECT_TRUE(refused.back().isFailed());
}

// An option the system refuses is logged; the connection goes on and carries bytes.
TEST_F(LanReview, RefusedOutgoingOptionIsLoggedAndTheConnectionGoesOn) {
    auto server = listen();
    auto log = std::make_shared<test::RecordingDiagnosticSink>();
    TCPParameters params = NWConnectionTransport::tcpParams();
    params.keepaliveCount = 100000;  // above what Linux allows (TCP_KEEPCNT <= 127)
    std::vector<TransportState> states;
    auto out = NWConnectionTransport::connect("127.0.0.1", *server->port(), params, scheduler->makeQueue("deck"),
                                              LanPlatform{io, nullptr, nullptr, log});
    out->setOnState([&](const TransportState& s) { states.push_back(s); });
    out->start();
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return accepted && !states.empty() && !hasTerminal(states) &&
                                                       states.back() == TransportState::ready(); }));
    EXPECT_FALSE(log->lines().empty());
    out->sendReliable(Bytes{7, 7});
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return acceptedBytes.size() == 2; }));
    expectWellFormed(states, true);
    out->stop();
    server->stop();
    settle(io, *scheduler);
}

// The listener ends once: a stop racing its failure, a stop after it, a second
// stop all leave exactly one of failed or cancelled. A failed listener gives its
// port back.
TEST_F(LanReview, ListenerEndsExactlyOnce) {
    enum class Order { failThenStop, stopRacingFailure, stopTwice };
    for (Order order : {Order::failThenStop, Order::stopRacingFailure, Order::stopTwice}) {
        SCOPED_TRACE(static_cast<int>(order));
        serverStates.clear();
        auto server = listen();
        settle(io, *scheduler);
        const uint16_t port = *server->port();
        switch (order) {
            case Order::failThenStop:
                ASSERT_EQ(::shutdown(server->nativeHandle(), SHUT_RD), 0);  // accept() fails from now on
                ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return hasTerminal(serverStates); }));
                EXPECT_TRUE(serverStates.back().isFailed());
                server->stop();
                break;
            case Order::stopRacingFailure:
                ASSERT_EQ(::shutdown(server->nativeHandle(), SHUT_RD), 0);
                server->stop();
                break;
            case Order::stopTwice:
                server->stop();
                server->stop();
                break;
        }
        settle(io, *scheduler, 40);
        ASSERT_EQ(serverStates.size(), 3u);
        EXPECT_EQ(serverStates[0], TransportState::setup());
        EXPECT_EQ(serverStates[1], TransportState::ready());
        EXPECT_TRUE(serverStates[2].isTerminal());
        if (order == Order::stopTwice) {
            EXPECT_EQ(serverStates[2], TransportState::cancelled());
        }
        // The port is free again for the replacement listener.
        auto replacement = TCPServer::create(port, scheduler->makeQueue("tavelo.server"), platform());
        replacement->stop();
        settle(io, *scheduler);
    }
}

// ---------------------------------------------------------------------------
// UDP host lane

const Bytes kToken(16, 0x6B);

// Strangers flood the lane from many ports while its queue does not run: what
// waits for the queue stays bounded, measured by the allocator; once the queue
// runs again none of it is taken for the session, and the real deck still binds.
TEST_F(LanReview, StrangersFloodingABlockedLaneAreBounded) {
    auto lane = UDPHostLane::create({}, scheduler->makeQueue("tavelo.udp.host"), io);
    std::vector<Bytes> received;
    int bound = 0;
    lane->setOnReceive([&](Bytes b) { received.push_back(std::move(b)); });
    lane->setOnBound([&](UDPFlowID) { ++bound; });
    lane->start();
    lane->setExpectedToken(kToken, "127.0.0.1");
    scheduler->runUntilIdle();
    settle(io, *scheduler);
    const udp::endpoint target(asio::ip::make_address("127.0.0.1"), *lane->port());

    std::vector<std::unique_ptr<udp::socket>> strangers;
    for (int i = 0; i < 40; ++i) {
        strangers.push_back(std::make_unique<udp::socket>(rawIo, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    }
    const Bytes payload(16000, 0xEE);
    const int64_t before = test::allocatedBytes();
    int64_t peak = 0;
    constexpr int kDatagrams = 4200;
    for (int i = 0; i < kDatagrams; ++i) {
        boost::system::error_code ec;
        strangers[static_cast<size_t>(i) % strangers.size()]->send_to(asio::buffer(payload), target, 0, ec);
        if (i % 8 == 7) {
            // The lane's socket I/O runs; its queue does not.
            io.restart();
            io.poll();
            peak = std::max(peak, test::allocatedBytes() - before);
        }
    }
    for (int round = 0; round < 10; ++round) {
        io.restart();
        io.poll();
    }
    peak = std::max(peak, test::allocatedBytes() - before);
    EXPECT_LT(peak, 12 * 1024 * 1024) << "the lane held " << peak / (1024 * 1024) << " MiB for its queue";
    EXPECT_GT(lane->droppedDatagrams(), 0u);

    scheduler->runUntilIdle();
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(bound, 0);
    EXPECT_LT(test::allocatedBytes() - before, 2 * 1024 * 1024);

    udp::socket deck(rawIo, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    deck.send_to(asio::buffer(kToken), target);
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return bound == 1; }));
    lane->stop();
    settle(io, *scheduler);
}

// A lane released without stop() closes its socket: the port can be bound
// again by a socket that does not ask to share it, while the flow it had bound
// and a drain step it had queued are still around.
TEST_F(LanReview, ReleasedHostLaneFreesItsPort) {
    auto lane = UDPHostLane::create({}, scheduler->makeQueue("tavelo.udp.host"), io);
    int bound = 0;
    lane->setOnBound([&](UDPFlowID) { ++bound; });
    lane->start();
    lane->setExpectedToken(kToken, "127.0.0.1");
    settle(io, *scheduler);
    const uint16_t port = *lane->port();
    udp::socket deck(rawIo, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    deck.send_to(asio::buffer(kToken), udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return bound == 1; }));
    deck.send_to(asio::buffer(Bytes{1, 2, 3}), udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    for (int i = 0; i < 5; ++i) {
        io.restart();
        io.poll();  // the datagram waits for the queue, which does not run
    }
    lane.reset();
    for (int i = 0; i < 5; ++i) {
        io.restart();
        io.poll();
    }
    for (auto family : {udp::v6(), udp::v4()}) {
        udp::socket again(rawIo);
        again.open(family);
        boost::system::error_code ec;
        if (family == udp::v6()) again.set_option(asio::ip::v6_only(false), ec);
        again.bind(udp::endpoint(family, port), ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    scheduler->runUntilIdle();  // the queued step finds no lane
}

}  // namespace
}  // namespace tavelo
