// The LAN transport under real threads: sends from several threads at once,
// lane changes meanwhile, every message arriving whole and in its thread's order.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "core/net/NetworkTransport.h"
#include "base/runtime/ThreadScheduler.h"
#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

struct Collector {
    std::mutex lock;
    std::condition_variable changed;
    Bytes bytes;
    std::vector<TransportState> states;

    void wire(NWConnectionTransport& transport) {
        transport.setOnReliableBytes([this](Bytes b) {
            std::lock_guard guard(lock);
            bytes.insert(bytes.end(), b.begin(), b.end());
            changed.notify_all();
        });
        transport.setOnState([this](const TransportState& s) {
            std::lock_guard guard(lock);
            states.push_back(s);
            changed.notify_all();
        });
    }
    template <class Predicate>
    bool waitFor(Predicate predicate) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), [&] { return predicate(*this); });
    }
};

// Real threads for the LAN: a scheduler of four and one I/O thread.
struct ThreadedLan {
    ThreadedLan() : ioThread([this] { io.run(); }) {}
    ~ThreadedLan() { stop(); }

    // Waits until nothing holds the connections any more, then stops the
    // threads: work still queued at shutdown would keep a connection alive.
    void stopOnceReleased(const std::vector<std::weak_ptr<TcpConnection>>& connections) {
        EXPECT_TRUE(test::eventually(
            [&] { return std::all_of(connections.begin(), connections.end(), [](auto& c) { return c.expired(); }); }));
        stop();
    }

    void stop() {
        if (!ioThread.joinable()) return;
        scheduler->shutdown();
        guard.reset();
        io.stop();
        ioThread.join();
    }

    std::shared_ptr<ThreadScheduler> scheduler = ThreadScheduler::create(4);
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard = boost::asio::make_work_guard(io);
    std::thread ioThread;
    LanPlatform platform{io, nullptr, nullptr};
};

TEST(TcpThreads, ConcurrentSendersKeepMessagesWholeAndInOrder) {
    ThreadedLan lan;
    auto& scheduler = lan.scheduler;
    auto& platform = lan.platform;
    auto server = TCPServer::create(std::nullopt, scheduler->makeQueue("tavelo.server"), platform);
    Collector host;
    std::mutex acceptedLock;
    std::shared_ptr<NWConnectionTransport> accepted;
    server->setOnAccept([&](std::shared_ptr<NWConnectionTransport> t) {
        host.wire(*t);
        std::lock_guard g(acceptedLock);
        accepted = std::move(t);
    });
    server->start();

    auto deck = NWConnectionTransport::connect("127.0.0.1", *server->port(), scheduler->makeQueue("deck"), platform);
    Collector deckSide;
    deckSide.wire(*deck);
    deck->start();
    ASSERT_TRUE(deckSide.waitFor([](Collector& c) { return !c.states.empty() && c.states.back().kind() == TransportState::Kind::ready; }));

    constexpr int threads = 4;
    constexpr int perThread = 300;
    constexpr size_t messageBytes = 1500;
    std::atomic<bool> stopLaneChurn{false};
    std::atomic<int> laneSends{0};
    // The senders start only once the churn is under way, so the two overlap
    // however the threads happen to be scheduled.
    std::atomic<bool> churning{false};
    std::thread churn([&] {
        do {
            deck->attachDatagramLane([&](Bytes) { ++laneSends; }, [] {});
            deck->sendDatagram(Bytes{1});
            (void)deck->supportsDatagrams();
            deck->detachDatagramLane();
            churning = true;
        } while (!stopLaneChurn);
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            while (!churning) std::this_thread::yield();
            for (int i = 0; i < perThread; ++i) {
                Bytes message(messageBytes, static_cast<uint8_t>(i));
                message[0] = static_cast<uint8_t>(t);
                message[1] = static_cast<uint8_t>(i >> 8);
                message[2] = static_cast<uint8_t>(i);
                deck->sendReliable(std::move(message));
                (void)deck->reliableBacklogBytes();
            }
        });
    }
    for (auto& s : senders) s.join();
    stopLaneChurn = true;
    churn.join();

    const size_t total = threads * perThread * messageBytes;
    ASSERT_TRUE(host.waitFor([&](Collector& c) { return c.bytes.size() >= total; }));
    Bytes received;
    {
        std::lock_guard g(host.lock);
        received = host.bytes;
    }
    ASSERT_EQ(received.size(), total);
    std::vector<int> next(threads, 0);
    for (size_t offset = 0; offset < total; offset += messageBytes) {
        const int t = received[offset];
        ASSERT_LT(t, threads);
        const int i = received[offset + 1] << 8 | received[offset + 2];
        ASSERT_EQ(i, next[t]) << "thread " << t;
        ++next[t];
        for (size_t k = 3; k < messageBytes; ++k) ASSERT_EQ(received[offset + k], static_cast<uint8_t>(i));
    }
    test::eventually([&] { return deck->reliableBacklogBytes() == 0; });
    EXPECT_EQ(deck->reliableBacklogBytes(), 0);
    EXPECT_GT(laneSends.load(), 0);

    deck->stop();
    {
        std::lock_guard a(acceptedLock);
        if (accepted) accepted->stop();
    }
    server->stop();
    // Both ends must have reported their end before the threads go: work still
    // queued at shutdown would keep its connection (and the queue) alive.
    ASSERT_TRUE(deckSide.waitFor([](Collector& c) { return c.states.back().isTerminal(); }));
    ASSERT_TRUE(host.waitFor([](Collector& c) { return !c.states.empty() && c.states.back().isTerminal(); }));
    std::vector<std::weak_ptr<TcpConnection>> connections{deck->connection()};
    {
        std::lock_guard a(acceptedLock);
        if (accepted) connections.push_back(accepted->connection());
        accepted.reset();
    }
    deck.reset();
    server.reset();
    lan.stopOnceReleased(connections);
}

// The listener's accept handler may block its queue (the host waits there for
// its main thread). A connection accepted earlier must still report its end
// meanwhile: the host learns that its deck left only through that report.
TEST(TcpThreads, AConnectionReportsItsEndWhileTheListenerWaitsInAnAccept) {
    ThreadedLan lan;
    auto& scheduler = lan.scheduler;
    auto& platform = lan.platform;
    auto server = TCPServer::create(std::nullopt, scheduler->makeQueue("tavelo.server"), platform);
    server->setConnectionQueues([&] { return scheduler->makeQueue("tavelo.connection"); });
    Collector hostSides[2];
    std::shared_ptr<NWConnectionTransport> accepted[2];
    std::atomic<int> acceptCount{0};
    std::atomic<bool> acceptReturned{false};
    std::atomic<bool> endSeenInAccept{false};
    std::shared_ptr<NWConnectionTransport> firstDeck;
    auto ended = [](Collector& c) { return !c.states.empty() && c.states.back().isTerminal(); };
    server->setOnAccept([&](std::shared_ptr<NWConnectionTransport> t) {
        const int index = acceptCount.load();
        if (index > 1) {
            t->stop();
            return;
        }
        hostSides[index].wire(*t);
        accepted[index] = t;
        acceptCount = index + 1;
        if (index == 0) return;
        // The second accept holds the listener's queue while the first deck
        // leaves, as an accept waiting for a busy main thread does.
        firstDeck->stop();
        endSeenInAccept = hostSides[0].waitFor(ended);
        acceptReturned = true;
    });
    server->start();

    firstDeck = NWConnectionTransport::connect("127.0.0.1", *server->port(), scheduler->makeQueue("deck 1"), platform);
    Collector firstDeckSide;
    firstDeckSide.wire(*firstDeck);
    firstDeck->start();
    auto ready = [](Collector& c) { return !c.states.empty() && c.states.back().kind() == TransportState::Kind::ready; };
    ASSERT_TRUE(hostSides[0].waitFor(ready));
    ASSERT_TRUE(firstDeckSide.waitFor(ready));

    auto secondDeck =
        NWConnectionTransport::connect("127.0.0.1", *server->port(), scheduler->makeQueue("deck 2"), platform);
    Collector secondDeckSide;
    secondDeckSide.wire(*secondDeck);
    secondDeck->start();
    ASSERT_TRUE(test::eventually([&] { return acceptReturned.load(); }));
    EXPECT_TRUE(endSeenInAccept.load()) << "the first connection's end waited behind the accept";

    server->stop();
    secondDeck->stop();
    accepted[1]->stop();
    // Every end reported before the threads go: work still queued at shutdown
    // would keep its connection alive.
    EXPECT_TRUE(hostSides[0].waitFor(ended));
    EXPECT_TRUE(hostSides[1].waitFor(ended));
    EXPECT_TRUE(firstDeckSide.waitFor(ended));
    EXPECT_TRUE(secondDeckSide.waitFor(ended));
    // Nothing may still hold a connection when the threads go.
    std::vector<std::weak_ptr<TcpConnection>> connections{firstDeck->connection(), secondDeck->connection(),
                                                          accepted[0]->connection(), accepted[1]->connection()};
    firstDeck.reset();
    secondDeck.reset();
    accepted[0].reset();
    accepted[1].reset();
    server.reset();
    lan.stopOnceReleased(connections);
}

}  // namespace
}  // namespace tavelo
