/*
 * Drives a RelayUdpLane over real loopback sockets and checks what it sends, delivers and reports,
 * with plain sockets playing the relay, the peer or a stranger. Datagrams travel in real time and
 * are read on the lane's own I/O thread, while its queue and clock are virtual and move only when
 * a test runs the scheduler. The helpers bridge the two by running the queue until a condition
 * holds. Tests of a running lane first call open(), which learns the lane's address from its
 * register packet, and then inject packets in a known order with relaySends(). The last two tests
 * need no sockets and check how addresses are parsed and compared.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/relay/RelayUdpLane.h"
#include "base/runtime/VirtualScheduler.h"
#include "support/AllocatedBytes.h"
#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

using Address = RelayUdpLane::Address;

// A UDP socket on 127.0.0.1 playing the relay's UDP side, the peer or a stranger.
class Endpoint {
public:
    Endpoint() {
        // Non-blocking, so that drain() ends with an error instead of hanging once nothing is left
        // to read.
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        socklen_t len = sizeof(a);
        // The port was left at zero, so the system chose a free one at bind; getsockname tells
        // which, in network byte order.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Endpoint() { ::close(fd_); }
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    uint16_t port() const { return port_; }
    std::string text() const { return "127.0.0.1:" + std::to_string(port_); }

    struct Received {
        Bytes bytes;
        Address from;
    };

    // Everything that has arrived so far (loopback delivery completes inside sendto).
    std::vector<Received> drain() {
        std::vector<Received> out;
        while (true) {
            Received r;
            // More than a UDP datagram can carry, so none is cut short; the vector shrinks to the
            // real size once recvfrom has returned it.
            r.bytes.resize(70'000);
            // recvfrom takes this as the room available and overwrites it with the length of the
            // sender's address, so it must be set before each call.
            r.from.length = sizeof(r.from.storage);
            const ssize_t n =
                recvfrom(fd_, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr*>(&r.from.storage),
                         &r.from.length);
            // An empty socket gives -1 and ends the loop. A datagram without payload gives 0 and
            // is kept as an empty entry.
            if (n < 0) break;
            r.bytes.resize(static_cast<size_t>(n));
            out.push_back(std::move(r));
        }
        return out;
    }

    void sendTo(const Address& to, Bytes bytes) {
        // A failed ASSERT leaves only this helper; the calling test runs on.
        ASSERT_EQ(sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to.storage),
                         to.length),
                  static_cast<ssize_t>(bytes.size()));
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// One opcode byte, then the payload: packet(3, "hi") gives 3, 'h', 'i'. In these tests 1
// registers, 2 acknowledges, 3 carries data, 4 names the peer's address, 5 is a probe and 6 the
// answer to one.
Bytes packet(uint8_t opcode, std::string_view payload = {}) {
    Bytes b{opcode};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

std::vector<uint8_t> opcodes(const std::vector<Endpoint::Received>& rs) {
    std::vector<uint8_t> out;
    // An empty datagram is listed as 0, which is none of the opcodes used here, so it shows up in
    // a comparison instead of being read past its end.
    for (const auto& r : rs) out.push_back(r.bytes.empty() ? 0 : r.bytes[0]);
    return out;
}

class RelayUdpLaneTest : public ::testing::Test {
protected:
    void SetUp() override {
        lane = RelayUdpLane::create("127.0.0.1", relay.port(), token, scheduler->makeQueue("tavelo.udp.host"),
                                    scheduler->clock());
        lane->onReceive = [this](Bytes b) { received.push_back(std::move(b)); };
        lane->onReady = [this] { events.push_back("ready"); };
        lane->onLost = [this] { events.push_back("lost"); };
        lane->onPath = [this](bool direct) { events.push_back(direct ? "direct" : "relayed"); };
    }

    // Runs the lane's queue until `done` holds; the lane's socket events come
    // from its own I/O thread.
    template <class Pred>
    bool pumpUntil(Pred done) {
        // The limit is on the real clock, because datagrams arrive in real time while virtual time
        // stands still. Running out only returns false, so callers have to check the result.
        const auto deadline = std::chrono::steady_clock::now() + test::patienceDuration;
        while (std::chrono::steady_clock::now() < deadline) {
            // The queue runs before each check, since the callbacks that fill received and events
            // run on it.
            scheduler->runUntilIdle();
            if (done()) return true;
            std::this_thread::yield();
        }
        return false;
    }

    // Starts the lane and returns the lane's address as the relay sees it.
    Address open() {
        lane->start();
        std::vector<Endpoint::Received> got;
        EXPECT_TRUE(pumpUntil([&] {
            // Draining removes the packets from the socket, so each round's catch is gathered in
            // got for the checks after the wait.
            auto more = relay.drain();
            got.insert(got.end(), more.begin(), more.end());
            return !got.empty();
        }));
        // Opening sends exactly one register; the next would need virtual time, which does not
        // move here. If nothing came, at(0) throws, as the EXPECT alone would not stop the helper.
        EXPECT_EQ(got.size(), 1u);
        EXPECT_EQ(got.at(0).bytes, registerPacket());
        return got.at(0).from;
    }

    // The relay sends; wait until the lane has handled it, using a data packet as a marker.
    void relaySends(const Address& laneAddr, Bytes bytes) {
        relay.sendTo(laneAddr, std::move(bytes));
        // 0xEE and a running count, so that a marker differs from the one before it and cannot be
        // mistaken for it. It leaves the same socket after the packet under test, so once it has
        // been delivered that packet has been handled too.
        const Bytes marker{0xEE, static_cast<uint8_t>(markers++)};
        relay.sendTo(laneAddr, packet(3, std::string_view(reinterpret_cast<const char*>(marker.data()), 2)));
        // This works before any acknowledgement as well, since the lane delivers the relay's data
        // even while it is not yet usable.
        ASSERT_TRUE(pumpUntil([&] { return !received.empty() && received.back() == marker; }));
        // Takes the marker off again, so that tests find only their own payloads in received.
        received.pop_back();
    }

    Bytes registerPacket() const {
        Bytes b{1};
        b.insert(b.end(), token.begin(), token.end());
        return b;
    }

    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    // Declared before the lane and so destroyed after it, which keeps the relay's port open for as
    // long as the fixture holds the lane.
    Endpoint relay;
    Bytes token = Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    std::shared_ptr<RelayUdpLane> lane;
    std::vector<Bytes> received;
    std::vector<std::string> events;
    int markers = 0;
};

TEST_F(RelayUdpLaneTest, RegistersWhenTheSocketOpensAndEveryTwoSeconds) {
    open();
    std::vector<int> registersPerSecond;
    for (int second = 1; second <= 6; ++second) {
        // One second at a time, so that each count belongs to a known second.
        scheduler->advance(1);
        const auto got = relay.drain();
        for (const auto& r : got) EXPECT_EQ(r.bytes, registerPacket());
        registersPerSecond.push_back(static_cast<int>(got.size()));
    }
    // The register sent on opening was already taken by open(), so the first one counted here
    // comes at second 2, then at 4 and 6.
    EXPECT_EQ(registersPerSecond, (std::vector<int>{0, 1, 0, 1, 0, 1}));
}

TEST_F(RelayUdpLaneTest, UsableAfterAnAcknowledgementAndLostSixSecondsAfterTheLast) {
    const auto laneAddr = open();
    relaySends(laneAddr, packet(2));  // empty payload: the peer counts as present
    EXPECT_EQ(events, (std::vector<std::string>{"ready", "relayed"}));
    scheduler->advance(6);  // ticks at 1..6: the acknowledgement is at most 6.0 s old
    EXPECT_EQ(events.size(), 2u);
    // At the seventh tick the acknowledgement is 7 s old and over the limit. Exactly 6 s still
    // passed above, so the comparison is strict.
    scheduler->advance(1);
    EXPECT_EQ(events, (std::vector<std::string>{"ready", "relayed", "lost"}));
}

TEST_F(RelayUdpLaneTest, AcknowledgementsEveryTwoSecondsKeepItUsableAndReportTheRelayPathEachTime) {
    const auto laneAddr = open();
    for (int i = 0; i < 5; ++i) {
        relaySends(laneAddr, packet(2, std::string_view("\x01", 1)));
        // Ten seconds pass in all, more than one acknowledgement would last, so each one must
        // renew the lane. "ready" comes once, on the change to usable, while "relayed" follows
        // each acknowledgement.
        scheduler->advance(2);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"ready", "relayed", "relayed", "relayed", "relayed", "relayed"}));
}

TEST_F(RelayUdpLaneTest, AcknowledgementSayingThePeerIsAbsentKeepsItUnusable) {
    const auto laneAddr = open();
    // The explicit length matters: a string_view made from "\x00" alone would be empty, and an
    // empty payload counts as the peer being present.
    relaySends(laneAddr, packet(2, std::string_view("\x00", 1)));
    EXPECT_TRUE(events.empty());
    relaySends(laneAddr, packet(2, std::string_view("\x01", 1)));
    EXPECT_EQ(events, (std::vector<std::string>{"ready", "relayed"}));
    // Going from present to absent is reported at once, without waiting for the six seconds of
    // silence.
    relaySends(laneAddr, packet(2, std::string_view("\x00", 1)));
    EXPECT_EQ(events, (std::vector<std::string>{"ready", "relayed", "lost"}));
}

TEST_F(RelayUdpLaneTest, PeerAddressBringsProbesDirectPathAndFallbackAfterSilence) {
    Endpoint peer;
    const auto laneAddr = open();
    relaySends(laneAddr, packet(2));
    // Drops "ready" and "relayed" from the acknowledgement, so that only changes of path are
    // compared from here on.
    events.clear();
    relaySends(laneAddr, packet(4, peer.text()));
    // Three probes go out at once for a new address, with no virtual time passing. The marker in
    // relaySends() ensures they have been sent before this drain.
    EXPECT_EQ(opcodes(peer.drain()), (std::vector<uint8_t>{5, 5, 5}));
    relaySends(laneAddr, packet(4, peer.text()));  // the same address again: no new probes
    EXPECT_TRUE(peer.drain().empty());

    // A probe from the peer is answered and opens the direct path.
    peer.sendTo(laneAddr, packet(5));
    // The peer sends this one, so there is no marker to wait for; the event itself ends the wait.
    ASSERT_TRUE(pumpUntil([&] { return !events.empty(); }));
    // No second "ready": the acknowledgement had already made the lane usable, and only the path
    // changed.
    EXPECT_EQ(events, std::vector<std::string>{"direct"});
    const auto replies = peer.drain();
    EXPECT_EQ(opcodes(replies), (std::vector<uint8_t>{6}));
    // The answer leaves from the address the relay knows, so one socket serves both paths.
    EXPECT_EQ(replies.at(0).from.text(), laneAddr.text());

    // Data now goes straight to the peer, and the peer's data is received.
    lane->send(Bytes{7, 7});
    scheduler->runUntilIdle();
    EXPECT_EQ(peer.drain().at(0).bytes, (Bytes{3, 7, 7}));
    // No virtual time has passed since open(), so no periodic register can be waiting here either.
    EXPECT_TRUE(relay.drain().empty());
    peer.sendTo(laneAddr, packet(3, "hi"));
    ASSERT_TRUE(pumpUntil([&] { return !received.empty(); }));
    EXPECT_EQ(received, (std::vector<Bytes>{Bytes{'h', 'i'}}));

    // Silence from the peer for more than 3 s moves data back to the relay.
    scheduler->advance(3);
    EXPECT_EQ(events, std::vector<std::string>{"direct"});
    EXPECT_EQ(opcodes(peer.drain()), (std::vector<uint8_t>{5, 5, 5}));  // a probe every tick
    // After exactly 3 s of silence the path was still direct; the tick at 4 s is the first one
    // over the limit.
    scheduler->advance(1);
    EXPECT_EQ(events, (std::vector<std::string>{"direct", "relayed"}));
    EXPECT_EQ(opcodes(peer.drain()), (std::vector<uint8_t>{5}));  // probing goes on
    // Clears the registers sent while time advanced, so that the first packet read below is the
    // data.
    relay.drain();
    lane->send(Bytes{8});
    scheduler->runUntilIdle();
    EXPECT_EQ(relay.drain().at(0).bytes, (Bytes{3, 8}));
    EXPECT_TRUE(peer.drain().empty());
}

TEST_F(RelayUdpLaneTest, DirectPathAloneMakesTheLaneUsableAndANewPeerAddressDemotesIt) {
    Endpoint peer;
    Endpoint other;
    const auto laneAddr = open();
    relaySends(laneAddr, packet(4, peer.text()));
    peer.drain();
    peer.sendTo(laneAddr, packet(6));
    // An answer (6) opens the direct path just as a probe (5) does. Here the path is reported
    // before "ready", whereas an acknowledgement reports "ready" first, so the wait is for both
    // events.
    ASSERT_TRUE(pumpUntil([&] { return events.size() >= 2; }));
    EXPECT_EQ(events, (std::vector<std::string>{"direct", "ready"}));
    relaySends(laneAddr, packet(4, other.text()));
    // The relay never acknowledged, so once the direct path is given up nothing keeps the lane
    // usable and "lost" follows "relayed".
    EXPECT_EQ(events, (std::vector<std::string>{"direct", "ready", "relayed", "lost"}));
    EXPECT_EQ(opcodes(other.drain()), (std::vector<uint8_t>{5, 5, 5}));
}

TEST_F(RelayUdpLaneTest, DatagramsFromStrangersAreDropped) {
    Endpoint stranger;
    const auto laneAddr = open();
    // One data packet and one acknowledgement: had either been accepted, it would show in received
    // or in events.
    stranger.sendTo(laneAddr, packet(3, "evil"));
    stranger.sendTo(laneAddr, packet(2));
    // Sent last to the same socket, so when it has been handled the stranger's two have been read
    // as well.
    relaySends(laneAddr, packet(3, "good"));
    EXPECT_EQ(received, (std::vector<Bytes>{Bytes{'g', 'o', 'o', 'd'}}));
    EXPECT_TRUE(events.empty());
}

// The bytes waiting to be read on the IPv4 UDP socket bound to `localPort`, as
// the system lists them; empty when there is no such socket.
std::optional<uint64_t> unreadBytes(uint16_t localPort) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        // The local field is address:port and the queues field is send:receive, all in
        // hexadecimal. A local field ending in :1F90 is port 8080, and queues ending in :00000400
        // mean 1024 bytes not yet read.
        fields >> slot >> local >> remote >> state >> queues;
        const auto port = static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
        if (port == localPort) return std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return std::nullopt;
}

// While the lane's queue is busy, what its I/O thread has read waits for it
// in one bounded list, strangers' datagrams as well as the relay's: the
// oldest give way and are counted, the newest are handled.
TEST_F(RelayUdpLaneTest, DatagramsWaitingForABusyQueueAreBoundedWhoeverSentThem) {
    Endpoint stranger;
    const auto laneAddr = open();
    const uint16_t lanePort = ntohs(reinterpret_cast<const sockaddr_in&>(laneAddr.storage).sin_port);
    const int64_t before = test::allocatedBytes();
    constexpr size_t total = 20'000;  // 20 MB, five times the bound
    for (size_t sent = 0; sent < total;) {
        // Small batches, each read out before the next, keep the socket's own buffer from
        // overflowing. A datagram discarded by the system would never reach the lane's counter,
        // and the exact total below would not be met.
        for (int i = 0; i < 50 && sent < total; ++i, ++sent) stranger.sendTo(laneAddr, packet(3, std::string(1000, 'x')));
        // The queue does not run; the lane's I/O thread reads all of it.
        const auto deadline = std::chrono::steady_clock::now() + test::patienceDuration;
        while (unreadBytes(lanePort).value_or(0) != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        // value_or(0) ends the wait even if the socket has gone, but here the optional itself is
        // compared, so a missing socket fails the test.
        ASSERT_EQ(unreadBytes(lanePort), 0u);
    }
    // The relay's last ones are the newest.
    for (uint8_t i = 0; i < 3; ++i) relay.sendTo(laneAddr, packet(3, std::string(1, static_cast<char>('a' + i))));
    // All that was sent less what the list holds; the relay's three count the same as the
    // stranger's.
    const uint64_t givenWay = total + 3 - RelayUdpLane::maximumPendingDatagrams;
    const auto deadline = std::chrono::steady_clock::now() + test::patienceDuration;
    // An empty socket buffer shows only that the datagrams were read, and the relay's three were
    // sent after the last such check, so the counter needs a wait of its own.
    while (lane->droppedDatagrams() < givenWay && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(lane->droppedDatagrams(), givenWay);
    // Keeping everything would hold 20 MB of payload, so staying under 8 MiB shows that what gave
    // way was also freed.
    EXPECT_LT(test::allocatedBytes() - before, int64_t{8} << 20);
    // The first run of the queue since open(). The stranger's datagrams still in the list are
    // dropped now, which leaves the relay's three in the order sent.
    scheduler->runUntilIdle();
    EXPECT_EQ(received, (std::vector<Bytes>{{'a'}, {'b'}, {'c'}}));
}

TEST_F(RelayUdpLaneTest, SendsNothingBeforeTheSocketOpensOrAfterStopAndStopReportsNothing) {
    lane->send(Bytes{1});
    scheduler->runUntilIdle();
    EXPECT_TRUE(relay.drain().empty());
    // open() expects a single register packet, so this also shows that the earlier send was
    // discarded and not held back until the socket opened.
    const auto laneAddr = open();
    relaySends(laneAddr, packet(2));
    lane->send(Bytes{2});
    scheduler->runUntilIdle();
    EXPECT_EQ(relay.drain().at(0).bytes, (Bytes{3, 2}));
    events.clear();
    lane->stop();
    lane->send(Bytes{3});
    // Ten register periods, and well beyond the six seconds after which "lost" would come, so a
    // timer still running would show up here.
    scheduler->advance(20);
    EXPECT_TRUE(relay.drain().empty());
    EXPECT_TRUE(events.empty());
}

TEST(RelayUdpLanePeerAddress, ParseTable) {
    struct Case {
        std::string text;
        int family;
        std::optional<std::string> expected;
    };
    // The port is decimal from 0 to 65535, so 65536 is the first refused. A leading plus is
    // accepted and missing from text(). The last case is valid in itself but refused because its
    // family is not the one asked for.
    const std::vector<Case> cases = {
        {"[2001:db8::1]:5000", AF_INET6, "[2001:db8::1]:5000"},
        {"[::1]:0", AF_INET6, "[::1]:0"},
        {"192.0.2.7:5000", AF_INET, "192.0.2.7:5000"},
        {"192.0.2.7:+80", AF_INET, "192.0.2.7:80"},
        {"192.0.2.7:65535", AF_INET, "192.0.2.7:65535"},
        {"192.0.2.7", AF_INET, std::nullopt},
        {"192.0.2.7:70000", AF_INET, std::nullopt},
        {"192.0.2.7:65536", AF_INET, std::nullopt},
        {"192.0.2.7:x", AF_INET, std::nullopt},
        {"192.0.2.7:", AF_INET, std::nullopt},
        {"192.0.2.7:-1", AF_INET, std::nullopt},
        {"[2001:db8::1]:5000", AF_INET, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto address = RelayUdpLane::parsePeer(c.text, c.family);
        // ASSERT, so that a mismatch stops here and neither optional is dereferenced while empty.
        ASSERT_EQ(address.has_value(), c.expected.has_value());
        if (address) {
            EXPECT_EQ(address->text(), *c.expected);
        }
    }
}

TEST(RelayUdpLaneAddress, MatchingIgnoresFlowAndScopeButNotPortOrFamily) {
    // Fills the socket address directly, so that scope and flow can be given values of their own.
    auto v6 = [](const char* ip, uint16_t port, uint32_t scope, uint32_t flow) {
        Address a;
        auto& s = reinterpret_cast<sockaddr_in6&>(a.storage);
        s.sin6_family = AF_INET6;
        s.sin6_port = htons(port);
        s.sin6_scope_id = scope;
        s.sin6_flowinfo = flow;
        inet_pton(AF_INET6, ip, &s.sin6_addr);
        a.length = sizeof(s);
        return a;
    };
    EXPECT_TRUE(v6("fe80::1", 5, 1, 0).matches(v6("fe80::1", 5, 2, 9)));
    EXPECT_FALSE(v6("fe80::1", 5, 1, 0).matches(v6("fe80::1", 6, 1, 0)));
    EXPECT_FALSE(v6("fe80::1", 5, 1, 0).matches(v6("fe80::2", 5, 1, 0)));
    const auto v4 = *RelayUdpLane::parsePeer("192.0.2.7:5", AF_INET);
    // The IPv4-mapped form of the same address and port does not match: the families must be
    // equal, and nothing is converted.
    EXPECT_FALSE(v4.matches(v6("::ffff:192.0.2.7", 5, 0, 0)));
    EXPECT_TRUE(v4.matches(*RelayUdpLane::parsePeer("192.0.2.7:5", AF_INET)));
}

}  // namespace
}  // namespace tavelo
