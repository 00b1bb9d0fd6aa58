// The relay transport against a relay service on loopback built on another
// WebSocket implementation (node and its `ws` package, tests/relay/), with
// certificates made by a test CA at test time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/secure/PairingCrypto.h"
#include "core/relay/RelayHelloSigning.h"
#include "core/relay/RelayTransport.h"
#include "base/runtime/ThreadScheduler.h"
#include "support/NodeRelay.h"
#include "support/TestEnvironment.h"
#include "tavelo/CryptoLabels.h"

namespace tavelo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using test::installRelayServer;
using test::NodeRelay;

constexpr auto patience = test::patienceDuration;

int run(const std::string& command) { return std::system(command.c_str()); }

// The host's identity, signing with the production signer.
class TestIdentity {
public:
    std::string fingerprint() const { return PairingCrypto::fingerprint(key_.publicKey()); }
    RelayTransport::HelloSigner signer() const { return RelayHelloSigning::identitySigner(key_); }

private:
    IdentityKey key_ = IdentityKey::generate();
};

// What one transport reported, safe to wait on from the test thread.
class Recorder {
public:
    void attach(RelayTransport& t) {
        t.setOnState([this](const TransportState& s) {
            std::lock_guard guard(lock_);
            states.push_back(s);
            changed_.notify_all();
        });
        t.setOnReliableBytes([this](Bytes b) {
            std::lock_guard guard(lock_);
            reliable.push_back(std::move(b));
            changed_.notify_all();
        });
        t.setOnHelloRejected([this](const RelayHelloRejection& r) {
            std::lock_guard guard(lock_);
            rejections.push_back(r);
        });
    }

    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock guard(lock_);
        return changed_.wait_until(guard, Clock::now() + patience, done);
    }
    bool waitForTerminal() {
        return waitFor([this] { return !states.empty() && states.back().isTerminal(); });
    }
    template <class F>
    auto with(F f) {
        std::lock_guard guard(lock_);
        return f();
    }

    std::vector<TransportState> states;
    std::vector<Bytes> reliable;
    std::vector<RelayHelloRejection> rejections;

private:
    std::mutex lock_;
    std::condition_variable changed_;
};

class RelayServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto install = installRelayServer();
        if (!install.dir) {
            // Only a machine without access to the package registry goes without these tests.
            if (install.offline) GTEST_SKIP() << "the package registry is out of reach: " << install.why;
            FAIL() << "the test relay cannot be installed: " << install.why;
        }
        dir = *install.dir;
        ASSERT_EQ(run("sh '" + (test::sourceDir() / "tests/relay/make-test-ca.sh").string() + "' '" +
                      certs.path().string() + "'"),
                  0);
    }

    void TearDown() override {
        // No transport work runs once the threads are gone, so nothing reports to a destroyed recorder.
        scheduler->shutdown();
        host.reset();
        deck.reset();
    }

    void startRelay(const std::string& leaf) {
        relay = std::make_unique<NodeRelay>(dir, certs.path() / (leaf + ".pem"), certs.path() / (leaf + ".key"));
        ASSERT_NE(relay->port(), 0);
    }

    std::shared_ptr<RelayTransport> transport(RelayTransport::Role role, const std::string& room, Recorder& r,
                                              RelayTransport::HelloSigner signer = nullptr) {
        RelayTransport::Options options;
        options.extraCAFile = (certs.path() / "ca.pem").string();
        auto url = *RelayURL::parse("wss://localhost:" + std::to_string(relay->port()) + "/relay");
        auto t = RelayTransport::create(*scheduler, url, role, room, std::nullopt, options);
        t->setHelloSigner(std::move(signer));
        r.attach(*t);
        return t;
    }

    // A host and a deck in one room, both ready.
    void joinPair() {
        host = transport(RelayTransport::Role::host, identity.fingerprint(), hostSeen, identity.signer());
        deck = transport(RelayTransport::Role::deck, identity.fingerprint(), deckSeen);
        host->start();
        ASSERT_TRUE(relay->waitFor([](const Json& e) { return e["type"] == "hello"; }));
        deck->start();
        for (auto* r : {&hostSeen, &deckSeen}) {
            ASSERT_TRUE(r->waitFor([r] { return r->states.size() >= 2; }));
            EXPECT_EQ(r->with([r] { return r->states; }),
                      (std::vector{TransportState::setup(), TransportState::ready()}));
        }
    }

    std::shared_ptr<ThreadScheduler> scheduler = ThreadScheduler::create(2);
    test::TempDir certs;
    fs::path dir;
    std::unique_ptr<NodeRelay> relay;
    TestIdentity identity;
    Recorder hostSeen, deckSeen;
    std::shared_ptr<RelayTransport> host, deck;
};

Bytes patterned(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
    return b;
}

TEST_F(RelayServerTest, HostAndDeckJoinOneRoomAndCarryMessagesInOrderBothWays) {
    ASSERT_NO_FATAL_FAILURE(startRelay("localhost"));
    ASSERT_NO_FATAL_FAILURE(joinPair());
    // The relay judged the host's signed hello with its own Ed25519 and let the unsigned deck in.
    // Its log line for the deck's hello may trail the deck's "connected".
    ASSERT_TRUE(relay->waitFor([](const Json& e) { return e["type"] == "hello" && e["hello"]["role"] == "deck"; }));
    std::vector<std::string> verdicts;
    for (const auto& e : relay->events()) {
        if (e["type"] == "hello") {
            verdicts.push_back(e["hello"]["role"].get<std::string>() + ":" + e["verdict"].get<std::string>());
        }
    }
    EXPECT_EQ(verdicts, (std::vector<std::string>{"host:signed", "deck:unsigned"}));

    std::vector<Bytes> fromHost, fromDeck;
    for (int i = 0; i < 60; ++i) {
        fromHost.push_back(patterned(1 + static_cast<size_t>(i) * 997 % 70'000, static_cast<uint8_t>(i)));
        fromDeck.push_back(patterned(1 + static_cast<size_t>(i) * 1499 % 50'000, static_cast<uint8_t>(i + 100)));
    }
    for (size_t i = 0; i < fromHost.size(); ++i) {
        host->sendReliable(fromHost[i]);
        deck->sendReliable(fromDeck[i]);
    }
    ASSERT_TRUE(deckSeen.waitFor([&] { return deckSeen.reliable.size() >= fromHost.size(); }));
    ASSERT_TRUE(hostSeen.waitFor([&] { return hostSeen.reliable.size() >= fromDeck.size(); }));
    EXPECT_TRUE(deckSeen.with([&] { return deckSeen.reliable == fromHost; }));
    EXPECT_TRUE(hostSeen.with([&] { return hostSeen.reliable == fromDeck; }));
    // The last send completes on the connection's thread, possibly after the deck already has the bytes.
    const auto drained = Clock::now() + patience;
    while (host->reliableBacklogBytes() != 0 && Clock::now() < drained) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(host->reliableBacklogBytes(), 0);

    // The host goes away with 1001; the deck hears "peer-gone".
    host->stop();
    ASSERT_TRUE(hostSeen.waitForTerminal());
    ASSERT_TRUE(deckSeen.waitForTerminal());
    EXPECT_EQ(hostSeen.with([&] { return hostSeen.states.back(); }), TransportState::cancelled());
    EXPECT_EQ(deckSeen.with([&] { return deckSeen.states.back(); }), TransportState::failed("peer disconnected"));
    const auto closed = relay->waitFor([](const Json& e) { return e["type"] == "closed" && e["role"] == "host"; });
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["code"], 1001);
    EXPECT_EQ(hostSeen.with([&] { return hostSeen.states.size(); }), 3u);
}

// The relay's WebSocket reads ahead of a receiver that does not give its
// messages back only to its bound, however much the relay sends: then it reads
// nothing more until the receiver gives some back, and the relay's sends wait
// in the network's buffers. Nothing is lost.
TEST_F(RelayServerTest, TheWebSocketReadsAheadOfItsReceiverOnlyToItsBound) {
    ASSERT_NO_FATAL_FAILURE(startRelay("localhost"));
    constexpr size_t messageBytes = 16 * 1024;
    constexpr size_t count = 512;  // 8 MiB: eight times the bound
    const int64_t cost = RelayWebSocket::readAheadCost(messageBytes);

    std::mutex lock;
    std::condition_variable changed;
    size_t received = 0;
    std::vector<size_t> kept;  // handed on, not given back yet
    int64_t unconsumed = 0;
    int64_t mostUnconsumed = 0;
    RelayWebSocketHandlers handlers;
    handlers.onMessage = [&](Bytes message, bool binary) {
        std::lock_guard guard(lock);
        if (!binary) return;
        ++received;
        kept.push_back(message.size());
        unconsumed += RelayWebSocket::readAheadCost(message.size());
        mostUnconsumed = std::max(mostUnconsumed, unconsumed);
        changed.notify_all();
    };
    handlers.onReceiveError = [](const RelayWebSocketError&) {};
    RelayWebSocketOptions options{*RelayURL::parse("wss://localhost:" + std::to_string(relay->port()) + "/relay"),
                                  (certs.path() / "ca.pem").string(), RelayTransport::maximumMessageSize};
    auto socket = makeBeastRelayWebSocket(options, std::move(handlers));
    socket->open();
    const std::string hello = Json{{"role", "host"}, {"room", "read-ahead"}}.dump();
    socket->send(Bytes(hello.begin(), hello.end()), false, nullptr);
    ASSERT_TRUE(relay->waitFor([](const Json& e) { return e["type"] == "joined" && e["role"] == "host"; }));
    ASSERT_TRUE(relay->command({{"cmd", "flood"}, {"room", "read-ahead"}, {"role", "host"}, {"count", count},
                                {"size", messageBytes}}));

    // Nothing is given back at first: a second is far more than a socket that
    // does not stop at its bound needs to read the whole flood. The socket
    // stops at once whatever the wait.
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_until(guard, Clock::now() + patience,
                                       [&] { return unconsumed >= RelayWebSocket::readAheadBytes; }));
        changed.wait_for(guard, std::chrono::seconds(1), [&] { return received == count; });
    }
    // Then the receiver gives back one message at a time: the socket reads
    // one more each time, and never more, until all has come.
    int rounds = 0;
    for (bool all = false; !all;) {
        std::vector<size_t> giveBack;
        {
            std::unique_lock guard(lock);
            ASSERT_TRUE(changed.wait_until(guard, Clock::now() + patience, [&] {
                return unconsumed >= RelayWebSocket::readAheadBytes || received == count;
            })) << received << " messages after " << rounds << " rounds";
            all = received == count;
            const size_t taken = all ? kept.size() : 1;
            giveBack.assign(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(taken));
            kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(taken));
            for (const size_t size : giveBack) unconsumed -= RelayWebSocket::readAheadCost(size);
        }
        ++rounds;
        for (const size_t size : giveBack) socket->consumed(size);
    }
    EXPECT_EQ(received, count);
    EXPECT_LE(mostUnconsumed, RelayWebSocket::readAheadBytes + cost);
    EXPECT_GE(rounds, static_cast<int>(count - RelayWebSocket::readAheadBytes / cost));
    socket->close(1000);
}

TEST_F(RelayServerTest, ErrorEventsGiveTheirReasons) {
    ASSERT_NO_FATAL_FAILURE(startRelay("localhost"));
    struct Case {
        std::optional<Json> injected;
        bool wrongKey;
        std::string reason;
        bool rejected;
    };
    const std::vector<Case> cases = {
        // The relay's own verdict on a hello signed by a key that does not own the room.
        {std::nullopt, true, "relay rejected hello: roomMismatch (hello refused)", true},
        {Json{{"event", "error"}, {"code", "badSignature"}, {"message", "nope"}}, false,
         "relay rejected hello: badSignature (nope)", true},
        {Json{{"event", "error"}, {"message", "room is full"}}, false, "relay: room is full", false},
        {Json{{"event", "error"}}, false, "relay: error", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        if (c.injected) {
            ASSERT_TRUE(relay->command({{"cmd", "reject-next"}, {"event", *c.injected}}));
        }
        Recorder seen;
        TestIdentity other;
        auto t = transport(RelayTransport::Role::host, identity.fingerprint(), seen,
                           c.wrongKey ? other.signer() : identity.signer());
        t->start();
        ASSERT_TRUE(seen.waitForTerminal());
        EXPECT_EQ(seen.with([&] { return seen.states.back(); }), TransportState::failed(c.reason));
        EXPECT_EQ(seen.with([&] { return seen.rejections.size(); }), c.rejected ? 1u : 0u);
    }
}

TEST_F(RelayServerTest, CertificateForAnotherNameOrFromAnUnknownCAFailsTheConnection) {
    struct Case {
        std::string leaf;
        std::string why;
    };
    for (const auto& c : {Case{"wronghost", "hostname mismatch"},
                          Case{"stranger-localhost", "unable to get local issuer certificate"}}) {
        SCOPED_TRACE(c.leaf);
        ASSERT_NO_FATAL_FAILURE(startRelay(c.leaf));
        Recorder seen;
        auto t = transport(RelayTransport::Role::host, identity.fingerprint(), seen, identity.signer());
        t->start();
        ASSERT_TRUE(seen.waitForTerminal());
        const auto state = seen.with([&] { return seen.states.back(); });
        ASSERT_TRUE(state.isFailed());
        EXPECT_EQ(state.reason().rfind("relay closed: TLS handshake failed: the relay's certificate was rejected (" +
                                           c.why + ")",
                                       0),
                  0u)
            << state.reason();
        // Nothing was said to an unverified relay.
        for (const auto& e : relay->events()) {
            EXPECT_NE(e["type"], "hello");
        }
        relay.reset();
    }
}

TEST_F(RelayServerTest, OversizedMessageBeforeTheCipherIsRefusedAndALargeOneAfterPasses) {
    ASSERT_NO_FATAL_FAILURE(startRelay("localhost"));
    ASSERT_NO_FATAL_FAILURE(joinPair());
    const std::string room = identity.fingerprint();
    // A pre-key frame of the largest size with its length field passes...
    ASSERT_TRUE(relay->command({{"cmd", "binary"}, {"room", room}, {"role", "host"}, {"size", 4'194'312}}));
    ASSERT_TRUE(hostSeen.waitFor([&] { return !hostSeen.reliable.empty(); }));
    EXPECT_EQ(hostSeen.with([&] { return hostSeen.reliable.at(0).size(); }), 4'194'312u);
    hostSeen.with([&] { hostSeen.reliable.clear(); return 0; });
    // ...one byte more is refused.
    // The relay's send may end in an error: the host drops the connection at the frame header.
    ASSERT_TRUE(relay->commandAck({{"cmd", "binary"}, {"room", room}, {"role", "host"}, {"size", 4'194'313}}));
    ASSERT_TRUE(hostSeen.waitForTerminal());
    const auto state = hostSeen.with([&] { return hostSeen.states.back(); });
    ASSERT_TRUE(state.isFailed());
    // Refused at the frame header: the connection is failed with 1009 before the payload is read.
    EXPECT_EQ(state.reason().rfind("relay closed: ", 0), 0u) << state.reason();
    EXPECT_NE(state.reason().find("over the limit of 4194312 bytes"), std::string::npos) << state.reason();
    EXPECT_TRUE(hostSeen.with([&] { return hostSeen.reliable.empty(); }));
    ASSERT_TRUE(relay->waitFor([](const Json& e) { return e["type"] == "closed" && e["role"] == "host"; }));
    deck->stop();
    ASSERT_TRUE(deckSeen.waitForTerminal());
    // The room is empty before the next pair joins it.
    ASSERT_TRUE(relay->waitFor([](const Json& e) { return e["type"] == "closed" && e["role"] == "deck"; }));

    // Once the owner raises the limit, large messages pass.
    hostSeen.with([&] { hostSeen.states.clear(); return 0; });
    deckSeen.with([&] { deckSeen.states.clear(); return 0; });
    ASSERT_NO_FATAL_FAILURE(joinPair());
    host->allowFullMessageSize();
    host->queue()->sync([] {});
    ASSERT_TRUE(relay->command({{"cmd", "binary"}, {"room", room}, {"role", "host"}, {"size", 20'000'000}}));
    ASSERT_TRUE(hostSeen.waitFor([&] { return !hostSeen.reliable.empty() || hostSeen.states.back().isTerminal(); }));
    const auto got = hostSeen.with([&] { return hostSeen.reliable; });
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 20'000'000u);
    for (size_t i = 0; i < got[0].size(); i += 4093) {
        ASSERT_EQ(got[0][i], static_cast<uint8_t>(i & 0xff));
    }
}

}  // namespace
}  // namespace tavelo
