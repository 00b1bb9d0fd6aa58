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

#include "core/link/PairingCrypto.h"
#include "core/link/RelayHelloSigning.h"
#include "core/link/RelayTransport.h"
#include "core/runtime/ThreadScheduler.h"
#include "support/TestEnvironment.h"
#include "tavelo/CryptoLabels.h"

// Runs RelayTransport over real TLS sockets and checks what each end reports. For each test the
// fixture installs the relay's packages if needed, makes certificates, spawns a relay process and
// creates transports on a shared threaded scheduler. Control and observation take two paths:
// NodeRelay writes JSON commands to the process and collects its JSON events on a reader thread,
// while a Recorder collects one transport's callbacks. Both keep their data under a mutex, and
// tests wait on conditions over it. A recorder and signer must be in place before a transport
// starts, and the scheduler must shut down before the transports are released.
extern char** environ;

namespace tavelo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Upper bound for a single wait. Waits return as soon as their condition holds, so the full time
// is spent only when something has gone wrong.
constexpr auto patience = std::chrono::seconds(20);

// Gives back the raw status of system(), which callers only compare with 0. The command goes
// through a shell, which is why callers quote their paths.
int run(const std::string& command) { return std::system(command.c_str()); }

// Outcome of the install: `dir` is set only when everything succeeded, otherwise `why` holds the
// last failure. `offline` decides between skipping and failing the test.
struct RelayInstall {
    std::optional<fs::path> dir;
    bool offline = false;  // the package registry could not be reached
    std::string why;
};

// Whether npm's log says the registry could not be reached (as opposed to
// any other failure, which is a fault of the test setup).
bool npmWasOffline(const std::string& log) {
    // Both spellings of npm's error prefix are accepted. "npm ERR! code ENOTFOUND" counts as
    // offline, while "npm error code EINTEGRITY" does not and so makes the test fail instead of
    // being skipped.
    static const std::regex network(
        "(npm ERR!|npm error) code (ECONNREFUSED|ECONNRESET|ENOTFOUND|EAI_AGAIN|EAI_FAIL|ETIMEDOUT|ENETUNREACH|"
        "EHOSTUNREACH|ERR_SOCKET_TIMEOUT)");
    return std::regex_search(log, network);
}

// Installs the relay's node dependencies (npm ci from the lock file) into the
// build tree once; concurrent test processes wait on a file lock.
RelayInstall installRelayServer() {
    RelayInstall install;
    const fs::path dir = fs::path(TAVELO_BINARY_DIR) / "relay-server";
    fs::create_directories(dir);
    const int lock = ::open((dir / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0) {
        install.why = "cannot open the install lock";
        return install;
    }
    // Blocks until the process holding the lock is done. The stamp check below then finds that
    // process's install and skips npm.
    flock(lock, LOCK_EX);
    const fs::path src = test::sourceDir() / "tests" / "relay";
    // A missing or unreadable file reads as an empty string. The checks below rely on this: an
    // empty source is an error, and a missing stamp differs from the lock file, so an install
    // follows.
    auto read = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    bool ok = true;
    for (const char* name : {"relay-server.js", "package.json", "package-lock.json"}) {
        // Relays of other test processes may be starting from these files right
        // now: replace a file only when it changed, and then in one rename.
        const std::string content = read(src / name);
        if (content.empty()) {
            ok = false;
            install.why = std::string("cannot read ") + name;
            continue;
        }
        if (read(dir / name) == content) continue;
        // The new file lies in the same folder, so the rename stays within one file system and a
        // starting relay sees either the old content or the new, not a part of it.
        const fs::path temporary = dir / (std::string(name) + ".new");
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the rename.
        std::ofstream(temporary, std::ios::binary | std::ios::trunc) << content;
        std::error_code ec;
        fs::rename(temporary, dir / name, ec);
        // Write errors of the stream above are not looked at there; reading the copy back catches
        // a short or failed write.
        if (ec || read(dir / name) != content) {
            ok = false;
            install.why = std::string("cannot copy ") + name;
        }
    }
    // The stamp holds the lock file's content, so a changed lock file leads to a new install. It
    // sits inside node_modules, which npm ci deletes first, so an install that was cut short
    // leaves no stamp and is repeated.
    const fs::path stamp = dir / "node_modules" / ".installed-lock";
    if (ok && read(stamp) != read(dir / "package-lock.json")) {
        // Bounded: an unreachable registry ends the install within about a minute.
        ok = run("cd '" + dir.string() +
                 "' && npm ci --no-audit --no-fund --prefer-offline --fetch-retries=1 --fetch-timeout=30000"
                 " </dev/null >npm-ci.log 2>&1") == 0;
        if (ok) {
            std::ofstream(stamp) << read(dir / "package-lock.json");
        } else {
            // npm's output went to a file, because system() returns only a status; the log tells
            // an unreachable registry from other failures.
            const std::string log = read(dir / "npm-ci.log");
            install.offline = npmWasOffline(log);
            install.why = "npm ci failed:\n" + log;
        }
    }
    // Held until the stamp is written, so the next process sees a finished install or none.
    flock(lock, LOCK_UN);
    ::close(lock);
    if (ok) install.dir = dir;
    return install;
}

// One relay server process; stdout events are collected, stdin takes commands.
class NodeRelay {
public:
    // Failures are not thrown: port_ stays 0, and startRelay() checks for that.
    NodeRelay(const fs::path& dir, const fs::path& cert, const fs::path& key) {
        int in[2], out[2];
        // Close-on-exec keeps the child from inheriting the parent's pipe ends. With a copy of its
        // own stdin's write end it would not see the end of input on which the destructor relies.
        // The duplicates made below for descriptors 0 and 1 do not carry the flag.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string script = (dir / "relay-server.js").string();
        // The relay gets the prefix from the same constant the production code uses, so both sides
        // agree on the signed text.
        const std::string prefix(CryptoLabels::relayHelloPrefix);
        std::vector<std::string> args = {"node",       script,       "--cert", cert.string(), "--key",
                                         key.string(), "--prefix",   prefix};
        // These pointers lead into the strings of `args`, which must stay unchanged until the
        // spawn. The null entry ends the list.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawnp returns an error number instead of setting errno. After a failure the
        // reader meets the end of the pipe at once, so the wait for "listening" below ends early.
        if (posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        // The parent then closes the child's two pipe ends. If it kept the write end of stdout,
        // readLoop() would not see the end of output when the process exits.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        // Started only once stdout_ is set; by now all members are constructed, including those
        // declared after reader_.
        reader_ = std::thread([this] { readLoop(); });
        const auto listening = waitFor([](const Json& e) { return e["type"] == "listening"; });
        if (listening) port_ = (*listening)["port"].get<uint16_t>();
    }

    ~NodeRelay() {
        if (stdin_ >= 0) ::close(stdin_);  // the server exits at the end of its input
        if (pid_ > 0) {
            const auto deadline = Clock::now() + std::chrono::seconds(5);
            int status = 0;
            // WNOHANG gives 0 while the process still runs; its pid or an error ends the loop.
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (Clock::now() > deadline) {
                    kill(pid_, SIGKILL);
                    // The killed process must still be reaped, or it would remain as a zombie.
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::yield();
            }
        }
        // The exited process has closed its end of stdout, so the blocked read returns and the
        // thread ends. Only then may the descriptor be closed, since the thread reads from it.
        if (reader_.joinable()) reader_.join();
        if (stdout_ >= 0) ::close(stdout_);
    }

    uint16_t port() const { return port_; }

    // Searches all events since the process started, so one that came before the call is found,
    // and an old one can match again. Events are looked at before eof_, so the last lines of an
    // exiting relay still count. Empty after a timeout or at the end of output. `match` runs with
    // lock_ held and must not call back into this object.
    std::optional<Json> waitFor(const std::function<bool(const Json&)>& match) {
        std::unique_lock guard(lock_);
        std::optional<Json> found;
        changed_.wait_until(guard, Clock::now() + patience, [&] {
            for (const auto& e : events_) {
                if (match(e)) {
                    found = e;
                    return true;
                }
            }
            return eof_;
        });
        return found;
    }

    std::vector<Json> events() {
        std::lock_guard guard(lock_);
        return events_;
    }

    // Sends a command and waits for its acknowledgement; true when it succeeded.
    bool command(Json c) {
        // An acknowledgement that carries an error counts as failure here; callers that accept
        // such an error use commandAck().
        const auto ack = commandAck(std::move(c));
        return ack && (*ack)["error"].is_null();
    }

    std::optional<Json> commandAck(Json c) {
        // A fresh number per command (1, 2, 3, ...) keeps waitFor() from matching the
        // acknowledgement of an earlier command, which stays in events_.
        const int id = ++nextId_;
        c["id"] = id;
        const std::string line = c.dump() + "\n";
        if (::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
        return waitFor([id](const Json& e) { return e["type"] == "ack" && e["id"] == id; });
    }

private:
    void readLoop() {
        std::string buffer;
        char chunk[4096];
        while (true) {
            const ssize_t n = ::read(stdout_, chunk, sizeof(chunk));
            // 0 is the end of output and a negative value an error; both end the loop and set
            // eof_.
            if (n <= 0) break;
            buffer.append(chunk, static_cast<size_t>(n));
            size_t end;
            // One read may bring several lines or only part of one. Complete lines are taken out
            // and the rest waits for the next chunk: after "A\nB" event A is stored and B stays in
            // the buffer.
            while ((end = buffer.find('\n')) != std::string::npos) {
                // Parsing without exceptions: a throw would leave the thread function and
                // terminate the test process.
                auto event = Json::parse(buffer.substr(0, end), nullptr, false);
                buffer.erase(0, end + 1);
                std::lock_guard guard(lock_);
                events_.push_back(std::move(event));
                changed_.notify_all();
            }
        }
        // Set under the lock, so a waiter that has just checked eof_ cannot miss the wake-up.
        std::lock_guard guard(lock_);
        eof_ = true;
        changed_.notify_all();
    }

    // -1 means not started or not open; the destructor tests for it because the constructor may
    // return early.
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    uint16_t port_ = 0;
    int nextId_ = 0;
    std::thread reader_;
    // Guards events_ and eof_, which the reader thread and the test thread share.
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Json> events_;
    bool eof_ = false;
};

// The host's identity, signing with the production signer.
class TestIdentity {
public:
    std::string fingerprint() const { return PairingCrypto::fingerprint(key_.publicKey()); }
    RelayTransport::HelloSigner signer() const { return RelayHelloSigning::identitySigner(key_); }

private:
    // One key per object, so fingerprint() and signer() belong together. Signing with another
    // object's key for this fingerprint's room is how the tests provoke a refusal.
    IdentityKey key_ = IdentityKey::generate();
};

// What one transport reported, safe to wait on from the test thread.
class Recorder {
public:
    // Must run before the transport starts, or early states are lost. The callbacks keep a plain
    // pointer to this recorder, so it must outlive their use.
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
        // Does not wake waiters: the tests wait for a terminal state and count rejections
        // afterwards.
        t.setOnHelloRejected([this](const RelayHelloRejection& r) {
            std::lock_guard guard(lock_);
            rejections.push_back(r);
        });
    }

    // `done` runs with lock_ held, so it reads the vectors directly; calling with() inside it
    // would deadlock.
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock guard(lock_);
        return changed_.wait_until(guard, Clock::now() + patience, done);
    }
    bool waitForTerminal() {
        return waitFor([this] { return !states.empty() && states.back().isTerminal(); });
    }
    template <class F>
    auto with(F f) {
        // Runs `f` under the lock and returns its result by value, so the caller keeps a copy that
        // later callbacks cannot change.
        std::lock_guard guard(lock_);
        return f();
    }

    // Written on the transport's threads; while one is running, read these only inside waitFor()
    // or with().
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
        // The certificates go into this test's own temporary folder, so each test has its own CA.
        ASSERT_EQ(run("sh '" + (test::sourceDir() / "tests/relay/make-test-ca.sh").string() + "' '" +
                      certs.path().string() + "'"),
                  0);
    }

    void TearDown() override {
        // No transport work runs once the threads are gone, so nothing reports to a destroyed recorder.
        scheduler->shutdown();
        // Both may still be null, since TearDown also runs after a skipped or failed SetUp.
        host.reset();
        deck.reset();
    }

    void startRelay(const std::string& leaf) {
        relay = std::make_unique<NodeRelay>(dir, certs.path() / (leaf + ".pem"), certs.path() / (leaf + ".key"));
        // An ASSERT leaves only this helper, so tests call it inside ASSERT_NO_FATAL_FAILURE to
        // stop as well.
        ASSERT_NE(relay->port(), 0);
    }

    std::shared_ptr<RelayTransport> transport(RelayTransport::Role role, const std::string& room, Recorder& r,
                                              RelayTransport::HelloSigner signer = nullptr) {
        RelayTransport::Options options;
        // Makes the transport accept certificates issued by the test CA.
        options.extraCAFile = (certs.path() / "ca.pem").string();
        // The host name in the URL is what the certificate is checked against, so a leaf made for
        // another name fails.
        auto url = *RelayURL::parse("wss://localhost:" + std::to_string(relay->port()) + "/relay");
        auto t = RelayTransport::create(*scheduler, url, role, room, std::nullopt, options);
        t->setHelloSigner(std::move(signer));
        r.attach(*t);
        return t;
    }

    // A host and a deck in one room, both ready.
    void joinPair() {
        // The room is named after the host's fingerprint, which ties it to the key that signs the
        // hello. The deck gets no signer.
        host = transport(RelayTransport::Role::host, identity.fingerprint(), hostSeen, identity.signer());
        deck = transport(RelayTransport::Role::deck, identity.fingerprint(), deckSeen);
        host->start();
        // The relay has seen the host's hello before the first deck starts, which gives the fixed
        // order "host", then "deck" that a test below compares.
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
    // Declared before the transports, so the recorders are destroyed after them.
    Recorder hostSeen, deckSeen;
    std::shared_ptr<RelayTransport> host, deck;
};

// Byte i is (i * 31 + seed) modulo 256: with seed 100, byte 5 is 255 and byte 6 is 286 - 256 = 30.
// Messages with different seeds differ from their first byte, so a mix-up shows.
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
        // The remainder is taken before the 1 is added, so no message is empty. Host sizes grow
        // from 1 to 58,824 bytes; deck sizes reach 49,468 at i = 33 and fall back to 967 at i =
        // 34.
        fromHost.push_back(patterned(1 + static_cast<size_t>(i) * 997 % 70'000, static_cast<uint8_t>(i)));
        fromDeck.push_back(patterned(1 + static_cast<size_t>(i) * 1499 % 50'000, static_cast<uint8_t>(i + 100)));
    }
    // Sending by turns keeps both directions busy at once.
    for (size_t i = 0; i < fromHost.size(); ++i) {
        host->sendReliable(fromHost[i]);
        deck->sendReliable(fromDeck[i]);
    }
    ASSERT_TRUE(deckSeen.waitFor([&] { return deckSeen.reliable.size() >= fromHost.size(); }));
    ASSERT_TRUE(hostSeen.waitFor([&] { return hostSeen.reliable.size() >= fromDeck.size(); }));
    // Comparing whole vectors checks count, order and content together.
    EXPECT_TRUE(deckSeen.with([&] { return deckSeen.reliable == fromHost; }));
    EXPECT_TRUE(hostSeen.with([&] { return hostSeen.reliable == fromDeck; }));
    // The last send completes on the connection's thread, possibly after the deck already has the bytes.
    const auto drained = Clock::now() + patience;
    // The recorder gets no callback when the backlog shrinks, so it is polled, with a deadline.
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
    // Setup, ready and cancelled: stopping adds exactly one final state.
    EXPECT_EQ(hostSeen.with([&] { return hostSeen.states.size(); }), 3u);
}

TEST_F(RelayServerTest, ErrorEventsGiveTheirReasons) {
    ASSERT_NO_FATAL_FAILURE(startRelay("localhost"));
    struct Case {
        // Without an injected event the relay judges the hello itself.
        std::optional<Json> injected;
        bool wrongKey;
        std::string reason;
        bool rejected;
    };
    // An error with a code becomes "relay rejected hello: code (message)" and is also reported as
    // a rejection. Without a code only the message is shown, and without either the text is
    // "relay: error".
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
            // The acknowledgement must arrive before the transport starts, or its hello could
            // reach the relay before the refusal is set up.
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
        // rfind with position 0 matches only at the start, so this is a prefix test; text after
        // the closing bracket is allowed.
        EXPECT_EQ(state.reason().rfind("relay closed: TLS handshake failed: the relay's certificate was rejected (" +
                                           c.why + ")",
                                       0),
                  0u)
            << state.reason();
        // Nothing was said to an unverified relay.
        for (const auto& e : relay->events()) {
            EXPECT_NE(e["type"], "hello");
        }
        // Ends this relay before the next round creates its own.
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
    // Emptied so that the later check proves the refused message was not delivered.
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
    // joinPair() expects exactly setup and ready, so the first pair's states must go.
    deckSeen.with([&] { deckSeen.states.clear(); return 0; });
    ASSERT_NO_FATAL_FAILURE(joinPair());
    host->allowFullMessageSize();
    // An empty task run synchronously on the host's queue acts as a barrier: the raised limit is
    // in force before the relay is told to send.
    host->queue()->sync([] {});
    ASSERT_TRUE(relay->command({{"cmd", "binary"}, {"room", room}, {"role", "host"}, {"size", 20'000'000}}));
    // A terminal state also ends the wait, so a refusal shows at once in the size check below
    // instead of after the full timeout.
    ASSERT_TRUE(hostSeen.waitFor([&] { return !hostSeen.reliable.empty() || hostSeen.states.back().isTerminal(); }));
    const auto got = hostSeen.with([&] { return hostSeen.reliable; });
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 20'000'000u);
    // Checks 4,887 samples instead of 20 million bytes. The step is odd, so the expected low byte
    // runs through all 256 values: 0, 253, 250 and so on.
    for (size_t i = 0; i < got[0].size(); i += 4093) {
        ASSERT_EQ(got[0][i], static_cast<uint8_t>(i & 0xff));
    }
}

}  // namespace
}  // namespace tavelo
