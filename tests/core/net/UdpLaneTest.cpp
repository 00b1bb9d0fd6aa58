// LAN UDP lanes over real loopback sockets, with the virtual clock for timers.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <fstream>
#include <sstream>

#include "support/LanTestSupport.h"
#include "core/net/UDPLane.h"
#include "platform/sim/SimNetworkPathMonitor.h"

namespace tavelo {
namespace {

using boost::asio::ip::udp;
using test::lan::pumpUntil;
using test::lan::settle;

// A plain UDP socket standing in for the other end.
class Peer {
public:
    // Port 0 lets the system pick a free port, so many peers can live at once and each looks like
    // a separate flow to the lane. The address is also the source address the lane sees, which is
    // how a test plays a second machine.
    Peer(boost::asio::io_context& io, const std::string& address = "127.0.0.1")
        : socket_(io, udp::endpoint(boost::asio::ip::make_address(address), 0)) {
        // Without this, the last receive in drain() would block the test thread for good once the
        // socket is empty.
        socket_.non_blocking(true);
    }
    void sendTo(uint16_t port, const Bytes& bytes) {
        socket_.send_to(boost::asio::buffer(bytes), udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    }
    // Everything that has arrived by now.
    std::vector<Bytes> drain() {
        std::vector<Bytes> out;
        for (;;) {
            // Larger than the biggest UDP payload, so no datagram is cut short and a comparison of
            // contents stays exact.
            Bytes buffer(65536);
            boost::system::error_code ec;
            const size_t n = socket_.receive_from(boost::asio::buffer(buffer), from_, 0, ec);
            // On an empty socket this is the would-block error, the normal way out of the loop. An
            // empty datagram is not an error: it is kept as an empty entry.
            if (ec) break;
            buffer.resize(n);
            out.push_back(std::move(buffer));
        }
        return out;
    }
    // The address comes from the last datagram read, so drain() must have returned at least one
    // before this is called.
    void replyToLastSender(const Bytes& bytes) { socket_.send_to(boost::asio::buffer(bytes), from_); }
    uint16_t port() const { return socket_.local_endpoint().port(); }
    const udp::endpoint& lastSender() const { return from_; }

private:
    udp::socket socket_;
    udp::endpoint from_;
};

// Sixteen bytes. Tests that alter one byte, the first or the one at index 15, rely on that length.
const Bytes token = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};

// The lane works partly on the socket context and partly on a virtual queue, and neither runs by
// itself. A test sees a result in these vectors only after settle or pumpUntil has driven both,
// which is why a send is followed by one of them.
struct UdpHostLaneTest : ::testing::Test {
    void SetUp() override {
        scheduler = VirtualScheduler::create();
        // Starts without a token, so each test decides when binding becomes possible through
        // setExpectedToken.
        lane = UDPHostLane::create({}, scheduler->makeQueue("tavelo.udp.host"), io);
        // The callbacks are in place before start(), so the ready report cannot be missed. They
        // capture the fixture itself and write to its members.
        lane->setOnReceive([this](Bytes b) { received.push_back(std::move(b)); });
        lane->setOnBound([this](UDPFlowID id) { bound.push_back(id); });
        lane->setOnReady([this](uint16_t p) { readyPort = p; });
        lane->start();
        settle(io, *scheduler);
    }
    void TearDown() override {
        // Settling after the stop lets work that is already queued run while the vectors the
        // callbacks write to still exist.
        lane->stop();
        settle(io, *scheduler);
    }
    // Sends and waits until the lane has dealt with the datagram.
    void deliver(Peer& peer, const Bytes& bytes) {
        peer.sendTo(*lane->port(), bytes);
        settle(io, *scheduler, 5);
    }

    // Declared first and so destroyed last: the lane's sockets are built on this context and must
    // go before it.
    boost::asio::io_context io;
    std::shared_ptr<VirtualScheduler> scheduler;
    std::shared_ptr<UDPHostLane> lane;
    std::vector<Bytes> received;
    std::vector<UDPFlowID> bound;
    std::optional<uint16_t> readyPort;
};

TEST_F(UdpHostLaneTest, ReadyReportsTheSystemChosenPort) {
    ASSERT_TRUE(lane->port());
    EXPECT_NE(*lane->port(), 0);
    // Both sides are optionals. If the ready callback had not run, readyPort would be empty and
    // differ from the port.
    EXPECT_EQ(readyPort, lane->port());
}

TEST_F(UdpHostLaneTest, NothingBindsBeforeATokenIsSet) {
    Peer deck(io);
    deliver(deck, token);
    // With no token set, an empty datagram must not pass as a match for an empty expected token.
    deliver(deck, Bytes{});
    EXPECT_TRUE(bound.empty());
    EXPECT_TRUE(received.empty());
}

TEST_F(UdpHostLaneTest, BindRepeatAndPayload) {
    lane->setExpectedToken(token, "127.0.0.1");
    Peer deck(io);
    deliver(deck, Bytes{1, 2, 3});  // not the token: a try used up, nothing delivered
    EXPECT_TRUE(received.empty());
    deliver(deck, token);
    ASSERT_EQ(bound.size(), 1u);

    // The host's bound notice, then payload both ways.
    lane->send(Bytes{0x00});
    // The drain in the condition also takes the notice off the socket, so the answers collected
    // further down hold just the replies to the repeated token.
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return !deck.drain().empty(); }));
    deliver(deck, Bytes{9, 9, 9});
    Bytes lookalike = token;
    // Flips the lowest bit of the last byte, 0x0f to 0x0e. Length and the first 15 bytes still
    // match, so only a comparison of the whole token tells them apart.
    lookalike[15] ^= 1;
    deliver(deck, lookalike);  // 16 bytes, not the token: payload
    deliver(deck, Bytes{});    // empty: ignored
    EXPECT_EQ(received, (std::vector<Bytes>{{9, 9, 9}, lookalike}));

    // The token again on the bound flow: one 0x00 back each time, never delivered.
    deliver(deck, token);
    deliver(deck, token);
    std::vector<Bytes> answers;
    // Answers are gathered over several rounds, because the two may not arrive in the same drain.
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] {
        for (auto& b : deck.drain()) answers.push_back(b);
        return answers.size() >= 2;
    }));
    // The fixture's bound callback sends nothing, so both replies come from the lane itself. The
    // bound count below stays at 1: a repeat is not a new binding.
    EXPECT_EQ(answers, (std::vector<Bytes>{{0x00}, {0x00}}));
    EXPECT_EQ(received.size(), 2u);
    EXPECT_EQ(bound.size(), 1u);
}

TEST_F(UdpHostLaneTest, TokenFromAnotherAddressIsRefused) {
    lane->setExpectedToken(token, "127.0.0.2");  // the session's TCP peer
    Peer stranger(io, "127.0.0.1");
    deliver(stranger, token);
    EXPECT_TRUE(bound.empty());
    Peer deck(io, "127.0.0.2");
    deliver(deck, token);
    EXPECT_EQ(bound.size(), 1u);
}

TEST_F(UdpHostLaneTest, SeventeenWrongDatagramsExhaustAFlow) {
    lane->setExpectedToken(token, "127.0.0.1");
    Peer patient(io);
    // Sixteen wrong datagrams are tolerated. The limit must act on the seventeenth wrong one, not
    // on the seventeenth datagram, or the token that follows would be refused.
    for (int i = 0; i < 16; ++i) deliver(patient, Bytes{static_cast<uint8_t>(i)});
    deliver(patient, token);  // the seventeenth is the token: it binds
    EXPECT_EQ(bound.size(), 1u);

    Peer wrong(io);
    for (int i = 0; i < 16; ++i) deliver(wrong, Bytes{0xEE});
    // One, not two: the patient peer's flow is bound by now and no longer counts as unbound.
    EXPECT_EQ(lane->unboundFlowCount(), 1u);
    deliver(wrong, Bytes{0xEE});  // the seventeenth wrong one: the flow is dropped
    EXPECT_EQ(lane->unboundFlowCount(), 0u);
    EXPECT_TRUE(received.empty());
}

TEST_F(UdpHostLaneTest, UnboundFlowsAreCappedOldestFirst) {
    lane->setExpectedToken(token, "127.0.0.1");
    // The peers are kept alive so that their ports stay taken. A closed peer's port could be
    // reused, and two peers would then look like one flow.
    std::vector<std::unique_ptr<Peer>> peers;
    // Eight more than the cap, so the first eight flows have to give way, the front peer's among
    // them.
    for (size_t i = 0; i < UDPHostLane::maximumUnboundFlows + 8; ++i) {
        peers.push_back(std::make_unique<Peer>(io));
        deliver(*peers.back(), Bytes{1});
    }
    EXPECT_EQ(lane->unboundFlowCount(), UDPHostLane::maximumUnboundFlows);
    deliver(*peers.front(), token);  // evicted earlier, comes back as a new flow: still binds
    EXPECT_EQ(bound.size(), 1u);
}

TEST_F(UdpHostLaneTest, NewestFlowWinsAndResetTouchesOnlyItsOwnFlow) {
    lane->setExpectedToken(token, "127.0.0.1");
    Peer first(io);
    Peer second(io);
    deliver(first, token);
    deliver(second, token);
    ASSERT_EQ(bound.size(), 2u);
    // Flows are reset by ID, so a newer flow needs an ID of its own for a late reset of the older
    // one to miss it.
    EXPECT_NE(bound[0], bound[1]);

    deliver(first, Bytes{1});  // the replaced flow no longer delivers
    deliver(second, Bytes{2});
    EXPECT_EQ(received, (std::vector<Bytes>{{2}}));

    // A stale reset (the first session's flow) leaves the newer flow alone.
    lane->resetFlow(bound[0]);
    settle(io, *scheduler);
    lane->send(Bytes{7});
    // Arrival proves the stale reset did no harm, and the drain empties the socket for the check
    // that nothing more comes after the real reset.
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return !second.drain().empty(); }));

    lane->resetFlow(bound[1]);
    settle(io, *scheduler);
    lane->send(Bytes{8});  // dropped: no bound flow
    settle(io, *scheduler);
    EXPECT_TRUE(second.drain().empty());
    // After its reset the peer is a stranger again: its datagram is no token and is not delivered,
    // so received still holds just the earlier {2}.
    deliver(second, Bytes{3});
    EXPECT_EQ(received.size(), 1u);
}

// While the lane's queue is busy, what waits for it is bounded: the oldest
// datagrams give way and are counted, the newest are delivered.
TEST_F(UdpHostLaneTest, DatagramsWaitingForABusyQueueAreBounded) {
    lane->setExpectedToken(token, "127.0.0.1");
    Peer deck(io);
    deliver(deck, token);
    ASSERT_EQ(bound.size(), 1u);

    constexpr size_t total = 3000;
    size_t sent = 0;
    while (sent < total) {
        // Sending in bursts of 50 with socket polling in between keeps the system's receive buffer
        // from overflowing. A datagram lost there would be neither received nor counted as
        // dropped, and the final sum would not add up.
        for (int i = 0; i < 50 && sent < total; ++i, ++sent) {
            Bytes datagram(1000, 0);
            // The first two bytes carry the sequence number, high byte first: 2999 is 0x0BB7 and
            // is sent as 0x0B, 0xB7.
            datagram[0] = static_cast<uint8_t>(sent >> 8);
            datagram[1] = static_cast<uint8_t>(sent);
            deck.sendTo(*lane->port(), datagram);
        }
        // Socket I/O only: the queue does not run.
        for (int round = 0; round < 5; ++round) {
            // A context that has run out of work stays stopped, and poll() would then return at
            // once without doing anything until restart() is called.
            io.restart();
            io.poll();
        }
    }
    EXPECT_GE(lane->droppedDatagrams(), total - UDPHostLane::maximumPendingDatagrams);
    // Only now does the lane's queue run and hand over what was kept.
    scheduler->runUntilIdle();
    ASSERT_LE(received.size(), UDPHostLane::maximumPendingDatagrams);
    ASSERT_FALSE(received.empty());
    const Bytes& last = received.back();
    EXPECT_EQ((size_t{last[0]} << 8) | last[1], total - 1);  // the newest is kept
    // Every payload datagram is accounted for once, as delivered or as dropped. The token sent
    // earlier is in neither number.
    EXPECT_EQ(received.size() + lane->droppedDatagrams(), total);
}

TEST_F(UdpHostLaneTest, BatchesGoOutInOrder) {
    lane->setExpectedToken(token, "127.0.0.1");
    Peer deck(io);
    lane->sendBatch(std::vector<Bytes>{{1}, {2}});  // no bound flow: dropped
    deliver(deck, token);
    ASSERT_EQ(bound.size(), 1u);
    std::vector<Bytes> batch;
    // Each datagram is filled with its own index, so a lost, repeated or swapped one shows up in
    // the comparison.
    for (uint8_t i = 0; i < 70; ++i) batch.push_back(Bytes(200, i));  // more than one system call's worth
    lane->sendBatch(batch);
    std::vector<Bytes> arrived;
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] {
        for (auto& b : deck.drain()) arrived.push_back(std::move(b));
        return arrived.size() >= batch.size();
    }));
    // Also shows that the batch sent before binding was discarded rather than held back: {1} and
    // {2} would otherwise stand in front.
    EXPECT_EQ(arrived, batch);
}

// Remote ports of the IPv4 UDP sockets on `localPort` that are connected to a
// peer, as the system lists them.
std::vector<uint16_t> connectedIpv4Peers(uint16_t localPort) {
    // Reads the Linux socket table, where each row starts with a slot, the local address and the
    // remote address. Sockets opened as IPv6 are listed in a separate table and do not show up
    // here, even when they also take IPv4 traffic.
    std::vector<uint16_t> peers;
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote;
        fields >> slot >> local >> remote;
        // Addresses look like 0100007F:1F90, with the port in hex after the colon: 1F90 is 8080.
        const auto portOf = [](const std::string& address) {
            return static_cast<uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
        };
        // An unconnected socket has remote port 0, so it is left out even if it is on the same
        // local port.
        if (portOf(local) == localPort && portOf(remote) != 0) peers.push_back(portOf(remote));
    }
    return peers;
}

TEST(UdpHostLaneRelease, ReleasingTheLaneGivesItsPortBack) {
    boost::asio::io_context io;
    auto scheduler = VirtualScheduler::create();
    auto lane = UDPHostLane::create({}, scheduler->makeQueue("tavelo.udp.host"), io);
    lane->start();
    settle(io, *scheduler);
    const uint16_t port = *lane->port();
    // Drops the test's only reference. Pending socket operations must not keep the lane alive, or
    // the port would stay taken; settling gives their handlers the chance to finish.
    lane.reset();  // no stop()
    settle(io, *scheduler);
    udp::socket again(io);
    again.open(udp::v6());
    boost::system::error_code ec;
    // Taking IPv4 as well makes the bind clash with a leftover socket of either family on that
    // port.
    again.set_option(boost::asio::ip::v6_only(false), ec);
    again.bind(udp::endpoint(udp::v6(), port), ec);
    EXPECT_FALSE(ec) << ec.message();
}

// A bound IPv4 flow gets a socket of its own on the lane's port, connected to
// the deck: it carries the flow both ways and goes with the flow.
TEST_F(UdpHostLaneTest, AnIpv4FlowHasItsOwnConnectedSocket) {
    lane->setExpectedToken(token, "127.0.0.1");
    Peer deck(io);
    Peer stranger(io);
    deliver(deck, token);
    ASSERT_EQ(bound.size(), 1u);
    // Exactly one entry, pointing at the deck. The stranger has sent nothing, and creating a peer
    // opens no socket on the lane's port.
    EXPECT_EQ(connectedIpv4Peers(*lane->port()), std::vector<uint16_t>{deck.port()});

    lane->send(Bytes{5});
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return !deck.drain().empty(); }));
    EXPECT_EQ(deck.lastSender().port(), *lane->port());  // from the lane's port, as the deck expects
    deliver(deck, Bytes{6});
    deliver(stranger, Bytes{7});  // still heard by the lane's own socket, and refused
    EXPECT_EQ(received, (std::vector<Bytes>{{6}}));

    // A newer flow takes over the connected socket; the old flow is a stranger again.
    Peer again(io);
    deliver(again, token);
    ASSERT_EQ(bound.size(), 2u);
    EXPECT_EQ(connectedIpv4Peers(*lane->port()), std::vector<uint16_t>{again.port()});
    deliver(deck, Bytes{8});
    deliver(again, Bytes{9});
    // {8} is missing because the deck's flow was replaced: its datagram is refused like any
    // stranger's.
    EXPECT_EQ(received, (std::vector<Bytes>{{6}, {9}}));

    lane->resetFlow(bound[1]);
    settle(io, *scheduler);
    EXPECT_TRUE(connectedIpv4Peers(*lane->port()).empty());
}

TEST(UdpHostLaneRelease, ReleasingABoundLaneGivesItsPortBack) {
    boost::asio::io_context io;
    auto scheduler = VirtualScheduler::create();
    auto lane = UDPHostLane::create(token, scheduler->makeQueue("tavelo.udp.host"), io);
    lane->setExpectedToken(token, "127.0.0.1");
    lane->start();
    settle(io, *scheduler);
    const uint16_t port = *lane->port();
    Peer deck(io);
    deck.sendTo(port, token);
    settle(io, *scheduler, 5);
    // Makes sure there really is a connected socket before the release; without it the checks
    // below would pass for nothing.
    ASSERT_EQ(connectedIpv4Peers(port).size(), 1u);
    lane.reset();  // no stop()
    settle(io, *scheduler);
    EXPECT_TRUE(connectedIpv4Peers(port).empty());
    udp::socket again(io);
    // Plain IPv4 this time, the family of the connected socket, so a bind error here would show
    // that one was left behind.
    again.open(udp::v4());
    boost::system::error_code ec;
    again.bind(udp::endpoint(udp::v4(), port), ec);
    EXPECT_FALSE(ec) << ec.message();
}

TEST_F(UdpHostLaneTest, NewTokenKeepsTheBoundFlowAndForgettingStopsBinding) {
    lane->setExpectedToken(token, "127.0.0.1");
    Peer deck(io);
    deliver(deck, token);
    ASSERT_EQ(bound.size(), 1u);
    Bytes next = token;
    next[0] ^= 0xFF;
    lane->setExpectedToken(next, "127.0.0.1");
    deliver(deck, token);  // the old token is payload now on the still-bound flow
    EXPECT_EQ(received, (std::vector<Bytes>{token}));
    deliver(deck, next);   // the new one gets the notice
    // A round with nothing to read yields an empty list and pumping goes on; the condition holds
    // once a single drain is exactly one 0x00.
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return deck.drain() == std::vector<Bytes>{{0x00}}; }));

    lane->forgetExpectedToken();
    Peer late(io);
    // Offers the token that was valid a moment ago. The count stays at the one earlier binding.
    deliver(late, next);
    EXPECT_EQ(bound.size(), 1u);
}

// Here the roles are turned round: the client lane is under test and a plain Peer plays the host.
// SetUp does not start the lane, so each test controls when the first token goes out on the
// virtual clock.
struct UdpClientLaneTest : ::testing::Test {
    void SetUp() override {
        scheduler = VirtualScheduler::create();
        paths = std::make_shared<platform::SimNetworkPathMonitor>();
        host = std::make_unique<Peer>(io);
        queue = scheduler->makeQueue("deck.udp");
        lane = std::make_shared<UDPClientLane>("127.0.0.1", host->port(), token, queue, scheduler->clock(),
                                               LanPlatform{io, paths, nullptr});
        lane->setOnReceive([this](Bytes b) { received.push_back(std::move(b)); });
        lane->setOnReady([this] { ++readies; });
        lane->setOnLost([this] { ++losses; });
    }
    void TearDown() override {
        // Runs also after a test that has already stopped the lane, so stop() has to bear a second
        // call.
        lane->stop();
        settle(io, *scheduler);
    }
    // Virtual times at which the host saw the token, up to `until`.
    std::vector<double> tokenTimes(double until) {
        std::vector<double> times;
        // The clock moves in steps of 0.05, so a token may be noted up to one step after it was
        // due. That is where the 0.051 tolerance of the cadence test comes from.
        const double step = 0.05;
        auto collect = [&] {
            settle(io, *scheduler, 3);
            for (auto& b : host->drain()) {
                EXPECT_EQ(b, token);
                times.push_back(scheduler->uptime());
            }
        };
        // Collects once before time moves, or the token sent at the start would be noted a step
        // late.
        collect();
        while (scheduler->uptime() < until) {
            scheduler->advance(step);
            collect();
        }
        return times;
    }

    boost::asio::io_context io;
    std::shared_ptr<VirtualScheduler> scheduler;
    std::shared_ptr<platform::SimNetworkPathMonitor> paths;
    std::unique_ptr<Peer> host;
    std::shared_ptr<SerialQueue> queue;
    std::shared_ptr<UDPClientLane> lane;
    std::vector<Bytes> received;
    int readies = 0;
    int losses = 0;
};

TEST_F(UdpClientLaneTest, RetryCadenceTenFastThenEveryThreeSeconds) {
    lane->start();
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return readies == 1; }));
    const auto times = tokenTimes(10.5);
    // The first token at 0, ten retries 0.1 apart up to 1.0, then one every 3 seconds: 4, 7, 10.
    // Watching until 10.5 ends well before the next at 13, so the count must be exactly 14.
    const std::vector<double> expected = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 4.0, 7.0, 10.0};
    ASSERT_EQ(times.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(times[i], expected[i], 0.051) << i;
}

TEST_F(UdpClientLaneTest, TheHostsNoticeEndsRetriesAndIsDelivered) {
    lane->start();
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return readies == 1; }));
    // Tokens at 0, 0.1 and 0.2. Reading them also records the lane's address, which the reply
    // below needs.
    EXPECT_EQ(tokenTimes(0.25).size(), 3u);
    host->replyToLastSender(Bytes{0x00});
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return !received.empty(); }));
    EXPECT_EQ(received, (std::vector<Bytes>{{0x00}}));
    EXPECT_TRUE(tokenTimes(20.0).empty());  // no retry after the answer

    lane->send(Bytes{5, 6});
    std::vector<Bytes> got;
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] {
        for (auto& b : host->drain()) got.push_back(b);
        return !got.empty();
    }));
    EXPECT_EQ(got, (std::vector<Bytes>{{5, 6}}));
}

TEST_F(UdpClientLaneTest, PathLossIsLostAtOnceAndOnce) {
    lane->start();
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return readies == 1; }));
    paths->setViable("127.0.0.1", false);
    settle(io, *scheduler);
    EXPECT_EQ(losses, 1);
    // A path that recovers and fails again must not report a second loss.
    paths->setViable("127.0.0.1", true);
    paths->setViable("127.0.0.1", false);
    settle(io, *scheduler);
    EXPECT_EQ(losses, 1);
    // Clears tokens sent before the loss, so what tokenTimes finds afterwards can only be a new
    // retry.
    host->drain();
    EXPECT_TRUE(tokenTimes(5.0).empty());  // retries ended with the loss
}

TEST_F(UdpClientLaneTest, StopSuppressesLost) {
    lane->start();
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return readies == 1; }));
    lane->stop();
    // The path fails after the stop, so a loss reported now would reach an owner that has already
    // let go.
    paths->setViable("127.0.0.1", false);
    settle(io, *scheduler);
    EXPECT_EQ(losses, 0);
    host->drain();
    EXPECT_TRUE(tokenTimes(5.0).empty());
}

TEST(UdpLanes, ClientBindsToHostAndCarriesDatagramsBothWays) {
    boost::asio::io_context io;
    auto scheduler = VirtualScheduler::create();
    auto hostQueue = scheduler->makeQueue("tavelo.udp.host");
    auto hostLane = UDPHostLane::create({}, hostQueue, io);
    std::vector<Bytes> atHost;
    std::vector<Bytes> atDeck;
    hostLane->setOnReceive([&](Bytes b) { atHost.push_back(std::move(b)); });
    // Captures the lane's pointer by reference. A copy stored in the lane's own callback would
    // make the lane keep itself alive.
    hostLane->setOnBound([&](UDPFlowID) { hostLane->send(Bytes{0x00}); });  // the bound notice
    hostLane->start();
    hostLane->setExpectedToken(token, "::ffff:127.0.0.1");  // a mapped peer address counts as the same
    auto deckQueue = scheduler->makeQueue("deck.udp");
    // The port is read straight after start() with no settling in between, so it has to be known
    // by the time start() returns. The lane gets no path monitor here and must work without one.
    auto deckLane = std::make_shared<UDPClientLane>("127.0.0.1", *hostLane->port(), token, deckQueue,
                                                    scheduler->clock(), LanPlatform{io, nullptr, nullptr});
    deckLane->setOnReceive([&](Bytes b) { atDeck.push_back(std::move(b)); });
    deckLane->start();
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return !atDeck.empty(); }));
    EXPECT_EQ(atDeck, (std::vector<Bytes>{{0x00}}));
    deckLane->send(Bytes{1, 2, 3});
    hostLane->send(Bytes{4, 5});
    // Two at the deck: the bound notice that came first and the {4, 5} sent just now.
    ASSERT_TRUE(pumpUntil(io, *scheduler, [&] { return !atHost.empty() && atDeck.size() == 2; }));
    EXPECT_EQ(atHost, (std::vector<Bytes>{{1, 2, 3}}));
    EXPECT_EQ(atDeck.back(), (Bytes{4, 5}));
    deckLane->stop();
    hostLane->stop();
    settle(io, *scheduler);
}

}  // namespace
}  // namespace tavelo
