// TCPServer and NWConnectionTransport over real loopback sockets.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "support/AllocatedBytes.h"
#include "support/LanTestSupport.h"
#include "core/net/NetworkTransport.h"
#include "core/wire/Framing.h"
#include "platform/sim/SimNetworkPathMonitor.h"
#include "support/RecordingDiagnosticSink.h"

namespace tavelo {
namespace {

using test::lan::pumpUntil;

// Moves the host's clock on one look for a peer's end at a time, with the
// sockets' work done between, until `done` or the patience runs out.
bool lookForPeerEndUntil(boost::asio::io_context& io, VirtualScheduler& scheduler, const std::function<bool()>& done) {
    const auto patience = std::chrono::steady_clock::now() + test::patienceDuration;
    while (!done() && std::chrono::steady_clock::now() < patience) {
        scheduler.advance(NWConnectionTransport::peerEndLookInterval);
        test::lan::settle(io, scheduler);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

struct Side {
    std::shared_ptr<NWConnectionTransport> transport;
    std::vector<TransportState> states;
    Bytes received;
    std::vector<size_t> chunkSizes;

    void wire() {
        transport->setOnState([this](const TransportState& s) { states.push_back(s); });
        transport->setOnReliableBytes([this](Bytes b) {
            chunkSizes.push_back(b.size());
            received.insert(received.end(), b.begin(), b.end());
        });
    }
    bool isReady() const {
        return std::find(states.begin(), states.end(), TransportState::ready()) != states.end();
    }
};

struct TcpLoopback : ::testing::Test {
    void SetUp() override {
        scheduler = VirtualScheduler::create();
        paths = std::make_shared<platform::SimNetworkPathMonitor>();
    }
    LanPlatform platform() { return LanPlatform{io, paths, nullptr}; }

    // A started server on a system-chosen port; accepted transports land in `host`.
    std::shared_ptr<TCPServer> listen() {
        auto server = TCPServer::create(std::nullopt, scheduler->makeQueue("tavelo.server"), platform());
        server->setOnState([this](const TransportState& s) { serverStates.push_back(s); });
        server->setOnAccept([this](std::shared_ptr<NWConnectionTransport> t) {
            host.transport = std::move(t);
            host.wire();  // handlers in place before the transport starts
        });
        server->start();
        return server;
    }
    void connect(uint16_t port) {
        deck.transport =
            NWConnectionTransport::connect("127.0.0.1", port, scheduler->makeQueue("deck"), platform());
        deck.wire();
        deck.transport->start();
    }

    boost::asio::io_context io;
    std::shared_ptr<VirtualScheduler> scheduler;
    std::shared_ptr<platform::SimNetworkPathMonitor> paths;
    std::vector<TransportState> serverStates;
    Side host;
    Side deck;
};

int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(getsockopt(fd, level, name, &value, &length), 0);
    return value;
}

TEST_F(TcpLoopback, BytesFlowBothWaysAndEndWithTheStream) {
    auto server = listen();
    ASSERT_TRUE(server->port());
    connect(*server->port());
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return deck.isReady() && host.transport && host.isReady(); }));
    EXPECT_EQ(serverStates, (std::vector<TransportState>{TransportState::setup(), TransportState::ready()}));
    EXPECT_EQ(deck.states.front(), TransportState::setup());
    EXPECT_EQ(host.transport->remoteHost(), "127.0.0.1");
    EXPECT_EQ(deck.transport->remoteHost(), "127.0.0.1");

    // 300 kB: more than one read's worth, so it arrives in several chunks.
    Bytes big(300000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    deck.transport->sendReliable(big);
    EXPECT_EQ(deck.transport->reliableBacklogBytes(), 300000);
    host.transport->sendReliable(Bytes{'h', 'i'});
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return host.received.size() == big.size() && deck.received.size() == 2; }));
    EXPECT_EQ(host.received, big);
    EXPECT_EQ(deck.received, (Bytes{'h', 'i'}));
    EXPECT_GT(host.chunkSizes.size(), 1u);
    for (size_t n : host.chunkSizes) EXPECT_LE(n, 65536u);
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return deck.transport->reliableBacklogBytes() == 0; }));

    // The deck stops: it reports cancelled; the host sees the stream end.
    deck.transport->stop();
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return !host.states.empty() && host.states.back().isTerminal(); }));
    EXPECT_EQ(host.states.back(), TransportState::cancelled());
    EXPECT_EQ(deck.states.back(), TransportState::cancelled());
    server->stop();
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return serverStates.back() == TransportState::cancelled(); }));
}

// Accepted and outgoing connections report the same sequence: set up, ready,
// and cancelled once stopped.
TEST_F(TcpLoopback, StateSequencesOfAcceptedAndOutgoingConnections) {
    auto server = listen();
    connect(*server->port());
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return deck.isReady() && host.transport && host.isReady(); }));
    const std::vector<TransportState> upAndRunning = {TransportState::setup(), TransportState::ready()};
    struct Row {
        const char* name;
        Side* side;
    } rows[] = {{"accepted", &host}, {"outgoing", &deck}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.side->states, upAndRunning);
        row.side->transport->stop();
    }
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return host.states.size() >= 3 && deck.states.size() >= 3; }));
    test::lan::settle(io, *scheduler);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<TransportState> expected = upAndRunning;
        expected.push_back(TransportState::cancelled());
        EXPECT_EQ(row.side->states, expected);
    }
    server->stop();
    test::lan::settle(io, *scheduler);
}

// A listener that failed has ended: stopping it afterwards reports nothing more,
// and stopping twice reports cancelled once.
TEST_F(TcpLoopback, ListenerReportsOneEnd) {
    auto server = listen();
    test::lan::settle(io, *scheduler);
    ASSERT_GE(server->nativeHandle(), 0);
    ASSERT_EQ(::shutdown(server->nativeHandle(), SHUT_RD), 0);  // accept() now fails
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return serverStates.size() >= 3; }));
    EXPECT_TRUE(serverStates.back().isFailed());
    server->stop();
    server->stop();
    test::lan::settle(io, *scheduler);
    ASSERT_EQ(serverStates.size(), 3u);
    EXPECT_TRUE(serverStates[2].isFailed());

    std::vector<TransportState> secondStates;
    auto second = TCPServer::create(std::nullopt, scheduler->makeQueue("tavelo.server"), platform());
    second->setOnState([&](const TransportState& s) { secondStates.push_back(s); });
    second->start();
    test::lan::settle(io, *scheduler);
    second->stop();
    second->stop();
    test::lan::settle(io, *scheduler);
    EXPECT_EQ(secondStates, (std::vector<TransportState>{TransportState::setup(), TransportState::ready(),
                                                         TransportState::cancelled()}));
}

// A listener that replaces a stopped one takes its port at once, before the
// I/O thread has closed the old socket; the old one ends with one cancelled.
TEST_F(TcpLoopback, AReplacementListenerTakesTheStoppedListenersPortAtOnce) {
    auto old = listen();
    test::lan::settle(io, *scheduler);
    const uint16_t port = old->port().value_or(0);
    ASSERT_NE(port, 0);
    old->stop();
    std::shared_ptr<TCPServer> replacement;
    ASSERT_NO_THROW(replacement = TCPServer::create(port, scheduler->makeQueue("tavelo.server"), platform()));
    replacement->setOnAccept([this](std::shared_ptr<NWConnectionTransport> t) {
        host.transport = std::move(t);
        host.wire();
    });
    replacement->start();
    connect(port);
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return deck.isReady() && host.isReady(); }));
    test::lan::settle(io, *scheduler);
    EXPECT_EQ(serverStates, (std::vector<TransportState>{TransportState::setup(), TransportState::ready(),
                                                         TransportState::cancelled()}));
    replacement->stop();
    test::lan::settle(io, *scheduler);
}

// A TCP option the system refuses on an outgoing connection is logged; the
// connection still comes up and carries bytes.
TEST_F(TcpLoopback, RefusedOptionOnAnOutgoingConnectionIsLoggedNotFatal) {
    auto server = listen();
    auto log = std::make_shared<test::RecordingDiagnosticSink>();
    TCPParameters params = NWConnectionTransport::tcpParams();
    params.keepaliveIdle = -1;  // refused by the system
    LanPlatform withLog{io, paths, nullptr, log};
    deck.transport = NWConnectionTransport::connect("127.0.0.1", *server->port(), params, scheduler->makeQueue("deck"),
                                                    withLog);
    deck.wire();
    deck.transport->start();
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return deck.isReady() && host.transport && host.isReady(); }));
    EXPECT_TRUE(log->contains("TCP_KEEPIDLE"));
    deck.transport->sendReliable(Bytes{1, 2, 3});
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return host.received.size() == 3; }));
    EXPECT_EQ(deck.states, (std::vector<TransportState>{TransportState::setup(), TransportState::ready()}));
    deck.transport->stop();
    host.transport->stop();
    server->stop();
    test::lan::settle(io, *scheduler);
}

TEST_F(TcpLoopback, SocketOptionsOnBothEnds) {
    auto server = listen();
    connect(*server->port());
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return deck.isReady() && host.transport && host.isReady(); }));
    for (auto* side : {&host, &deck}) {
        const int fd = side->transport->connection()->nativeHandle();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 2);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 1);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 8000);
    }
    deck.transport->stop();
    host.transport->stop();
    server->stop();
    test::lan::settle(io, *scheduler);
}

TEST_F(TcpLoopback, TakenLanPortGivesASystemChosenPort) {
    // Hold 52525 ourselves; something that holds it for longer keeps it taken
    // all the same.
    boost::asio::ip::tcp::acceptor holder(io);
    test::lan::holdPort(holder, TCPServer::lanPort);
    // Held by another listener for longer, it may come free halfway through.
    if (!holder.is_open()) GTEST_SKIP() << "52525 could not be held for the test";

    EXPECT_THROW(TCPServer::create(TCPServer::lanPort, scheduler->makeQueue("tavelo.server"), platform()),
                 boost::system::system_error);
    std::vector<std::string> labels;
    auto server = makeLanListener(
        [&] {
            labels.push_back("tavelo.server");
            return scheduler->makeQueue("tavelo.server");
        },
        platform());
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->port());
    EXPECT_NE(*server->port(), TCPServer::lanPort);
    EXPECT_NE(*server->port(), 0);
    EXPECT_EQ(labels.size(), 2u);  // a new queue for the second try

    // The fallback listener works.
    server->setOnAccept([this](std::shared_ptr<NWConnectionTransport> t) {
        host.transport = std::move(t);
        host.wire();
    });
    server->start();
    connect(*server->port());
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return host.transport && host.isReady(); }));
    host.transport->stop();
    deck.transport->stop();
    server->stop();
    test::lan::settle(io, *scheduler);
}

TEST_F(TcpLoopback, ConnectionAfterTheServerIsReleasedIsNeverStarted) {
    auto server = listen();
    const uint16_t port = *server->port();
    bool accepted = false;
    server->setOnAccept([&](std::shared_ptr<NWConnectionTransport>) { accepted = true; });
    test::lan::settle(io, *scheduler);
    server.reset();  // released without stop: the listener still runs, the owner is gone
    connect(port);
    // The deck's connection is taken by the kernel, then dropped unstarted: the deck sees the end.
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return !deck.states.empty() && deck.states.back().isTerminal(); }));
    EXPECT_FALSE(accepted);
    EXPECT_EQ(deck.states.back(), TransportState::cancelled());
}

// An owner may turn a connection away as it is accepted, before it starts: the
// connection then ends once, cancelled, and the deck sees its end.
TEST_F(TcpLoopback, ConnectionStoppedAsItIsAcceptedEndsCancelled) {
    auto server = listen();
    server->setOnAccept([&](std::shared_ptr<NWConnectionTransport> t) {
        host.transport = std::move(t);
        host.wire();
        host.transport->stop();
        io.poll();  // the socket's thread takes the cancel before the server starts the connection
    });
    connect(*server->port());
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] {
        return !host.states.empty() && !deck.states.empty() && deck.states.back().isTerminal();
    }));
    test::lan::settle(io, *scheduler);
    EXPECT_EQ(host.states, (std::vector<TransportState>{TransportState::cancelled()}));
    server->stop();
    test::lan::settle(io, *scheduler);
}

TEST_F(TcpLoopback, PathLossEndsARealConnectionAfterTheGrace) {
    auto server = listen();
    connect(*server->port());
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return deck.isReady() && host.transport && host.isReady(); }));
    paths->setViable("127.0.0.1", false);
    test::lan::settle(io, *scheduler);
    scheduler->advance(1.4);
    EXPECT_FALSE(deck.states.back().isTerminal());
    scheduler->advance(0.2);
    EXPECT_EQ(deck.states.back(), TransportState::failed("network path lost"));
    EXPECT_EQ(host.states.back(), TransportState::failed("network path lost"));
    deck.transport->stop();
    host.transport->stop();
    server->stop();
    test::lan::settle(io, *scheduler);
    EXPECT_EQ(paths->watchCount(), 0u);
}

// A peer that stops reading: what the host queues for it, far above the
// limit, waits until the peer has acknowledged nothing for the grace; then the
// connection fails and gives back everything it held.
TEST_F(TcpLoopback, APeerThatStopsReadingIsEndedAndItsBacklogGivenBack) {
    auto server = listen();
    boost::asio::ip::tcp::socket stalled(io);
    stalled.connect({boost::asio::ip::make_address("127.0.0.1"), *server->port()});
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return host.transport && host.isReady(); }));
    const int64_t before = test::allocatedBytes();
    // More than the kernel's buffers can take on top of the limit.
    constexpr size_t piece = 1 << 20;
    const int64_t total = Transport::sendBacklogLimitBytes + 48 * int64_t{piece};
    for (int64_t queued = 0; queued < total; queued += piece) host.transport->sendReliable(Bytes(piece, 0x5A));
    test::lan::settle(io, *scheduler);
    ASSERT_GT(host.transport->reliableBacklogBytes(), Transport::sendBacklogLimitBytes);
    // The peer's buffers are full and the system probes its shut window.
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] {
        const auto delivery = host.transport->connection()->delivery();
        return delivery && delivery->waitingOnPeer;
    }));

    scheduler->advance(NWConnectionTransport::peerProgressGrace - 0.5);
    test::lan::settle(io, *scheduler);
    EXPECT_FALSE(host.states.back().isTerminal());
    scheduler->advance(1);
    EXPECT_EQ(host.states.back(), TransportState::failed("Connection timed out"));
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return host.transport->reliableBacklogBytes() == 0; }));
    EXPECT_LT(test::allocatedBytes() - before, 8 << 20);
    host.transport->stop();
    server->stop();
    test::lan::settle(io, *scheduler);
}

// A peer that closes its socket gracefully while its last bytes wait for the
// host's held reading: its FIN waits behind those bytes in its own system,
// so nothing tells the host of it until the host sends; the peer-end probe
// draws the reset that ends the connection, though the bytes stay unread.
TEST_F(TcpLoopback, APeerThatClosesBehindBytesTheHostHoldsUnreadIsSeenToEnd) {
    auto server = listen();
    boost::asio::ip::tcp::socket peer(io);
    peer.connect({boost::asio::ip::make_address("127.0.0.1"), *server->port()});
    peer.non_blocking(true);
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return host.transport && host.isReady(); }));
    host.transport->setOnReliableBytes([&](Bytes bytes) {
        host.received.insert(host.received.end(), bytes.begin(), bytes.end());
        host.transport->holdReceiving();
    });
    host.transport->setPeerEndProbe(Framing::skippedFrame());
    auto ended = [&] { return !host.states.empty() && host.states.back().isTerminal(); };

    // The peer sends until its own buffers are full behind the host's.
    const Bytes piece(64 * 1024, 0x42);
    int blockedInARow = 0;
    for (int round = 0; round < 100000 && blockedInARow < 50; ++round) {
        boost::system::error_code ec;
        const size_t sent = peer.write_some(boost::asio::buffer(piece), ec);
        blockedInARow = sent == 0 ? blockedInARow + 1 : 0;
        test::lan::settle(io, *scheduler, 1);
        if (sent == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(blockedInARow, 50) << "the peer's sends never filled the buffers";
    ASSERT_FALSE(host.received.empty());
    ASSERT_FALSE(ended());
    peer.close();  // nothing unread on the peer's side: a graceful close

    ASSERT_TRUE(lookForPeerEndUntil(io, *scheduler, ended));
    EXPECT_EQ(host.states.back(), TransportState::cancelled());
    host.transport->stop();
    server->stop();
    test::lan::settle(io, *scheduler);
}

// A peer sends 96 kB (all of it fits in the host's receive buffer, so its
// end follows it there) and ends its connection while the host holds its
// reading after the first read. A graceful close lets go of the hold: the
// host reads every byte the peer sent, then the end (also when the host's
// writes to the closed socket draw a reset first, and fail), and a hold asked
// for afterwards is refused; a reset ends the connection at once, without
// the bytes still unread.
TEST_F(TcpLoopback, APeerThatEndsWhileTheHostHoldsItsReadingIsReadToItsCloseOrEndedAtItsReset) {
    enum class End { close, closeThenHostWrites, reset };
    for (const End end : {End::close, End::closeThenHostWrites, End::reset}) {
        SCOPED_TRACE(static_cast<int>(end));
        host = Side{};
        auto server = listen();
        boost::asio::ip::tcp::socket peer(io);
        peer.connect({boost::asio::ip::make_address("127.0.0.1"), *server->port()});
        ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return host.transport && host.isReady(); }));
        bool refused = false;
        host.transport->setOnReliableBytes([&](Bytes bytes) {
            host.received.insert(host.received.end(), bytes.begin(), bytes.end());
            if (!host.transport->holdReceiving()) refused = true;
        });
        host.transport->setPeerEndProbe(Framing::skippedFrame());
        auto ended = [&] { return !host.states.empty() && host.states.back().isTerminal(); };

        const Bytes sent(96 * 1024, 0x42);
        boost::asio::write(peer, boost::asio::buffer(sent));
        ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return !host.received.empty(); }));
        test::lan::settle(io, *scheduler);
        ASSERT_LT(host.received.size(), sent.size()) << "the host read on while it held";
        ASSERT_FALSE(ended());
        if (end == End::reset) {
            peer.set_option(boost::asio::socket_base::linger(true, 0));
            peer.close();
        } else {
            peer.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
            if (end == End::closeThenHostWrites) {
                peer.close();  // nothing unread: a FIN, then a reset for what the host writes
                host.transport->sendReliable(Bytes(1000, 0x01));
                test::lan::settle(io, *scheduler);
                host.transport->sendReliable(Bytes(1000, 0x02));
            }
        }
        ASSERT_TRUE(lookForPeerEndUntil(io, *scheduler, ended));
        EXPECT_EQ(host.states.back(), TransportState::cancelled());
        EXPECT_EQ(std::count_if(host.states.begin(), host.states.end(),
                                [](const TransportState& s) { return s.isTerminal(); }),
                  1)
            << "a failed write was reported besides the end";
        if (end == End::reset) {
            EXPECT_LT(host.received.size(), sent.size()) << "a reset waited for the bytes before it";
        } else {
            EXPECT_EQ(host.received, sent);
            EXPECT_TRUE(refused) << "a hold was kept after the close";
        }
        host.transport->stop();
        server->stop();
        test::lan::settle(io, *scheduler);
    }
}

// A deck that stops reading but keeps sending, as fast as it can: each of its
// segments answers with its shut window, so the system never probes that
// window. It is ended all the same, within the grace of its last
// acknowledgement, while the host goes on reading what it sends.
TEST_F(TcpLoopback, APeerThatStopsReadingButKeepsSendingIsEndedWithinTheGrace) {
    auto server = listen();
    boost::asio::ip::tcp::socket stalled(io);
    stalled.connect({boost::asio::ip::make_address("127.0.0.1"), *server->port()});
    stalled.non_blocking(true);
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return host.transport && host.isReady(); }));
    auto ended = [&] { return !host.states.empty() && host.states.back().isTerminal(); };
    // More than the kernel's buffers on both ends take.
    host.transport->sendReliable(Bytes(32 << 20, 0x5A));

    const Bytes heartbeat(64, 0x11);
    size_t sentByPeer = 0;
    double waited = 0;
    // Far beyond the grace: the old rule never ended such a peer.
    while (!ended() && waited < 120.0) {
        boost::system::error_code ec;
        sentByPeer += stalled.write_some(boost::asio::buffer(heartbeat), ec);
        io.restart();
        io.poll();
        scheduler->advance(NWConnectionTransport::progressLookInterval);
        waited += NWConnectionTransport::progressLookInterval;
    }
    ASSERT_TRUE(ended()) << "not ended after " << waited << " s";
    EXPECT_LE(waited, 30.0);
    EXPECT_EQ(host.states.back(), TransportState::failed("Connection timed out"));
    EXPECT_GT(host.received.size(), 0u);
    EXPECT_GT(sentByPeer, 0u);
    host.transport->stop();
    server->stop();
    test::lan::settle(io, *scheduler);
}

// Many small sends to a peer that reads nothing (heartbeat answers): what
// they hold in memory, buffers, tasks and the line of writes, stays within
// what the backlog counts, so the backlog's limit bounds the memory.
TEST_F(TcpLoopback, SmallSendsToAPeerThatReadsNothingHoldNoMoreThanTheBacklogCounts) {
    auto server = listen();
    boost::asio::ip::tcp::socket stalled(io);
    stalled.connect({boost::asio::ip::make_address("127.0.0.1"), *server->port()});
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return host.transport && host.isReady(); }));
    // Fill the kernel's buffers first: what follows waits in the process.
    host.transport->sendReliable(Bytes(16 << 20, 0x5A));
    test::lan::settle(io, *scheduler);

    const int64_t before = test::allocatedBytes();
    const int64_t heldBefore = host.transport->reliableBacklogHeldBytes();
    constexpr int64_t target = 16 << 20;
    while (host.transport->reliableBacklogHeldBytes() - heldBefore < target) {
        for (int i = 0; i < 1000; ++i) host.transport->sendReliable(Bytes(40, 0x22));
        io.restart();
        io.poll();
        scheduler->runUntilIdle();
    }
    test::lan::settle(io, *scheduler);
    const int64_t held = host.transport->reliableBacklogHeldBytes() - heldBefore;
    const int64_t allocated = test::allocatedBytes() - before;
    EXPECT_LE(allocated, held + (1 << 20)) << "held " << held << " bytes";
    host.transport->stop();
    server->stop();
    test::lan::settle(io, *scheduler);
}

// A deck that reads one record far larger than the limit slowly but steadily
// keeps its connection for as long as it reads, long past the grace, although
// the backlog stays above the limit all the while; once it stops reading, it
// is ended as a deck that never read.
TEST_F(TcpLoopback, AReaderThatKeepsReadingSlowlyKeepsItsConnectionUntilItStops) {
    auto server = listen();
    boost::asio::ip::tcp::socket reader(io);
    reader.connect({boost::asio::ip::make_address("127.0.0.1"), *server->port()});
    reader.non_blocking(true);
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return host.transport && host.isReady(); }));
    auto ended = [&] { return !host.states.empty() && host.states.back().isTerminal(); };

    // More than the kernel's buffers on both ends can take on top of what is read.
    const size_t record = Transport::sendBacklogLimitBytes + (48 << 20);
    host.transport->sendReliable(Bytes(record, 0x5A));
    Bytes buffer(1 << 16);
    // Takes what has arrived, up to `most` bytes; counts into `got`.
    auto readUpTo = [&](size_t most, size_t& got) {
        while (got < most) {
            boost::system::error_code ec;
            got += reader.read_some(boost::asio::buffer(buffer.data(), std::min(buffer.size(), most - got)), ec);
            if (ec) return;
        }
    };

    // 1 MiB each (virtual) second, for four graces.
    constexpr size_t perStep = 1 << 20;
    constexpr int steps = 40;
    for (int step = 0; step < steps; ++step) {
        size_t got = 0;
        ASSERT_TRUE(pumpUntil(io, *scheduler, [&] {
            readUpTo(perStep, got);
            return got == perStep || ended();
        }));
        ASSERT_FALSE(ended()) << "after " << step << " s of reading: " << host.states.back().description();
        scheduler->advance(1.0);
    }
    EXPECT_EQ(host.transport->reliableBacklogBytes(), static_cast<int64_t>(record));

    // It stops reading: what the kernel still takes goes out, then nothing.
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] {
        if (!ended()) scheduler->advance(NWConnectionTransport::progressLookInterval);
        return ended();
    }));
    EXPECT_EQ(host.states.back(), TransportState::failed("Connection timed out"));
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return host.transport->reliableBacklogBytes() == 0; }));
    host.transport->stop();
    server->stop();
    test::lan::settle(io, *scheduler);
}

// A reader on a slow link takes a large answer a little at a time: the
// window it offers stays shut for long spells and opens a segment at a time,
// which the system's own drop time (shortened here to 1 s so that the test
// need not wait 8) counts as bytes left unacknowledged and ends the connection
// with "Connection timed out". While written bytes wait, the host lifts that
// drop time and judges the reader's progress itself: one that takes bytes
// every few seconds keeps its connection at 20 KB/s and at 1.6 KB/s, for many
// times the drop time; one that stops is ended once it has taken nothing for
// the grace. With nothing waiting, the drop time is back.
TEST_F(TcpLoopback, ASlowButSteadyReaderOutlastsTheSystemsDropTimeAndAStoppedOneIsEnded) {
    constexpr int dropTimeMs = 1000;
    struct Case {
        const char* name;
        size_t bytesPerStep;  // a step is a quarter of a real second
    };
    auto server = listen();
    for (const Case c : {Case{"20 KB/s", 5'000}, Case{"1.6 KB/s", 400}}) {
        SCOPED_TRACE(c.name);
        if (host.transport) {
            host.transport->stop();
            test::lan::settle(io, *scheduler);
        }
        host = Side{};
        boost::asio::ip::tcp::socket reader(io);
        reader.open(boost::asio::ip::tcp::v4());
        // Segments as on Ethernet or Wi-Fi, and a small window.
        const int segment = 1448;
        ASSERT_EQ(setsockopt(reader.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment), 0);
        reader.set_option(boost::asio::socket_base::receive_buffer_size(4096));
        reader.connect({boost::asio::ip::make_address("127.0.0.1"), *server->port()});
        reader.non_blocking(true);
        ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return host.transport && host.isReady(); }));
        const int fd = host.transport->connection()->nativeHandle();
        ASSERT_EQ(setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &dropTimeMs, sizeof dropTimeMs), 0);
        auto ended = [&] { return !host.states.empty() && host.states.back().isTerminal(); };
        Bytes buffer(1 << 16);
        auto readUpTo = [&](size_t most) {
            size_t got = 0;
            while (got < most) {
                boost::system::error_code ec;
                got += reader.read_some(boost::asio::buffer(buffer.data(), std::min(buffer.size(), most - got)), ec);
                if (ec) break;
            }
            return got;
        };

        // A small answer read at once: the drop time is lifted only while it waits.
        host.transport->sendReliable(Bytes(1000, 0x11));
        size_t small = 0;
        ASSERT_TRUE(pumpUntil(io, *scheduler, [&] {
            small += readUpTo(1000 - small);
            scheduler->advance(NWConnectionTransport::progressLookInterval);
            return small == 1000 && intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT) == dropTimeMs;
        }));

        // 2 MB, read for four drop times (the host's clock runs four times as fast).
        host.transport->sendReliable(Bytes(2'000'000, 0x5A));
        for (int step = 0; step < 16; ++step) {
            const auto stepEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
            size_t got = 0;
            ASSERT_TRUE(pumpUntil(io, *scheduler, [&] {
                got += readUpTo(c.bytesPerStep - got);
                return ended() || std::chrono::steady_clock::now() >= stepEnd;
            }));
            ASSERT_FALSE(ended()) << "after " << step << " steps: " << host.states.back().description();
            scheduler->advance(1.0);
        }
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 0) << "lifted while the answer waits";

        // It stops reading. (How long the host waits for it is the rule of
        // the scripted-connection tests: here the system's probes of the
        // shut window run on real time, the host's clock faster.)
        ASSERT_TRUE(pumpUntil(io, *scheduler, [&] {
            if (!ended()) scheduler->advance(NWConnectionTransport::progressLookInterval);
            return ended();
        }));
        EXPECT_EQ(*std::find_if(host.states.begin(), host.states.end(), [](const auto& s) { return s.isTerminal(); }),
                  TransportState::failed("Connection timed out"));
    }
    host.transport->stop();
    server->stop();
    test::lan::settle(io, *scheduler);
}

// Decks reading slowly on a 1500-byte-MTU link, each on a connection of its
// own, all at once, with the host's clock following the real one. A reader's
// window reopens only once a sizeable part of its buffer is free, and until
// then it acknowledges nothing: with the 128 KiB a Linux reader has by
// default that is about every 16 s at 8 KB/s, with a 16 KiB buffer about
// every 9 s at 1.6 KB/s, with an 8 KiB one about every 10 s at 600 B/s. Each
// keeps its session, with a little or far more than the backlog limit
// waiting for it; a reader that stops is ended within 30 s.
TEST_F(TcpLoopback, SlowReadersKeepTheirSessionsWhateverTheBacklogAndAStoppedOneIsEnded) {
    struct Reader {
        const char* name;
        size_t bytesPerSecond;
        int receiveBuffer;     // SO_RCVBUF asked for (the system doubles it); 0: the system's default
        bool aboveTheLimit;    // the host queues more than the backlog limit for it
        double stopsAfter = std::numeric_limits<double>::infinity();  // real seconds
    };
    const std::vector<Reader> readers = {
        {"20 KB/s", 20'000, 0, false},
        {"20 KB/s, above the limit", 20'000, 0, true},
        {"8 KB/s", 8'000, 0, false},
        {"1.6 KB/s, 16 KiB buffer, above the limit", 1'600, 8192, true},
        {"600 B/s, 8 KiB buffer", 600, 4096, false},
        {"stops after 2 s", 20'000, 0, false, 2.0},
    };
    constexpr double readFor = 30.0;      // the old rules ended each slow reader within it
    constexpr double stoppedWithin = 30.0;

    std::vector<std::unique_ptr<Side>> hosts;
    auto server = TCPServer::create(std::nullopt, scheduler->makeQueue("tavelo.server"), platform());
    server->setOnAccept([&](std::shared_ptr<NWConnectionTransport> t) {
        hosts.push_back(std::make_unique<Side>());
        hosts.back()->transport = std::move(t);
        hosts.back()->wire();
    });
    server->start();
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> sockets;
    for (const Reader& r : readers) {
        auto& reader = *sockets.emplace_back(std::make_unique<boost::asio::ip::tcp::socket>(io));
        reader.open(boost::asio::ip::tcp::v4());
        const int segment = 1448;  // segments as on Ethernet or Wi-Fi
        ASSERT_EQ(setsockopt(reader.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment), 0);
        if (r.receiveBuffer > 0) reader.set_option(boost::asio::socket_base::receive_buffer_size(r.receiveBuffer));
        reader.connect({boost::asio::ip::make_address("127.0.0.1"), *server->port()});
        reader.non_blocking(true);
        ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return hosts.size() == sockets.size() && hosts.back()->isReady(); }));
        const size_t answer = r.aboveTheLimit ? static_cast<size_t>(Transport::sendBacklogLimitBytes) + (1 << 20)
                                              : 2'000'000;
        hosts.back()->transport->sendReliable(Bytes(answer, 0x5A));
    }
    auto endOf = [&](size_t i) -> std::optional<TransportState> {
        for (const auto& state : hosts[i]->states) {
            if (state.isTerminal()) return state;
        }
        return std::nullopt;
    };

    Bytes buffer(1 << 16);
    std::vector<size_t> got(readers.size(), 0);
    std::vector<std::optional<double>> endedAt(readers.size());
    const auto begin = std::chrono::steady_clock::now();
    double clockAt = 0;  // how far the host's clock has gone
    for (;;) {
        const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        for (size_t i = 0; i < readers.size(); ++i) {
            const double readUntil = std::min(now, readers[i].stopsAfter);
            const auto due = static_cast<size_t>(readUntil * static_cast<double>(readers[i].bytesPerSecond));
            while (got[i] < due) {
                boost::system::error_code ec;
                got[i] += sockets[i]->read_some(boost::asio::buffer(buffer.data(), std::min(buffer.size(), due - got[i])), ec);
                if (ec) break;
            }
        }
        if (now > clockAt) {
            scheduler->advance(now - clockAt);
            clockAt = now;
        }
        bool stoppedEnded = true;
        for (size_t i = 0; i < readers.size(); ++i) {
            if (!endedAt[i] && endOf(i)) endedAt[i] = now;
            if (std::isfinite(readers[i].stopsAfter) && !endedAt[i]) stoppedEnded = false;
        }
        if (now >= readFor && stoppedEnded) break;
        if (now >= 2.0 + stoppedWithin + 5.0) break;
        io.restart();
        io.poll();
        scheduler->runUntilIdle();
        io.restart();
        io.run_one_for(std::chrono::milliseconds(5));
    }

    for (size_t i = 0; i < readers.size(); ++i) {
        SCOPED_TRACE(readers[i].name);
        const Reader& r = readers[i];
        if (std::isfinite(r.stopsAfter)) {
            ASSERT_TRUE(endedAt[i]);
            EXPECT_LE(*endedAt[i] - r.stopsAfter, stoppedWithin);
            EXPECT_EQ(*endOf(i), TransportState::failed("Connection timed out"));
        } else {
            EXPECT_FALSE(endedAt[i]) << "ended after " << *endedAt[i] << " s: " << endOf(i)->description();
            // It read all the while (a stalled read would not have been judged).
            EXPECT_GE(got[i], static_cast<size_t>((readFor - 1) * static_cast<double>(r.bytesPerSecond)));
            if (r.aboveTheLimit) {
                EXPECT_GT(hosts[i]->transport->reliableBacklogBytes(), Transport::sendBacklogLimitBytes);
            }
        }
        hosts[i]->transport->stop();
    }
    server->stop();
    test::lan::settle(io, *scheduler);
}

TEST_F(TcpLoopback, ConnectionRefusedFails) {
    // A port nobody listens on: take one and let it go.
    uint16_t port;
    {
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::tcp::v4(), 0});
        port = probe.local_endpoint().port();
    }
    connect(port);
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return !deck.states.empty() && deck.states.back().isTerminal(); }));
    EXPECT_TRUE(deck.states.back().isFailed());
    EXPECT_EQ(deck.states.back().reason(), "Connection refused");
}

}  // namespace
}  // namespace tavelo
