// The session controller on the local network: decks built from the core
// library connect over real loopback TCP (and UDP) while the controller's own
// timers run on the virtual clock.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <regex>

#include "core/wire/SessionMessages.h"
#include "host/session/LoopbackHost.h"
#include "support/FakeTransport.h"

namespace tavelo {
namespace {

using boost::asio::ip::udp;

using test::waitingStatus;

// Real sockets; port 52525 becomes a system-chosen port unless a test wants
// the real one (other tests may hold 52525 meanwhile). Creations can be made
// to fail.
class TestLanNetwork final : public HostLanNetwork {
public:
    // The scheduler is kept only to stamp the listener starts with virtual time; the sockets
    // themselves run on the given io context.
    TestLanNetwork(boost::asio::io_context& io, std::shared_ptr<platform::BonjourAdvertiser> advertiser,
                   std::shared_ptr<VirtualScheduler> scheduler)
        : platform_{io, nullptr, std::move(advertiser)}, scheduler_(std::move(scheduler)) {}

    // The order matters. The port is recorded as the presence asked for it, before a failure is
    // raised or the port is swapped for a system-chosen one. Only a request for the LAN port
    // counts as a start, so the fallback try without a port adds to requestedPorts but not to
    // listenerStarts.
    std::shared_ptr<TCPServer> makeListener(std::optional<uint16_t> port,
                                            std::shared_ptr<SerialQueue> queue) override {
        requestedPorts.push_back(port);
        if (port == TCPServer::lanPort) listenerStarts.push_back(scheduler_->uptime());
        if (failListeners) throw std::runtime_error("address unavailable");
        if (port == TCPServer::lanPort && !useLanPort) port.reset();
        return TCPServer::create(port, std::move(queue), platform_);
    }
    std::shared_ptr<UDPHostLane> makeDatagramLane(Bytes token, std::shared_ptr<SerialQueue> queue) override {
        if (failLane) throw std::runtime_error("no socket");
        return UDPHostLane::create(std::move(token), std::move(queue), platform_.io);
    }

    // The three switches are read at every creation, so a test can flip them while the host runs
    // and the next attempt follows the new value.
    bool failLane = false;
    bool useLanPort = false;
    bool failListeners = false;
    // Holds the ports as requested, so the LAN port appears here even when a system-chosen one was
    // used.
    std::vector<std::optional<uint16_t>> requestedPorts;
    std::vector<double> listenerStarts;  // uptime of each start (its first creation)

private:
    LanPlatform platform_;
    std::shared_ptr<VirtualScheduler> scheduler_;
};

// One host: the controller over simulated ports, recording fakes and real sockets.
struct World : test::LoopbackHost {
    std::shared_ptr<platform::SimSystemInfo> systemInfo = std::make_shared<platform::SimSystemInfo>();
    std::shared_ptr<platform::SimBonjourAdvertiser> advertiser = std::make_shared<platform::SimBonjourAdvertiser>();
    // Members are initialised in the order they are declared, so the advertiser must stay above
    // this line; io and scheduler come from the base and exist already.
    std::shared_ptr<TestLanNetwork> network = std::make_shared<TestLanNetwork>(io, advertiser, scheduler);

    World() {
        HostEnvironment env = loopbackEnvironment(7);
        env.systemInfo = systemInfo;
        env.lanNetwork = network;
        controller = HostController::create(env);
    }

    // Starts the host and waits until its listener and datagram lane are ready.
    void start() {
        controller->start();
        // Three conditions, because the parts become ready separately: the datagram lane has a
        // port, no listener restart is being counted, and the idle line is showing. With a failing
        // lane or an unreachable responder this would not come true, so those tests start the
        // controller themselves.
        ASSERT_TRUE(pump([&] { return controller->lanPresence().udpPort() != 0 && controller->lanPresence().listenerRestartAttempts() == 0 &&
                                      status() == waitingStatus; }));
    }
};

// A deck built from the core library: the initiator of a LAN session.
struct Deck : test::DeckChannel {
    // The queue is made first because the transport delivers on it, and the transport is made
    // before open, which builds the channel over it.
    Deck(World& world, uint16_t port) : DeckChannel(IdentityKey::generate()) {
        queue = world.scheduler->makeQueue("deck");
        transport = NWConnectionTransport::connect("127.0.0.1", port, queue, LanPlatform{world.io, nullptr, nullptr});
        open(transport, *world.scheduler);
    }

    void received(const FrameHeader& header, ByteReader& reader) override {
        if (header.type == MessageType::helloAck) {
            // The raw payload is copied before decoding, since decoding consumes the reader. A
            // test can then compare the exact bytes as well as the decoded fields.
            helloAckPayload = Bytes(reader.unread().begin(), reader.unread().end());
            helloAck = HelloAck::decode(reader);
        } else if (header.type == MessageType::heartbeatAck) {
            heartbeatAcks.push_back(HeartbeatAck::decode(reader));
        }
    }
    void hello(uint16_t revision, std::string name, uint32_t capabilities, std::string model = "iPad13,4") {
        channel->send(Hello{revision, std::move(model), std::move(name), capabilities});
    }

    std::shared_ptr<SerialQueue> queue;
    std::shared_ptr<NWConnectionTransport> transport;
    std::optional<HelloAck> helloAck;
    Bytes helloAckPayload;
    std::vector<HeartbeatAck> heartbeatAcks;
};

// Big-endian bytes of a HelloAck payload, written out by hand.
Bytes expectedHelloAck(uint8_t displays, uint8_t fps, uint16_t udpPort, const std::string& model) {
    // Starts with revision 15 as 00 0F. The port and the model's length are split with the high
    // byte first: port 52525 gives CD 2D, and the seven characters of "Mac14,2" give 00 07. That
    // model makes 13 bytes here, 7 of text and 4 at the end, 24 in all. Building the bytes without
    // the encoder lets the test catch an encoder and decoder that are wrong in the same way.
    Bytes out{0x00, 0x0F, displays, 0x03, 0x20, 0x00, 0x20, 0x00, fps,
              static_cast<uint8_t>(udpPort >> 8), static_cast<uint8_t>(udpPort & 0xFF),
              static_cast<uint8_t>(model.size() >> 8), static_cast<uint8_t>(model.size() & 0xFF)};
    out.insert(out.end(), model.begin(), model.end());
    // The capabilities as four bytes, 00 00 0B FF, which the test also checks in decoded form as
    // 0xBFF.
    for (uint8_t b : {0x00, 0x00, 0x0B, 0xFF}) out.push_back(b);
    return out;
}

TEST(HostLanSession, HelloAckDescribesTheHostAndPairingStartsWithThePrompt) {
    struct Case {
        uint32_t capabilities;
        int displays;
        uint8_t fps;
        uint8_t displayCount;
        std::string name;
        std::string model;
        std::string shownName;
    };
    // This one bit decides the frame rate: the cases that set it expect 60, the one without it 30.
    // The last case also offers 300 displays, which must be capped at 255 to fit one byte, and an
    // empty name and model, which must both be shown as "iPad".
    const uint32_t high = ClientCapabilities::highFrameRate.rawValue;
    const std::vector<Case> cases = {
        {high | 0x1F, 2, 60, 2, "Studio iPad", "iPad13,4", "Studio iPad"},
        {0x1F, 1, 30, 1, "Desk", "iPad8,1", "Desk"},
        {high, 300, 60, 255, "", "", "iPad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        // Set before the host starts, so the count is in place by the time HelloAck is built.
        world.services->streaming->displayCount = c.displays;
        world.start();
        Deck deck(world, world.port());
        ASSERT_TRUE(world.pump([&] { return deck.ready() && world.controller->activeChannel(); }));
        EXPECT_TRUE(world.pump([&] { return world.status() == "An iPad is connecting\u2026"; }));

        deck.hello(15, c.name, c.capabilities, c.model);
        ASSERT_TRUE(world.pump([&] { return deck.helloAck.has_value(); }));
        const uint16_t udpPort = world.controller->lanPresence().udpPort();
        // Zero means there is no datagram lane, and comparing the payload with a zero port would
        // hide that.
        ASSERT_NE(udpPort, 0);
        EXPECT_EQ(deck.helloAckPayload, expectedHelloAck(c.displayCount, c.fps, udpPort, "Mac14,2"));
        EXPECT_EQ(deck.helloAck->protocolRevision, 15);
        EXPECT_EQ(deck.helloAck->capabilities, 0xBFFu);
        EXPECT_EQ(deck.helloAck->hostModel, "Mac14,2");

        ASSERT_TRUE(world.pump([&] { return world.controller->pairingInProgress(); }));
        // The prompt is pumped for rather than read once, because the status may be updated after
        // pairing is reported as in progress.
        EXPECT_TRUE(world.pump([&] {
            return world.status() == "Pairing with " + c.shownName + " \u2014 enter " + world.pin() + " on the iPad";
        })) << world.status();
        // The deck's capabilities are kept exactly as sent, while an empty name or model is
        // replaced before it is stored, not just when it is shown.
        EXPECT_EQ(world.controller->handshake().deck().name, c.shownName);
        EXPECT_EQ(world.controller->handshake().deck().model, c.model.empty() ? "iPad" : c.model);
        EXPECT_EQ(world.controller->handshake().deck().capabilities.rawValue, c.capabilities);
        EXPECT_FALSE(deck.closed());
    }
}

TEST(HostLanSession, WithoutADatagramLaneHelloAckSaysPortZeroAndWithoutAModelMac) {
    World world;
    world.systemInfo->model.reset();
    world.network->failLane = true;
    world.controller->start();
    // The usual start helper waits for a datagram port, which cannot appear here, so the test
    // waits for the listener and the idle line instead.
    ASSERT_TRUE(world.pump([&] { return world.controller->lanPresence().listener() && world.status() == waitingStatus; }));
    EXPECT_FALSE(world.controller->lanPresence().udpLane());
    EXPECT_EQ(world.logCount("[udp] LAN UDP lane creation failed error=no socket"), 1u);
    Deck deck(world, world.port());
    ASSERT_TRUE(world.pump([&] { return deck.ready() && world.controller->activeChannel(); }));
    deck.hello(15, "Deck", 0);
    ASSERT_TRUE(world.pump([&] { return deck.helloAck.has_value(); }));
    // The missing lane does not hold up the handshake; the deck is simply told port 0.
    EXPECT_EQ(deck.helloAck->udpPort, 0);
    EXPECT_EQ(deck.helloAck->hostModel, "Mac");
}

TEST(HostLanSession, AnotherRevisionGetsHelloAckThenTheChannelCloses) {
    World world;
    world.start();
    Deck deck(world, world.port());
    ASSERT_TRUE(world.pump([&] { return deck.ready() && world.controller->activeChannel(); }));
    deck.hello(14, "Old iPad", 0);
    ASSERT_TRUE(world.pump([&] { return deck.closed(); }));
    ASSERT_TRUE(deck.helloAck.has_value());
    EXPECT_EQ(deck.helloAck->protocolRevision, 15);
    // The deck gets the answer, and with it the host's revision, before the close. Nothing follows
    // it, so no pairing prompt was sent.
    EXPECT_EQ(deck.types, std::vector<MessageType>{MessageType::helloAck});
    EXPECT_TRUE(world.pump([&] {
        return world.status() == "Protocol mismatch: Old iPad uses v14, this Host expects v15. Update both apps.";
    })) << world.status();
    EXPECT_FALSE(world.controller->activeChannel());
    EXPECT_FALSE(world.controller->pairingInProgress());
    // No teardown ran: the mismatch text stays and the generation is unchanged.
    world.advance(20);
    EXPECT_EQ(world.status(), "Protocol mismatch: Old iPad uses v14, this Host expects v15. Update both apps.");
    EXPECT_EQ(world.controller->sessionGeneration(), 1u);
}

TEST(HostLanSession, AConnectionWithoutHelloIsClosedAfter15Seconds) {
    World world;
    world.start();
    Deck deck(world, world.port());
    ASSERT_TRUE(world.pump([&] { return deck.ready() && world.controller->activeChannel(); }));
    world.advance(14.9);
    EXPECT_TRUE(world.controller->activeChannel());
    EXPECT_FALSE(deck.closed());
    // 14.9 s and 0.2 s make 15.1 s, so the two checks sit close on either side of the limit.
    world.advance(0.2);
    EXPECT_FALSE(world.controller->activeChannel());
    // The host drops its channel on virtual time and can be checked directly; the deck sees the
    // close through the real socket and needs pumping.
    EXPECT_TRUE(world.pump([&] { return deck.closed(); }));
    EXPECT_EQ(world.logCount("[session] no Hello within 15s; closing generation=1"), 1u);
    EXPECT_EQ(world.logCount("[session] session ended generation=1"), 1u);
    EXPECT_EQ(world.status(), waitingStatus);
}

TEST(HostLanSession, AHelloThatStartedPairingIsNotClosedByTheTimeout) {
    World world;
    world.start();
    Deck deck(world, world.port());
    ASSERT_TRUE(world.pump([&] { return deck.ready() && world.controller->activeChannel(); }));
    deck.hello(15, "Deck", 0);
    ASSERT_TRUE(world.pump([&] { return world.controller->pairingInProgress(); }));
    // Twice the Hello limit, so a timer that was still armed would have fired.
    world.advance(30);
    EXPECT_TRUE(world.controller->activeChannel());
    EXPECT_TRUE(world.controller->pairingInProgress());
    EXPECT_FALSE(deck.closed());
    EXPECT_EQ(world.logCount("no Hello within"), 0u);
}

TEST(HostLanSession, ASecondConnectionDuringHelloIsPendingAndClosedAfter45Seconds) {
    World world;
    world.start();
    Deck first(world, world.port());
    ASSERT_TRUE(world.pump([&] { return first.ready() && world.controller->activeChannel(); }));
    const auto active = world.controller->activeChannel();
    Deck second(world, world.port());
    ASSERT_TRUE(world.pump([&] { return second.ready() && world.controller->pendingChannel(); }));
    // The newcomer waits beside the active channel without replacing it, and the generation stays
    // as it was.
    EXPECT_EQ(world.controller->activeChannel(), active);
    EXPECT_EQ(world.controller->sessionGeneration(), 1u);

    // The first one says nothing and is closed at 15 s; the pending one is not promoted.
    world.advance(15.1);
    EXPECT_FALSE(world.controller->activeChannel());
    EXPECT_TRUE(world.controller->pendingChannel());
    // The pending connection has its own 45 s: 15.1 and 29.8 make 44.9 s, still open, and the next
    // 0.2 s reach 45.1 s. The end of the first connection neither shortens nor restarts that time.
    world.advance(29.8);
    EXPECT_TRUE(world.controller->pendingChannel());
    EXPECT_FALSE(second.closed());
    world.advance(0.2);
    EXPECT_FALSE(world.controller->pendingChannel());
    EXPECT_TRUE(world.pump([&] { return second.closed(); }));
    EXPECT_EQ(world.logCount("[session] pending connection timed out"), 1u);
}

TEST(HostLanSession, ListenerRestartsAfter2_4_8_12_12SecondsAndReadyResetsTheBackoff) {
    World world;
    world.network->failListeners = true;
    world.controller->start();
    world.settle();
    // A single start asks for the LAN port and then for any port, and schedules a restart only
    // when both are refused.
    EXPECT_EQ(world.network->requestedPorts,
              (std::vector<std::optional<uint16_t>>{TCPServer::lanPort, std::nullopt}));
    EXPECT_EQ(world.status(), "Listener interrupted (address unavailable); restarting in 2s\u2026");
    EXPECT_TRUE(world.controller->lanPresence().listenerRestartPending());
    EXPECT_FALSE(world.controller->lanPresence().listener());

    world.advance(38);
    // Adding the delays 2, 4, 8, 12 and 12 gives starts at 2, 6, 14, 26 and 38 s. Advancing
    // exactly 38 s therefore includes the sixth start, whose failure schedules another restart in
    // 12 s.
    EXPECT_EQ(world.network->listenerStarts, (std::vector<double>{0, 2, 6, 14, 26, 38}));
    // One line per start although two ports are refused each time: six starts, six lines.
    EXPECT_EQ(world.logCount("[listener] TCP listener creation failed error=address unavailable"), 6u);
    EXPECT_EQ(world.logCount("[listener] TCP listener restart scheduled attempt=1 delay=2.0 reason=address unavailable"), 1u);
    EXPECT_EQ(world.logCount("[listener] TCP listener restart scheduled attempt=3 delay=8.0 reason="), 1u);
    EXPECT_EQ(world.logCount("[listener] TCP listener restart scheduled attempt=4 delay=12.0 reason="), 1u);
    EXPECT_EQ(world.logCount("[listener] TCP listener restart scheduled attempt=6 delay=12.0 reason="), 1u);
    EXPECT_EQ(world.status(), "Listener interrupted (address unavailable); restarting in 12s\u2026");

    // The next start succeeds: ready resets the count.
    world.network->failListeners = false;
    world.advance(12);
    // Making the listener is not enough; the count goes back to zero when it reports ready, which
    // has to be waited for.
    ASSERT_TRUE(world.pump([&] { return world.controller->lanPresence().listenerRestartAttempts() == 0; }));
    ASSERT_TRUE(world.controller->lanPresence().listener());
    EXPECT_EQ(world.status(), waitingStatus);

    // A cancelled listener restarts after 2 s again; cancelling it once more
    // while that restart waits adds no second restart.
    const auto old = world.controller->lanPresence().listener();
    old->stop();
    world.settle();
    EXPECT_EQ(world.logCount("TCP listener restart scheduled attempt=1 delay=2.0 reason=listener cancelled"), 1u);
    EXPECT_EQ(world.status(), "Listener interrupted (listener cancelled); restarting in 2s\u2026");
    old->stop();
    world.settle();
    const size_t startsBefore = world.network->listenerStarts.size();
    // 1.9 s and 0.2 s bracket the 2 s delay, which shows that the backoff began again at its first
    // step instead of staying at 12.
    world.advance(1.9);
    EXPECT_EQ(world.network->listenerStarts.size(), startsBefore);
    world.advance(0.2);
    EXPECT_EQ(world.network->listenerStarts.size(), startsBefore + 1);
    // Long enough for a second restart to appear, had the repeated stop scheduled one.
    world.advance(30);
    EXPECT_EQ(world.network->listenerStarts.size(), startsBefore + 1);
    EXPECT_EQ(world.logCount("reason=listener cancelled"), 1u);
}

TEST(HostLanSession, WithTheLanPortHeldTheHostListensElsewhereAndAdvertisesThatPort) {
    World world;
    // Without this the network would swap the LAN port for a system-chosen one, and the clash with
    // the holder would not occur.
    world.network->useLanPort = true;
    boost::asio::ip::tcp::acceptor holder(world.io);
    test::lan::holdPort(holder, TCPServer::lanPort);
    // Held by someone else for longer, it may come free halfway through.
    if (!holder.is_open()) GTEST_SKIP() << "52525 could not be held for the test";

    // The helper also requires a restart count of zero, so falling back to another port must not
    // be treated as a failed start.
    world.start();
    const uint16_t port = world.port();
    EXPECT_NE(port, TCPServer::lanPort);
    EXPECT_NE(port, 0);
    const auto announced = world.advertiser->announced();
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].type, "_tavelo._tcp");
    EXPECT_EQ(announced[0].name, "Simulated Mac");
    // The announcement has to carry the port really bound; with the LAN port in it, decks would be
    // sent to the other holder.
    EXPECT_EQ(announced[0].port, port);
    const auto& txt = announced[0].txt;
    EXPECT_EQ(txt.at("v"), "15");
    EXPECT_EQ(txt.at("pair"), "required");
    EXPECT_EQ(txt.at("host"), "Simulated Mac");
    EXPECT_EQ(txt.at("model"), "Mac14,2");
    // The fingerprint is computed here from the controller's own public key, and the pattern below
    // fixes its form: 16 lowercase hex digits.
    EXPECT_EQ(txt.at("fp"), PairingCrypto::fingerprint(world.controller->identityKey().publicKey()));
    EXPECT_TRUE(std::regex_match(txt.at("fp"), std::regex("[0-9a-f]{16}")));

    // A deck reaches the host there.
    Deck deck(world, port);
    EXPECT_TRUE(world.pump([&] { return deck.ready() && world.controller->activeChannel(); }));
}

TEST(HostLanSession, WithoutAnMdnsResponderTheHostSaysSoAndKeepsListening) {
    constexpr const char* unadvertised = "Waiting for iPad";
    World world;
    // Set before the start, so the first announcement already finds no responder.
    world.advertiser->setResponderReachable(false);
    world.controller->start();
    ASSERT_TRUE(world.pump([&] { return world.controller->lanPresence().udpPort() != 0 && world.status() == unadvertised; }))
        << world.status();
    world.settle();
    EXPECT_EQ(world.status(), unadvertised);
    EXPECT_GE(world.logCount("[listener] Bonjour mDNS responder not reachable"), 1u);
    {
        // The inner scope destroys the deck at its end, which closes the connection and brings on
        // the session's end awaited below.
        Deck deck(world, world.port());
        EXPECT_TRUE(world.pump([&] { return deck.ready() && world.controller->activeChannel(); }));
    }
    // The session's end shows the idle line again, still without the claim.
    ASSERT_TRUE(world.pump([&] { return !world.controller->activeChannel(); }));
    world.settle();
    EXPECT_EQ(world.status(), unadvertised);

    // The responder comes back: the host is announced, and the line says so.
    world.advertiser->setResponderReachable(true);
    EXPECT_TRUE(world.pump([&] { return world.status() == waitingStatus; })) << world.status();
    // Exactly one entry, so the return of the responder did not announce the host twice.
    EXPECT_EQ(world.advertiser->announced().size(), 1u);
}

TEST(HostLanSession, RequestsBeforePairingAreKeptAndAppliedOnceTheSessionIsLive) {
    World world;
    world.start();
    Deck deck(world, world.port());
    ASSERT_TRUE(world.pump([&] { return deck.ready() && world.controller->activeChannel(); }));
    // Two hints in a row: the later one replaces the earlier, so 2500 is kept and 8000 is never
    // passed on.
    deck.channel->send(BitrateHint{8000});
    deck.channel->send(BitrateHint{2500});
    deck.channel->send(SelectDisplay{7});
    deck.channel->send(RequestKeyframe{});
    // Sent last on purpose. Messages arrive in order, so its acknowledgement proves that the
    // requests before it have been handled and can be inspected.
    deck.channel->send(Heartbeat{41, 1});
    ASSERT_TRUE(world.pump([&] { return deck.heartbeatAcks.size() == 1; }));
    EXPECT_EQ(deck.heartbeatAcks[0].seq, 41u);
    EXPECT_EQ(deck.heartbeatAcks[0].rxTimestampNanos, 1767225600000000000ull);  // the virtual wall clock
    const auto& kept = world.controller->handshake().keptRequests();
    EXPECT_EQ(kept.bitrateHintKbps, 2500u);
    EXPECT_EQ(kept.selectedDisplayID, 7u);
    EXPECT_TRUE(kept.keyframeRequested);

    // Cleared before pairing, so the calls counted below are those made when the kept requests are
    // applied.
    world.calls->clear();
    deck.hello(15, "Deck", 0);
    ASSERT_TRUE(world.pump([&] { return deck.helloAck.has_value(); }));
    deck.pair(world.pin());
    ASSERT_TRUE(world.pump([&] { return world.controller->snapshot()->connectedDevice.has_value(); }));
    EXPECT_TRUE(deck.sessionKey.has_value());
    EXPECT_EQ(world.status(), "Connected to Deck \u00B7 stream 1920\u00D71080");
    EXPECT_EQ(world.calls->withPrefix("streaming.setVideoPerformanceTarget"),
              std::vector<std::string>{"streaming.setVideoPerformanceTarget 2500"});
    EXPECT_EQ(world.calls->withPrefix("streaming.selectDisplay"), std::vector<std::string>{"streaming.selectDisplay 7"});
    EXPECT_EQ(world.calls->count("streaming.requestKeyframeIfStreaming"), 1u);
    // Applying the requests also empties them. The direct call further down makes no streaming
    // call, so a repeat cannot send an old display choice or bitrate again.
    EXPECT_TRUE(world.controller->handshake().keptRequests().isEmpty());

    world.calls->clear();
    world.controller->applyPreAuthStreamState();
    EXPECT_TRUE(world.calls->calls().empty());
}

TEST(HostLanSession, AfterASessionEndsItsBindTokenBindsNoFlow) {
    World world;
    world.start();
    auto deck = std::make_unique<Deck>(world, world.port());
    ASSERT_TRUE(world.pump([&] { return deck->ready() && world.controller->activeChannel(); }));
    deck->hello(15, "Deck", 0);
    ASSERT_TRUE(world.pump([&] { return deck->helloAck.has_value(); }));
    deck->pair(world.pin());
    ASSERT_TRUE(world.pump([&] { return world.controller->snapshot()->connectedDevice.has_value(); }));
    // Derived on the deck's side from the session key that pairing produced, so the token exists
    // only once the session is live.
    const Bytes token = PairingCrypto::udpBindToken(*deck->sessionKey);
    const udp::endpoint lane(boost::asio::ip::make_address("127.0.0.1"), deck->helloAck->udpPort);

    // Presents the token from a fresh socket until the host answers or the
    // tries run out; returns what came back.
    auto present = [&](int tries) {
        udp::socket socket(world.io, udp::endpoint(udp::v4(), 0));
        // The receive runs inside the pump's condition, so it must return at once when nothing is
        // there; a blocking call would stop the host from running and answering.
        socket.non_blocking(true);
        std::vector<Bytes> answers;
        for (int i = 0; i < tries && answers.empty(); ++i) {
            socket.send_to(boost::asio::buffer(token), lane);
            world.pump([&] {
                std::array<uint8_t, 64> buffer{};
                udp::endpoint from;
                boost::system::error_code ec;
                const size_t n = socket.receive_from(boost::asio::buffer(buffer), from, 0, ec);
                if (!ec) answers.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
                return !answers.empty();
            }, std::chrono::milliseconds(200));
        }
        return answers;
    };

    // Pairing may have asked for a keyframe already; clearing the calls leaves just the one caused
    // by binding the flow.
    world.calls->clear();
    EXPECT_EQ(present(25), std::vector<Bytes>{Bytes{0x00}});
    EXPECT_TRUE(world.pump([&] { return world.logCount("[udp] LAN UDP flow bound generation=1") == 1; }));
    EXPECT_EQ(world.calls->count("streaming.requestKeyframeIfStreaming"), 1u);

    // The deck goes away: the session ends and its token is forgotten.
    deck.reset();
    ASSERT_TRUE(world.pump([&] { return !world.controller->activeChannel(); }));
    EXPECT_EQ(world.status(), waitingStatus);
    // The same bytes to the same port that were answered a moment ago now get silence.
    EXPECT_TRUE(present(5).empty());
    world.settle();
    // Still the one line from the first binding, so the late token was not accepted quietly
    // either.
    EXPECT_EQ(world.logCount("LAN UDP flow bound"), 1u);
}

TEST(HostLanSession, EndSessionWithAnOlderGenerationChangesNothing) {
    World world;
    world.start();
    auto first = std::make_unique<Deck>(world, world.port());
    ASSERT_TRUE(world.pump([&] { return first->ready() && world.controller->activeChannel(); }));
    // Generation 0 is older than the live session's 1, as when a late callback from an earlier
    // session arrives.
    world.controller->admission().endSession(0, false);
    world.settle();
    EXPECT_TRUE(world.controller->activeChannel());
    first.reset();
    ASSERT_TRUE(world.pump([&] { return !world.controller->activeChannel(); }));

    Deck second(world, world.port());
    ASSERT_TRUE(world.pump([&] { return second.ready() && world.controller->activeChannel(); }));
    EXPECT_EQ(world.controller->sessionGeneration(), 2u);
    // The first session's end raised the generation to 2, so the 1 that was current before is now
    // out of date and must not touch the second deck.
    world.controller->admission().endSession(1, false);
    world.settle();
    EXPECT_TRUE(world.controller->activeChannel());
    EXPECT_FALSE(second.closed());
    // Without a generation the call ends whichever session is current.
    world.controller->admission().endSession(std::nullopt, false);
    world.settle();
    EXPECT_FALSE(world.controller->activeChannel());
    EXPECT_TRUE(world.pump([&] { return second.closed(); }));
}

TEST(HostLanSession, ARetiredChannelStaysOpen60SecondsAndIsStoppedOnceWhenRetiredTwice) {
    World world;
    // A fake transport counts its stops, so the test can tell one stop from two, which a real
    // socket would not show.
    auto transport = std::make_shared<test::FakeTransport>();
    auto channel = MessageChannel::create(transport, *world.scheduler);
    world.controller->admission().retire(channel);
    world.advance(30);
    // Retiring again at 30 s neither adds an entry nor restarts the 60 s: the channel is still
    // open at 59.9 s and stopped by 60.1 s.
    world.controller->admission().retire(channel);
    EXPECT_EQ(world.controller->admission().retiredChannels().count(), 1u);
    world.advance(29.9);
    EXPECT_EQ(transport->stops, 0);
    world.advance(0.2);
    EXPECT_EQ(transport->stops, 1);
    EXPECT_EQ(world.controller->admission().retiredChannels().count(), 0u);
    // Passes 90 s, when a timer started by the second call would be due, so a second stop would be
    // seen.
    world.advance(60);
    EXPECT_EQ(transport->stops, 1);
}

}  // namespace
}  // namespace tavelo
