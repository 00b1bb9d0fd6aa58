// What peers that have not paired can do to a host with a paired deck live,
// through the real LAN listener, channel and datagram lane on loopback: flood
// every kind of frame the wire takes before pairing, from one connection or
// fifty (each from an address of its own), reading what the host sends or
// not; connect and close in a loop; hold places while the owner's deck comes
// back. Whatever they do, the host stays small, its main thread answers the
// paired deck, its open descriptors stay few, the paired deck's pointer acts,
// and a deck that paired before gets back by trust on first use. Through the
// project's test relay too: a peer in the host's room that floods before
// pairing, as the pending candidate beside a LAN deck, or once paired with
// records no one knows, reading what the host sends or not.
//
// Time is virtual and work has a price (CostedScheduler): a turn of the main
// thread costs a millisecond, a read of a connection 50 µs; so work that
// waits behind other work shows as virtual time, whatever the machine. Socket
// I/O runs on this thread between the turns of the virtual clock.
#include <dirent.h>
#include <sched.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/identity/IdentityStore.h"
#include "core/wire/ClipboardMessages.h"
#include "core/wire/PairingMessages.h"
#include "core/wire/PointerMessages.h"
#include "core/wire/SessionMessages.h"
#include "host/session/HostLanPresence.h"
#include "host/session/LoopbackHost.h"
#include "host/session/HostRelayNetwork.h"
#include "support/AllocatedBytes.h"
#include "support/CostedScheduler.h"
#include "support/MainThreadProbe.h"
#include "support/LoopbackRelay.h"
#include "support/SimHostEnvironment.h"

namespace tavelo {
namespace {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using test::CostedScheduler;
using test::MainThreadProbe;

constexpr double step = 1e-3;
constexpr double answerBound = 1.0;          // the main thread answers the paired deck within a second
constexpr int64_t growthBound = 32 << 20;    // what the host may hold more at its peak
constexpr double floodSeconds = 2.0;         // virtual
constexpr size_t writePerStep = 8 << 10;     // each flooding connection, a millisecond
constexpr double comeBackLimit = 90.0;       // virtual seconds the returning deck keeps trying

double costOf(const std::string& label) {
    if (label == "main") return 1e-3;
    if (label == HostLanPresence::connectionQueueLabel) return 50e-6;
    // The host's relay connection handles a message in 5 ms: a peer that
    // sends faster is met by the WebSocket's read-ahead, or by nothing.
    if (label == "tavelo.relay.transport") return 5e-3;
    return 10e-6;
}

size_t openDescriptors() {
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++n;
        closedir(dir);
    }
    return n;
}

std::string loopbackAddress(int i) { return "127.0.0." + std::to_string(2 + i); }

// A deck built from the core library over loopback TCP.
struct Deck : test::DeckChannel {
    Deck(boost::asio::io_context& io, Scheduler& scheduler, uint16_t port, IdentityKey key)
        : DeckChannel(std::move(key)) {
        queue = scheduler.makeQueue("deck");
        transport = NWConnectionTransport::connect("127.0.0.1", port, queue, LanPlatform{io, nullptr, nullptr});
        open(transport, scheduler);
    }
    // Takes nothing more of what the host sends: the connection's window shuts.
    void stopReading() {
        queue->async([t = transport] { t->holdReceiving(); });
    }
    void received(const FrameHeader& header, ByteReader&) override {
        if (header.type == MessageType::helloAck) helloAcked = true;
        if (header.type == MessageType::sessionBusy) busy = true;
        if (header.type == MessageType::clipboard) clipboards += 1;
    }
    void beginPairing(PairMode mode, const std::string& secret) {
        pairing = std::make_unique<PairingStateMachine>(PairingRole::initiator, mode, secret,
                                                        PairingCrypto::pairingSalt(), identity,
                                                        [](ByteView) { return true; });
        handle(pairing->start());
    }
    std::shared_ptr<SerialQueue> queue;
    std::shared_ptr<Transport> transport;
    bool helloAcked = false;
    bool busy = false;
    int clipboards = 0;
};

// The owner asks the main thread for the Mac's clipboard again once its last
// read was answered, and moves its pointer with each read; the longest wait
// for an answer counts, also one still waiting.
struct OwnerProbe {
    Deck& owner;
    double worst = 0;
    std::optional<double> askedAt;
    int answersSeen = owner.clipboards;
    uint32_t transfer = 1;
    void step(double now) {
        if (owner.clipboards != answersSeen && askedAt) {
            worst = std::max(worst, now - *askedAt);
            askedAt.reset();
            answersSeen = owner.clipboards;
        }
        if (!askedAt) {
            owner.channel->send(ClipboardCommand{ClipboardCommandAction::read, transfer++});
            owner.channel->send(PointerPosition{transfer, 0.5f, 0.5f});
            askedAt = now;
        } else {
            worst = std::max(worst, now - *askedAt);
        }
    }
};

// A peer that has not paired: a bare TCP connection from its own loopback
// address that writes what it is given as fast as the host takes it, reads
// what the host sends (or not) and notices when the host closes it.
struct RawPeer {
    RawPeer(boost::asio::io_context& io, const std::string& from, uint16_t port, bool reads,
            const std::string& to = "127.0.0.1")
        : link(std::make_shared<Link>(io, reads)) {
        boost::system::error_code ec;
        const auto source = boost::asio::ip::make_address(from, ec);
        if (!ec) link->socket.open(source.is_v6() ? tcp::v6() : tcp::v4(), ec);
        if (!ec) link->socket.bind({source, 0}, ec);
        if (!ec) link->socket.connect({boost::asio::ip::make_address(to), port}, ec);
        if (!ec) link->socket.non_blocking(true, ec);
        link->open = !ec;
        if (link->open) read(link);
    }
    ~RawPeer() {
        boost::system::error_code ignored;
        link->socket.close(ignored);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool open() const { return link->open; }
    // Writes from `bytes` (cycling) up to `budget` bytes, as much as the socket takes.
    void write(const Bytes& bytes, size_t budget) {
        while (link->open && budget > 0) {
            const size_t n = std::min(budget, bytes.size() - offset);
            boost::system::error_code ec;
            const size_t written = link->socket.write_some(boost::asio::buffer(bytes.data() + offset, n), ec);
            if (ec == boost::asio::error::would_block) return;
            if (ec) {
                link->open = false;
                return;
            }
            budget -= written;
            offset = (offset + written) % bytes.size();
        }
    }

private:
    struct Link {
        Link(boost::asio::io_context& io, bool reads) : socket(io), reads(reads) {}
        tcp::socket socket;
        bool reads;
        bool open = false;
        std::array<uint8_t, 65536> buffer{};
    };
    // A peer that does not read still notices its end: it waits for the
    // socket to become readable and takes nothing.
    static void read(const std::shared_ptr<Link>& link) {
        auto done = [link](const boost::system::error_code& ec, size_t) {
            if (ec) {
                link->open = false;
                return;
            }
            read(link);
        };
        if (link->reads) {
            link->socket.async_read_some(boost::asio::buffer(link->buffer), done);
        } else {
            link->socket.async_wait(tcp::socket::wait_error, [link](const boost::system::error_code& ec) {
                if (!ec) link->open = false;
            });
        }
    }

    std::shared_ptr<Link> link;
    size_t offset = 0;
};

// Connects from `from` and closes at once.
void connectAndClose(boost::asio::io_context& io, const std::string& from, uint16_t port) {
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.open(tcp::v4(), ec);
    if (!ec) socket.bind({boost::asio::ip::make_address(from), 0}, ec);
    if (!ec) socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    socket.close(ec);
}

// One host on its own costed clock, reached over loopback.
class UnpairedWorld {
public:
    // With `relay`, the host also registers at it; `startWallTime` is what its
    // wall clock reads at the start.
    explicit UnpairedWorld(std::shared_ptr<HostRelayNetwork> relay = nullptr,
                           WallTime startWallTime = VirtualScheduler::defaultStartWallTime())
        : scheduler(CostedScheduler::create(costOf, startWallTime)),
          peerScheduler(VirtualScheduler::create(startWallTime)) {
        HostEnvironment env = test::simulatedHostEnvironment(scheduler, 7, dataFolder, log, services);
        env.relayNetwork = std::move(relay);
        env.lanNetwork = std::make_shared<test::LoopbackLanNetwork>(io);
        env.identityStore = std::make_shared<InMemoryIdentityStore>(IdentityKey::generate());
        controller = HostController::create(env);
        controller->start();
        EXPECT_TRUE(run([&] { return port() != 0 && controller->lanPresence().udpPort() != 0; }, 5));
    }
    ~UnpairedWorld() {
        peers.clear();
        decks.clear();
        controller.reset();
        for (int i = 0; i < 20; ++i) turn();
    }
    UnpairedWorld(const UnpairedWorld&) = delete;
    UnpairedWorld& operator=(const UnpairedWorld&) = delete;

    uint16_t port() const {
        const auto& listener = controller->lanPresence().listener();
        return listener ? listener->port().value_or(0) : 0;
    }
    // One turn: the sockets, then a millisecond of the virtual clock.
    void turn() {
        io.restart();
        io.poll();
        probe.step(*scheduler);
        scheduler->advance(turnSeconds);
        peerScheduler->advance(turnSeconds);
        io.restart();
        io.poll();
        if (pacedToRealTime) {
            // The virtual clock goes no faster than the relay's (real) one.
            const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - realStart).count();
            const double ahead = scheduler->uptime() - virtualStart - real;
            if (ahead > 0) std::this_thread::sleep_for(std::chrono::duration<double>(std::min(ahead, 0.05)));
        }
    }
    // From now on the virtual clock keeps to real time (a peer in another
    // process judges the host's clock).
    void paceToRealTime() {
        pacedToRealTime = true;
        realStart = std::chrono::steady_clock::now();
        virtualStart = scheduler->uptime();
    }
    // Turns until `done` holds or `limit` virtual seconds have gone by.
    bool run(const std::function<bool()>& done, double limit) {
        const double until = scheduler->uptime() + limit;
        while (!done()) {
            if (scheduler->uptime() >= until) return false;
            turn();
        }
        return true;
    }
    // Turns until `done` holds or the test's patience has run out in real
    // time (what waits on another process: the relay).
    bool runUntil(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + test::patienceDuration;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            turn();
        }
        return true;
    }

    // A deck with `key` connects, says Hello as `name` and pairs (by `pin`, or
    // by trust on first use without one), confirming a takeover when asked;
    // it tries again a second after its connection is closed. Returns it once
    // its session is live, or null when `limit` has passed.
    Deck* pairDeck(const IdentityKey& key, const std::string& name, std::optional<std::string> pin, double limit,
                   const std::function<void()>& meanwhile = {}) {
        const double until = scheduler->uptime() + limit;
        while (scheduler->uptime() < until) {
            decks.push_back(std::make_unique<Deck>(io, *scheduler, port(), key));
            Deck& deck = *decks.back();
            bool saidHello = false;
            bool confirmed = false;
            bool pairing = false;
            const double tryUntil = std::min(until, scheduler->uptime() + 30);
            while (scheduler->uptime() < tryUntil && !deck.closed()) {
                if (deck.ready() && !saidHello) {
                    deck.channel->send(Hello{15, "iPad13,4", name, 0});
                    saidHello = true;
                }
                if (deck.busy && !confirmed) {
                    deck.channel->send(TakeoverSession{true});
                    confirmed = true;
                }
                if (deck.helloAcked && !pairing && (!deck.busy || confirmed)) {
                    deck.beginPairing(pin ? PairMode::pin : PairMode::tofu, pin.value_or(""));
                    pairing = true;
                }
                if (deck.sessionKey && controller->snapshot()->connectedDevice == name) return &deck;
                if (meanwhile) meanwhile();
                turn();
            }
            const double retryAt = scheduler->uptime() + 1.0;
            deck.channel->stop();
            while (scheduler->uptime() < retryAt) {
                if (meanwhile) meanwhile();
                turn();
            }
        }
        return nullptr;
    }

    boost::asio::io_context io;
    test::TempDir dir;
    std::shared_ptr<CostedScheduler> scheduler;
    // Peers from the relay run here, free of cost, so only the host is slow.
    std::shared_ptr<VirtualScheduler> peerScheduler;
    std::shared_ptr<platform::FixedDataFolder> dataFolder = std::make_shared<platform::FixedDataFolder>(dir.path());
    std::shared_ptr<HostDiagnosticLog> log = HostDiagnosticLog::create(*dataFolder, *scheduler);
    std::shared_ptr<test::CallLog> calls = std::make_shared<test::CallLog>();
    std::shared_ptr<test::RecordingHostServiceFactory> services =
        std::make_shared<test::RecordingHostServiceFactory>(calls);
    std::shared_ptr<HostController> controller;
    std::vector<std::unique_ptr<Deck>> decks;
    std::vector<std::unique_ptr<RawPeer>> peers;
    MainThreadProbe probe;
    double turnSeconds = step;
    bool pacedToRealTime = false;
    std::chrono::steady_clock::time_point realStart;
    double virtualStart = 0;
};

// --- What the unpaired peers send -----------------------------------------------

Bytes repeated(const Bytes& frame, size_t atLeast) {
    Bytes out;
    while (out.size() < atLeast) out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

Bytes plain(ChannelID channel, MessageType type, size_t payload) {
    return Framing::encodeReliableRaw(channel, type, 0, Bytes(payload, 7));
}

Bytes sealed(size_t payload) {
    ByteWriter writer(8 + payload);
    Framing::putReliableHeader(writer, ChannelID::control, MessageType::heartbeat, FrameFlags::encrypted, payload);
    Bytes out = std::move(writer).data();
    out.resize(out.size() + payload, 9);
    return out;
}

enum class Wire { reliable, datagram };

struct FloodKind {
    const char* name;
    Wire wire;
    std::function<Bytes()> stream;  // what a connection sends over and over (or one datagram)
    // Bytes (datagrams) a connection offers each millisecond: frames the
    // channel reads on and drops itself are sent at a lower rate, enough for
    // what they would keep to show.
    size_t perStep = writePerStep;
};

const std::vector<FloodKind>& floodKinds() {
    static const std::vector<FloodKind> kinds = {
        {"PlainSmallFrames", Wire::reliable,
         [] { return repeated(plain(ChannelID::control, MessageType::heartbeat, 8), 64 << 10); }},
        {"PlainLargestFrames", Wire::reliable,
         [] { return plain(ChannelID::control, MessageType::clipboard, MessageChannel::plainFrameLimitBeforeKey - 4); }},
        {"RepeatedHello", Wire::reliable,
         [] { return repeated(Framing::encodeReliableRaw(ChannelID::control, MessageType::hello, 0,
                                                          encodedPayload(Hello{15, "iPad13,4", "Flood", 0})),
                              64 << 10); }},
        {"PairingFrames", Wire::reliable,
         [] { return repeated(plain(ChannelID::control, MessageType::pairBegin, 40), 64 << 10); }},
        {"InputFrames", Wire::reliable,
         [] { return repeated(plain(ChannelID::input, MessageType::pointerPosition, 12), 64 << 10); }},
        {"SealedFrames", Wire::reliable, [] { return repeated(sealed(8), 64 << 10); }, 1 << 10},
        {"LanDatagrams", Wire::datagram,
         [] { return Framing::encodeDatagramRaw(ChannelID::input, MessageType::pointerPosition, Bytes(24, 3)); }, 8},
    };
    return kinds;
}

struct FloodRow {
    const FloodKind* kind;
    int connections;
    bool reading;
};

std::string describe(const FloodRow& row) {
    return std::string(row.kind->name) + " from " + std::to_string(row.connections) + " connection(s), " +
           (row.reading ? "reading" : "not reading");
}

// The owner's deck pairs by PIN and stays live; the row's peers flood; the
// owner's requests are answered in time meanwhile and its pointer acts.
void floodWhileOwnerIsLive(const FloodRow& row) {
    SCOPED_TRACE(describe(row));
    UnpairedWorld world;
    Deck* owner = world.pairDeck(IdentityKey::generate(), "Owner", world.controller->snapshot()->pin, 30);
    ASSERT_NE(owner, nullptr) << "the owner's deck did not pair";

    const Bytes stream = row.kind->stream();
    test::PeakAllocatedBytes peak;
    world.probe.worst = 0;
    std::vector<std::unique_ptr<udp::socket>> lanes;
    for (int i = 0; i < row.connections; ++i) {
        if (row.kind->wire == Wire::reliable) {
            world.peers.push_back(std::make_unique<RawPeer>(world.io, loopbackAddress(i), world.port(), row.reading));
        } else {
            auto lane = std::make_unique<udp::socket>(world.io);
            lane->open(udp::v4());
            lane->bind({boost::asio::ip::make_address(loopbackAddress(i)), 0});
            lane->non_blocking(true);
            lanes.push_back(std::move(lane));
        }
    }
    const udp::endpoint laneAt(boost::asio::ip::make_address("127.0.0.1"), world.controller->lanPresence().udpPort());

    OwnerProbe answers{*owner};
    const size_t routedBefore = world.calls->withPrefix("input.routeInput").size();
    const double floodEnds = world.scheduler->uptime() + floodSeconds;
    while (world.scheduler->uptime() < floodEnds) {
        for (auto& peer : world.peers) peer->write(stream, row.kind->perStep);
        for (auto& lane : lanes) {
            for (size_t k = 0; k < row.kind->perStep; ++k) {
                boost::system::error_code ec;
                lane->send_to(boost::asio::buffer(stream), laneAt, 0, ec);
            }
        }
        answers.step(world.scheduler->uptime());
        world.turn();
    }

    if (test::PeakAllocatedBytes::available()) {
        EXPECT_LE(peak.rise(), growthBound) << "the host held " << (peak.rise() >> 20) << " MiB more at its peak";
    }
    EXPECT_LE(world.probe.worst, answerBound) << "the main thread took " << world.probe.worst << " s to answer";
    EXPECT_LE(answers.worst, answerBound) << "the owner's clipboard read was answered after " << answers.worst << " s";
    EXPECT_GT(world.calls->withPrefix("input.routeInput").size(), routedBefore) << "the owner's pointer did not act";
    EXPECT_EQ(world.controller->snapshot()->connectedDevice, "Owner") << "the owner's session did not last";
    EXPECT_FALSE(owner->closed());
}

class UnpairedFlood : public ::testing::TestWithParam<const FloodKind*> {};

TEST_P(UnpairedFlood, HostStaysSmallAndAnswersThePairedDeck) {
    (void)test::PeakAllocatedBytes::available();  // allocations counted from here on
    for (int connections : {1, 50}) {
        for (bool reading : {true, false}) {
            if (GetParam()->wire == Wire::datagram && !reading) continue;  // a datagram sender reads nothing
            floodWhileOwnerIsLive({GetParam(), connections, reading});
        }
    }
}

std::vector<const FloodKind*> everyFloodKind() {
    std::vector<const FloodKind*> all;
    for (const auto& kind : floodKinds()) all.push_back(&kind);
    return all;
}

INSTANTIATE_TEST_SUITE_P(BeforePairing, UnpairedFlood, ::testing::ValuesIn(everyFloodKind()),
                         [](const ::testing::TestParamInfo<const FloodKind*>& kindInfo) {
                             return std::string(kindInfo.param->name);
                         });

// --- Through the relay ----------------------------------------------------------------

// A record type no side knows.
struct UnknownRecord {
    static constexpr MessageType messageType = static_cast<MessageType>(0xEE);
    static constexpr ChannelID channel = ChannelID::control;
    void encodePayload(ByteWriter& writer) const { writer.putU64(0x0505050505050505); }
    static UnknownRecord decode(ByteReader&) { return {}; }
    bool operator==(const UnknownRecord&) const = default;
};

// A peer in the host's relay room: a deck's channel over a relay transport,
// run on the world's free peer clock.
struct RelayPeer : test::DeckChannel {
    RelayPeer(UnpairedWorld& world, const RelayURL& url, const std::string& caFile,
              IdentityKey key = IdentityKey::generate())
        : DeckChannel(std::move(key)) {
        RelayTransport::Options options;
        options.extraCAFile = caFile;
        transport = RelayTransport::create(*world.peerScheduler, url, RelayTransport::Role::deck,
                                           PairingCrypto::fingerprint(world.controller->identityKey().publicKey()),
                                           std::nullopt, options);
        open(transport, *world.peerScheduler);
    }
    void received(const FrameHeader& header, ByteReader&) override {
        if (header.type == MessageType::helloAck) helloAcked = true;
        if (header.type == MessageType::sessionBusy) busy = true;
        if (header.type == MessageType::clipboard) clipboards += 1;
    }
    // Pairs by trust of its stored identity.
    void pairByTrust() {
        pairing = std::make_unique<PairingStateMachine>(PairingRole::initiator, PairMode::tofu, "",
                                                        PairingCrypto::pairingSalt(), identity,
                                                        [](ByteView) { return true; });
        handle(pairing->start());
    }
    // Takes nothing more of what the host sends through the relay.
    void stopReading() {
        transport->queue()->async([this] { readingHeld = transport->holdReceiving(); });
    }
    // Sends `chunk` while what waits to go out stays small (the peer's own
    // memory is not the host's).
    void flood(const Bytes& chunk, int most) {
        for (int i = 0; i < most && !closed() && transport->reliableBacklogBytes() < (256 << 10); ++i) {
            channel->sendRawReliable(chunk);
            sent += chunk.size();
        }
    }
    std::shared_ptr<RelayTransport> transport;
    bool helloAcked = false;
    bool busy = false;
    int clipboards = 0;
    size_t sent = 0;
    bool readingHeld = false;
    bool saidHello = false;
};

enum class RelayFlood {
    helloThenSealed,         // no deck paired: Hello, then sealed 8-byte frames
    pendingPlainWhileLanLive, // a LAN deck live: the relay peer waits as its candidate, sending plain frames
    pairedUnknownRecords,    // a deck paired over the relay sends records of a type no one knows
    udpLaneDatagrams,        // a deck paired over the relay; its UDP lane flooded from the relay's address and a stranger's
};

struct RelayRow {
    const char* name;
    RelayFlood flood;
    bool reading;  // whether the peer takes what the host sends
};

class UnpairedRelayFlood : public ::testing::TestWithParam<RelayRow> {};

TEST_P(UnpairedRelayFlood, HostStaysSmallAndAnswers) {
    const RelayRow row = GetParam();
    (void)test::PeakAllocatedBytes::available();
    test::LoopbackRelay relay;
    if (!relay.install.dir) {
        if (relay.install.offline) GTEST_SKIP() << "the package registry is out of reach: " << relay.install.why;
        FAIL() << "the test relay cannot be installed: " << relay.install.why;
    }
    ASSERT_TRUE(relay.running()) << relay.install.why;
    ConfiguredHostRelayNetwork::Endpoint endpoint = relay.endpoint;
    // The relay's UDP side, played by the test: the host's lane registers here.
    boost::asio::io_context laneIo;
    udp::socket relayUdp(laneIo, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    udp::socket stranger(laneIo, udp::endpoint(boost::asio::ip::make_address(loopbackAddress(0)), 0));
    relayUdp.non_blocking(true);
    stranger.non_blocking(true);
    if (row.flood == RelayFlood::udpLaneDatagrams) endpoint.udpPort = relayUdp.local_endpoint().port();
    // The relay judges the time of the host's signed hello against its own clock.
    UnpairedWorld world(std::make_shared<ConfiguredHostRelayNetwork>(endpoint),
                        std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now()));
    ASSERT_TRUE(world.runUntil(
        [&] { return relay.hostRegistrations() >= 1 && world.controller->relayRegistration().channel(); }));

    Deck* owner = nullptr;
    if (row.flood == RelayFlood::pendingPlainWhileLanLive) {
        owner = world.pairDeck(IdentityKey::generate(), "Owner", world.controller->snapshot()->pin, 30);
        ASSERT_NE(owner, nullptr) << "the owner's deck did not pair";
        ASSERT_TRUE(world.runUntil([&] { return world.controller->relayRegistration().channel() != nullptr; }));
    }
    auto peer = std::make_unique<RelayPeer>(world, endpoint.url, *endpoint.options.extraCAFile);
    ASSERT_TRUE(world.runUntil([&] { return peer->ready() || peer->closed(); }));
    ASSERT_TRUE(peer->ready()) << "the relay peer did not join the host's room";
    peer->channel->send(Hello{15, "iPad13,4", "Far", 0});
    if (row.flood == RelayFlood::pendingPlainWhileLanLive) {
        ASSERT_TRUE(world.runUntil([&] { return peer->helloAcked || peer->count(MessageType::sessionBusy) > 0 || peer->closed(); }));
    }
    if (row.flood == RelayFlood::pairedUnknownRecords || row.flood == RelayFlood::udpLaneDatagrams) {
        ASSERT_TRUE(world.runUntil([&] { return peer->helloAcked || peer->closed(); }));
        peer->pair(PairingCrypto::normalizePairingCode(world.controller->snapshot()->relayCode));
        ASSERT_TRUE(world.runUntil([&] { return (peer->sessionKey && world.controller->snapshot()->connectedDevice == "Far") || peer->closed(); }));
        ASSERT_EQ(world.controller->snapshot()->connectedDevice, "Far") << "the relay deck did not pair";
    }

    udp::endpoint laneAt;
    if (row.flood == RelayFlood::udpLaneDatagrams) {
        ASSERT_TRUE(world.runUntil([&] {
            std::array<uint8_t, 2048> registration{};
            boost::system::error_code ec;
            const size_t n = relayUdp.receive_from(boost::asio::buffer(registration), laneAt, 0, ec);
            return !ec && n > 0 && registration[0] == RelayUdpLane::registerOpcode;
        })) << "the host's relay UDP lane did not register";
    }
    if (!row.reading) {
        peer->stopReading();
        ASSERT_TRUE(world.runUntil([&] { return peer->readingHeld || peer->closed(); }));
        ASSERT_TRUE(peer->readingHeld) << "the relay peer could not hold its reading";
    }

    const Bytes chunk = row.flood == RelayFlood::helloThenSealed
                            ? repeated(sealed(8), 64 << 10)
                            : repeated(plain(ChannelID::control, MessageType::heartbeat, 8), 64 << 10);
    test::PeakAllocatedBytes peak;
    world.probe.worst = 0;
    std::optional<OwnerProbe> answers;
    if (owner) answers.emplace(*owner);
    const size_t routedBefore = world.calls->withPrefix("input.routeInput").size();
    const double floodEnds = world.scheduler->uptime() + floodSeconds;
    while (world.scheduler->uptime() < floodEnds) {
        if (row.flood == RelayFlood::pairedUnknownRecords) {
            for (int i = 0; i < 1024 && !peer->closed() && peer->transport->reliableBacklogBytes() < (256 << 10); ++i) {
                peer->channel->send(UnknownRecord{});
                peer->sent += 40;
            }
        } else if (row.flood == RelayFlood::udpLaneDatagrams) {
            Bytes datagram(1200, 5);
            datagram[0] = RelayUdpLane::dataOpcode;
            for (int i = 0; i < 64; ++i) {
                boost::system::error_code ec;
                relayUdp.send_to(boost::asio::buffer(datagram), laneAt, 0, ec);
                stranger.send_to(boost::asio::buffer(datagram), laneAt, 0, ec);
                peer->sent += 2 * datagram.size();
            }
        } else {
            peer->flood(chunk, 8);
        }
        if (answers) answers->step(world.scheduler->uptime());
        world.turn();
    }

    if (test::PeakAllocatedBytes::available()) {
        EXPECT_LE(peak.rise(), growthBound) << "the host held " << (peak.rise() >> 20)
                                            << " MiB more at its peak; the peer sent " << (peer->sent >> 20) << " MiB";
    }
    EXPECT_LE(world.probe.worst, answerBound) << "the main thread took " << world.probe.worst << " s to answer";
    if (owner) {
        EXPECT_LE(answers->worst, answerBound)
            << "the owner's clipboard read was answered after " << answers->worst << " s";
        EXPECT_GT(world.calls->withPrefix("input.routeInput").size(), routedBefore) << "the owner's pointer did not act";
        EXPECT_EQ(world.controller->snapshot()->connectedDevice, "Owner") << "the owner's session did not last";
        EXPECT_FALSE(owner->closed());
    }
    peer.reset();
}

INSTANTIATE_TEST_SUITE_P(BeforePairing, UnpairedRelayFlood,
                         ::testing::Values(RelayRow{"HelloThenSealedFrames", RelayFlood::helloThenSealed, true},
                                           RelayRow{"HelloThenSealedFramesNotReading", RelayFlood::helloThenSealed, false},
                                           RelayRow{"PendingPlainFramesWhileALanDeckIsLive",
                                                    RelayFlood::pendingPlainWhileLanLive, true},
                                           RelayRow{"PendingPlainFramesWhileALanDeckIsLiveNotReading",
                                                    RelayFlood::pendingPlainWhileLanLive, false},
                                           RelayRow{"PairedDeckSendsUnknownRecords", RelayFlood::pairedUnknownRecords, true},
                                           RelayRow{"PairedDeckSendsUnknownRecordsNotReading",
                                                    RelayFlood::pairedUnknownRecords, false},
                                           RelayRow{"UdpLaneDatagrams", RelayFlood::udpLaneDatagrams, true}),
                         [](const ::testing::TestParamInfo<RelayRow>& rowInfo) {
                             return std::string(rowInfo.param.name);
                         });

// --- A paired deck that takes nothing ---------------------------------------------

// A paired deck stops reading but keeps sending, heartbeats as fast as it can
// and its pointer at 60 moves a second: the host ends it within 30 s of the
// last byte it took, and what waits for it stays small in memory.
TEST(PairedDeckStall, ADeckThatStopsReadingButKeepsSendingIsEnded) {
    (void)test::PeakAllocatedBytes::available();
    UnpairedWorld world;
    world.turnSeconds = 5 * step;  // half a minute in fewer turns
    Deck* owner = world.pairDeck(IdentityKey::generate(), "Owner", world.controller->snapshot()->pin, 30);
    ASSERT_NE(owner, nullptr) << "the owner's deck did not pair";
    test::PeakAllocatedBytes peak;
    owner->stopReading();
    const double stoppedAt = world.scheduler->uptime();
    uint32_t seq = 1;
    double nextMove = stoppedAt;
    const bool ended = world.run(
        [&] {
            // As fast as its own socket takes them (the deck's memory is not the host's).
            for (int i = 0; i < 64 && owner->transport->reliableBacklogBytes() < (64 << 10); ++i) {
                owner->channel->send(Heartbeat{seq++, 0});
            }
            if (world.scheduler->uptime() >= nextMove) {
                owner->channel->send(PointerPosition{seq, 0.25f + 0.5f * static_cast<float>(seq % 2), 0.5f});
                nextMove += 1.0 / 60;
            }
            return world.controller->snapshot()->connectedDevice != "Owner";
        },
        40);
    EXPECT_TRUE(ended) << "the deck was not ended within 40 s of taking nothing";
    if (ended) {
        EXPECT_LE(world.scheduler->uptime() - stoppedAt, 30.0)
            << "the deck was ended " << world.scheduler->uptime() - stoppedAt << " s after it stopped reading";
    }
    // What waits for the deck may fill the send backlog, counted in memory.
    if (test::PeakAllocatedBytes::available()) {
        EXPECT_LE(peak.rise(), Transport::sendBacklogLimitBytes + Transport::sendBacklogReserveBytes + growthBound)
            << "the host held " << (peak.rise() >> 20) << " MiB more at its peak";
    }
}

// --- Places and descriptors ---------------------------------------------------------

// A peer that only connects and closes, as fast as it can, from one address:
// the host's open descriptors stay within its listener's bounds, and the
// owner's deck still pairs meanwhile.
TEST(UnpairedAdmission, ConnectAndCloseLoopLeavesTheHostFewDescriptors) {
    UnpairedWorld world;
    for (int i = 0; i < 5; ++i) world.turn();
    const size_t before = openDescriptors();
    size_t worst = before;
    int perTurn = 100;
    auto loop = [&] {
        for (int k = 0; k < perTurn; ++k) connectAndClose(world.io, loopbackAddress(0), world.port());
        world.io.restart();
        world.io.poll();
        worst = std::max(worst, openDescriptors());
    };
    for (int i = 0; i < 100; ++i) {
        loop();
        world.turn();
    }
    EXPECT_LE(worst, before + TCPServer::connectionsPerAddressLimit + 16)
        << "the host held " << worst - before << " descriptors more at its peak";
    // Sparser while the owner pairs: the loop goes on for its whole pairing.
    perTurn = 5;
    int turns = 0;
    Deck* owner = world.pairDeck(IdentityKey::generate(), "Owner", world.controller->snapshot()->pin, 30, [&] {
        if (++turns % 20 == 0) loop();
    });
    EXPECT_NE(owner, nullptr) << "the owner's deck did not pair during the loop";
}

enum class Holders {
    oneByteFromOneAddress,     // ten connections that each sent a byte, from one address
    helloFromTenAddresses,     // ten connections that each said Hello, from ten addresses
    oneByteWhileAnotherIsLive, // nine one-byte connections from one address while another deck is live
};

struct ComeBackRow {
    const char* name;
    Holders holders;
};

// A deck that paired once and left comes back while unpaired peers hold
// places, each reopened as soon as the host closes it: it pairs again by
// trust on first use.
void comeBack(const ComeBackRow& row) {
    SCOPED_TRACE(row.name);
    UnpairedWorld world;
    world.turnSeconds = 5 * step;  // a minute and a half of trying, in fewer turns
    const IdentityKey alphaKey = IdentityKey::generate();
    Deck* alpha = world.pairDeck(alphaKey, "Alpha", world.controller->snapshot()->pin, 30);
    ASSERT_NE(alpha, nullptr);
    alpha->channel->stop();
    ASSERT_TRUE(world.run([&] { return !world.controller->activeChannel(); }, 5));
    if (row.holders == Holders::oneByteWhileAnotherIsLive) {
        ASSERT_NE(world.pairDeck(IdentityKey::generate(), "Bob", world.controller->snapshot()->pin, 30), nullptr);
    }

    const int count = row.holders == Holders::oneByteWhileAnotherIsLive ? 9 : 10;
    const Bytes helloFrame = Framing::encodeReliableRaw(ChannelID::control, MessageType::hello, 0,
                                                        encodedPayload(Hello{15, "iPad13,4", "Holder", 0}));
    auto from = [&](int i) { return row.holders == Holders::helloFromTenAddresses ? loopbackAddress(i) : loopbackAddress(0); };
    auto opened = [&](int i) {
        auto peer = std::make_unique<RawPeer>(world.io, from(i), world.port(), true);
        if (row.holders == Holders::helloFromTenAddresses) {
            peer->write(helloFrame, helloFrame.size());
        } else {
            peer->write(Bytes{0}, 1);
        }
        return peer;
    };
    for (int i = 0; i < count; ++i) {
        world.peers.push_back(opened(i));
        world.turn();
    }
    auto reopen = [&] {
        for (int i = 0; i < count; ++i) {
            if (!world.peers[static_cast<size_t>(i)]->open()) world.peers[static_cast<size_t>(i)] = opened(i);
        }
    };
    for (int i = 0; i < 40; ++i) {
        reopen();
        world.turn();
    }
    Deck* back = world.pairDeck(alphaKey, "Alpha", std::nullopt, comeBackLimit, reopen);
    EXPECT_NE(back, nullptr) << "the deck that paired before did not get back within " << comeBackLimit << " s";
}

class ComingBack : public ::testing::TestWithParam<ComeBackRow> {};

TEST_P(ComingBack, ADeckThatPairedBeforeComesBackWhilePeersHoldPlaces) { comeBack(GetParam()); }

INSTANTIATE_TEST_SUITE_P(UnpairedAdmission, ComingBack,
                         ::testing::Values(ComeBackRow{"OneByteFromOneAddress", Holders::oneByteFromOneAddress},
                                           ComeBackRow{"HelloFromTenAddresses", Holders::helloFromTenAddresses},
                                           ComeBackRow{"OneByteWhileAnotherIsLive", Holders::oneByteWhileAnotherIsLive}),
                         [](const ::testing::TestParamInfo<ComeBackRow>& rowInfo) {
                             return std::string(rowInfo.param.name);
                         });

// --- A paired deck gets back in -----------------------------------------------------

// Where the crowd's connections come from: a fresh address for each.
enum class CrowdFrom { ipv4, ipv6 };

std::string freshAddress(CrowdFrom from, int i) {
    if (from == CrowdFrom::ipv6) {
        char text[64];
        std::snprintf(text, sizeof text, "2001:db8:7:0:%x:%x::%x", 1 + i / 65536, (i / 256) % 256, 1 + i % 256);
        return text;
    }
    return "127." + std::to_string(10 + i / 65536) + "." + std::to_string((i / 250) % 256) + "." +
           std::to_string(1 + i % 250);
}

// Unpaired LAN peers: each says Hello and begins a PIN pairing, then nothing;
// when the host ends one it comes back from an address not used before, at
// most `rate` new connections a second of the host's clock.
struct LanCrowd {
    LanCrowd(UnpairedWorld& w, CrowdFrom f, int n, double r)
        : world(w), from(f), peers(static_cast<size_t>(n)), rate(r), last(w.scheduler->uptime()) {
        opening = Framing::encodeReliableRaw(ChannelID::control, MessageType::hello, 0,
                                             encodedPayload(Hello{15, "iPad13,4", "Crowd", 0}));
        const Bytes begin = Framing::encodeReliableRaw(ChannelID::control, MessageType::pairBegin, 0,
                                                       encodedPayload(PairBegin{PairMode::pin}));
        opening.insert(opening.end(), begin.begin(), begin.end());
    }
    void keepUp() {
        const double now = world.scheduler->uptime();
        budget = std::min(budget + (now - last) * rate, static_cast<double>(peers.size()));
        last = now;
        for (auto& peer : peers) {
            if (peer && peer->open()) continue;
            if (budget < 1) return;
            budget -= 1;
            peer = std::make_unique<RawPeer>(world.io, freshAddress(from, opened++), world.port(), true,
                                             from == CrowdFrom::ipv6 ? "::1" : "127.0.0.1");
            if (peer->open()) connected += 1;
            peer->write(opening, opening.size());
        }
    }
    UnpairedWorld& world;
    CrowdFrom from;
    std::vector<std::unique_ptr<RawPeer>> peers;
    Bytes opening;
    double rate;
    double last;
    double budget = 0;
    int opened = 0;
    int connected = 0;
};

enum class Comeback {
    lanFreshIPv4,              // the crowd from fresh IPv4 addresses; the owner's LAN deck comes back
    lanFreshIPv6,              // the crowd from fresh addresses of one IPv6 /64
    lanWhileTheSessionDrops,   // the owner's session is live as the crowd comes, then drops
    relayDeckWithLanCrowd,     // the LAN crowd; the owner's deck comes back through the relay
    relaySlowPairingAndJoiner, // a relay peer pairs slowly, another joins the room every 0.3 s
};

struct ComebackRow {
    const char* name;
    Comeback comeback;
};

bool throughRelay(Comeback c) { return c == Comeback::relayDeckWithLanCrowd || c == Comeback::relaySlowPairingAndJoiner; }

// More connections than the waiting places, so the crowd always holds them and
// every newcomer makes one give way.
constexpr int crowdSize = static_cast<int>(HostWaitingConnections::limit) + 8;
// New connections a second: within what the host serves on a loaded machine.
constexpr double crowdRate = 200;
constexpr double crowdLeadSeconds = 3.0;  // virtual: the crowd holds every place before the owner comes
constexpr double lanComebackLimit = 60.0; // virtual: generous; the benchmark gives the time

// A deck of the owner's over the relay: joins the room once, says Hello and
// pairs by code or by trust, confirming a takeover when asked; true once its
// session is live. `meanwhile` runs every turn.
bool relayDeckPairs(UnpairedWorld& world, RelayPeer& deck, const std::string& name, std::optional<std::string> code,
                    const std::function<void()>& meanwhile) {
    bool saidHello = false;
    bool confirmed = false;
    bool pairing = false;
    return world.runUntil([&] {
        if (meanwhile) meanwhile();
        if (deck.closed()) return true;
        if (deck.ready() && !saidHello) {
            deck.channel->send(Hello{15, "iPad13,4", name, 0});
            saidHello = true;
        }
        if (deck.busy && !confirmed) {
            deck.channel->send(TakeoverSession{true});
            confirmed = true;
        }
        if (deck.helloAcked && !pairing) {
            if (code) {
                deck.pair(*code);
            } else {
                deck.pairByTrust();
            }
            pairing = true;
        }
        return deck.sessionKey && world.controller->snapshot()->connectedDevice == name;
    }) && !deck.closed();
}

// The owner's deck paired before; unpaired peers hold every place they can
// get, and go on; the owner's deck comes back by trust of its stored identity.
// Returns what went wrong (empty when it got back in); `seconds` is how long
// its return took, virtual.
std::string comebackThroughCrowd(const ComebackRow& row, double& seconds) {
    std::unique_ptr<test::LoopbackRelay> relay;
    if (throughRelay(row.comeback)) {
        relay = std::make_unique<test::LoopbackRelay>();
        if (!relay->running()) return "the test relay did not start: " + relay->install.why;
    }
    std::unique_ptr<UnpairedWorld> made;
    if (relay) {
        // The relay judges the time of the host's signed hello against its own clock.
        made = std::make_unique<UnpairedWorld>(
            std::make_shared<ConfiguredHostRelayNetwork>(relay->endpoint),
            std::chrono::time_point_cast<WallTime::duration>(std::chrono::system_clock::now()));
        made->paceToRealTime();
        if (!made->runUntil([&] { return relay->hostRegistrations() >= 1 && made->controller->relayRegistration().channel(); }))
            return "the host did not register at the relay";
    } else {
        made = std::make_unique<UnpairedWorld>();
    }
    UnpairedWorld& world = *made;
    world.turnSeconds = 2 * step;
    const IdentityKey ownerKey = IdentityKey::generate();
    const std::string caFile = relay ? *relay->endpoint.options.extraCAFile : "";

    // The owner pairs once, over the route it comes back by.
    std::unique_ptr<RelayPeer> firstRelayDeck;
    Deck* owner = nullptr;
    if (relay) {
        firstRelayDeck = std::make_unique<RelayPeer>(world, relay->endpoint.url, caFile, ownerKey);
        if (!relayDeckPairs(world, *firstRelayDeck, "Owner",
                            PairingCrypto::normalizePairingCode(world.controller->snapshot()->relayCode), {}))
            return "the owner's relay deck did not pair";
        firstRelayDeck.reset();
    } else {
        owner = world.pairDeck(ownerKey, "Owner", world.controller->snapshot()->pin, 30);
        if (!owner) return "the owner's deck did not pair";
        if (row.comeback != Comeback::lanWhileTheSessionDrops) owner->channel->stop();
    }
    if (row.comeback != Comeback::lanWhileTheSessionDrops &&
        !world.run([&] { return !world.controller->snapshot()->connectedDevice; }, 10))
        return "the owner's first session did not end";

    // The crowd.
    std::optional<LanCrowd> lan;
    if (row.comeback != Comeback::relaySlowPairingAndJoiner) {
        lan.emplace(world, row.comeback == Comeback::lanFreshIPv6 ? CrowdFrom::ipv6 : CrowdFrom::ipv4, crowdSize,
                    crowdRate);
    }
    std::unique_ptr<RelayPeer> slow;
    std::vector<std::unique_ptr<RelayPeer>> joiners;
    // On the host's clock, which keeps to real time in the relay rows.
    double nextJoin = world.scheduler->uptime();
    auto crowd = [&] {
        if (lan) lan->keepUp();
        if (row.comeback != Comeback::relaySlowPairingAndJoiner) return;
        // One peer says Hello and a PairBegin, then nothing more; another
        // joins the room every 0.3 s, each time a fresh connection, as soon as
        // the host's registration waits there and its last join was answered:
        // it takes each registration the host opens, at the pace the host
        // opens them (a host slowed down by a busy machine opens them later
        // than every 0.3 s, and a second joiner would only take the owner's
        // place as the deck the room holds waiting).
        // Either comes into the room only once the other's join was answered,
        // and the slow peer comes back as soon as the host ends it.
        const auto answered = [](const std::unique_ptr<RelayPeer>& peer) {
            return !peer || peer->ready() || peer->closed();
        };
        const bool lastAnswered = answered(slow) && (joiners.empty() || answered(joiners.back()));
        if ((!slow || slow->closed()) && lastAnswered && relay->hostWaits()) {
            slow = std::make_unique<RelayPeer>(world, relay->endpoint.url, caFile);
            slow->saidHello = false;
            return;
        }
        if (slow && slow->ready() && !slow->saidHello) {
            slow->channel->send(Hello{15, "iPad13,4", "Slow", 0});
            slow->channel->send(PairBegin{PairMode::pin});
            slow->saidHello = true;
        }
        if (world.scheduler->uptime() >= nextJoin && lastAnswered && relay->hostWaits()) {
            joiners.push_back(std::make_unique<RelayPeer>(world, relay->endpoint.url, caFile));
            if (joiners.size() > 16) joiners.erase(joiners.begin());
            nextJoin = world.scheduler->uptime() + 0.3;
        }
    };
    const double leadEnds = world.scheduler->uptime() + crowdLeadSeconds;
    while (world.scheduler->uptime() < leadEnds) {
        crowd();
        world.turn();
    }
    if (lan) {
        // It churns, and holds the places a deck can wait in.
        if (lan->connected <= crowdSize)
            return "the crowd never came back: " + std::to_string(lan->connected) + " connections";
        if (world.controller->admission().waitingConnections().count() < HostWaitingConnections::limit)
            return "the crowd does not hold the waiting places";
    }
    if (row.comeback == Comeback::lanWhileTheSessionDrops) {
        if (world.controller->snapshot()->connectedDevice != "Owner") return "the owner's session did not last";
        owner->channel->stop();
    }

    if (relay) {
        // The relay keeps one deck waiting in a room: the owner's deck tries
        // while the host's registration waits for it, as the joiner goes on.
        if (!world.runUntil([&] {
                crowd();
                return relay->hostWaits();
            }))
            return "the host's registration never waited in the room";
    }
    const double start = world.scheduler->uptime();
    if (relay) {
        // One attempt.
        RelayPeer again(world, relay->endpoint.url, caFile, ownerKey);
        if (!relayDeckPairs(world, again, "Owner", std::nullopt, crowd))
            return "the owner's relay deck did not get back in at its first attempt";

    } else {
        Deck* back = world.pairDeck(ownerKey, "Owner", std::nullopt, lanComebackLimit, crowd);
        if (!back) return "the owner's deck did not get back in within " + std::to_string(lanComebackLimit) + " s";
    }
    seconds = world.scheduler->uptime() - start;
    return "";
}

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class PairedDeckComesBack : public ::testing::TestWithParam<ComebackRow> {};

TEST_P(PairedDeckComesBack, ThroughACrowdOfUnpairedPeers) {
    const ComebackRow row = GetParam();
    if (row.comeback != Comeback::lanFreshIPv6) {
        double seconds = 0;
        const std::string problem = comebackThroughCrowd(row, seconds);
        if (problem.find("did not start") != std::string::npos && problem.find("registry") != std::string::npos)
            GTEST_SKIP() << problem;
        EXPECT_EQ(problem, "");
        RecordProperty("comeback_seconds", std::to_string(seconds));
        return;
    }
    // Fresh addresses of one /64 routed to loopback, in a network namespace
    // of the test's own (a child process).
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    EXPECT_EXIT(
        {
            std::string problem;
            if (unshare(CLONE_NEWNET) != 0) {
                problem = "unshare failed";
            } else if (!run("ip link set lo up") || !run("ip -6 route add local 2001:db8:7::/64 dev lo") ||
                       !run("sysctl -w net.ipv6.ip_nonlocal_bind=1")) {
                problem = "cannot route a /64 to loopback";
            } else {
                double seconds = 0;
                problem = comebackThroughCrowd(row, seconds);
            }
            std::fprintf(stderr, "%s", problem.c_str());
            std::_Exit(problem.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    UnpairedAdmission, PairedDeckComesBack,
    ::testing::Values(ComebackRow{"FreshIPv4Crowd", Comeback::lanFreshIPv4},
                      ComebackRow{"FreshIPv6Crowd", Comeback::lanFreshIPv6},
                      ComebackRow{"CrowdWhileTheOwnersSessionDrops", Comeback::lanWhileTheSessionDrops},
                      ComebackRow{"RelayDeckThroughALanCrowd", Comeback::relayDeckWithLanCrowd},
                      ComebackRow{"RelayDeckWhileOnePairsSlowlyAndAnotherJoinsTheRoom",
                                  Comeback::relaySlowPairingAndJoiner}),
    [](const ::testing::TestParamInfo<ComebackRow>& rowInfo) { return std::string(rowInfo.param.name); });

}  // namespace
}  // namespace tavelo
