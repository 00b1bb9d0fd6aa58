// The LAN presence on real threads and loopback sockets: its listener is
// rebuilt, and finally shut down, while a connection's admission waits for the
// main thread. Run under the sanitizers, a handler that outlived what it reads
// shows as a use after free.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/runtime/ThreadScheduler.h"
#include "host/session/HostLanPresence.h"
#include "platform/DataFolder.h"
#include "support/IoThread.h"
#include "support/LoopbackLanNetwork.h"
#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

using test::IoThread;

// The thread scheduler, telling when the listener has made the queue of a
// connection it accepted: its accept handler runs right after.
class WatchedScheduler final : public Scheduler {
public:
    explicit WatchedScheduler(std::shared_ptr<ThreadScheduler> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<SerialQueue> makeQueue(std::string label) override {
        if (label == HostLanPresence::connectionQueueLabel) {
            std::lock_guard guard(lock_);
            ++connectionQueues_;
            changed_.notify_all();
        }
        return inner_->makeQueue(std::move(label));
    }
    std::shared_ptr<SerialQueue> mainQueue() override { return inner_->mainQueue(); }
    std::shared_ptr<const Clock> clock() const override { return inner_->clock(); }

    size_t connectionQueues() {
        std::lock_guard guard(lock_);
        return connectionQueues_;
    }
    // Whether more than `seen` were made within the tests' patience.
    bool waitForMoreThan(size_t seen) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, test::patienceDuration, [&] { return connectionQueues_ > seen; });
    }

private:
    std::shared_ptr<ThreadScheduler> inner_;
    std::mutex lock_;
    std::condition_variable changed_;
    size_t connectionQueues_ = 0;
};

// Whether the host closed `socket` (it reads the end) within the tests' patience.
bool closedByHost(boost::asio::ip::tcp::socket& socket) {
    timeval patience{static_cast<time_t>(test::patienceDuration.count()), 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    char byte = 0;
    return ::recv(socket.native_handle(), &byte, 1, 0) <= 0;
}

// Each round, on the main thread: a deck connects, the listener's queue takes
// the connection and waits for the main thread to admit it, and meanwhile the
// main thread rebuilds the listener (the last round shuts the presence down),
// clearing the handler that waits. The waiting admission then runs on what it
// owns, finds its listener gone and closes the connection; nothing is admitted
// by a listener that no longer exists.
TEST(HostLanListenerRebuild, AnAdmissionWaitingWhileTheListenerIsRebuiltOrShutDownClosesItsConnection) {
    constexpr int rounds = 40;
    test::TempDir dir;
    IoThread io;
    auto threads = ThreadScheduler::create(4);
    auto scheduler = std::make_shared<WatchedScheduler>(threads);
    const auto main = scheduler->mainQueue();
    platform::FixedDataFolder folder(dir.path());
    auto log = HostDiagnosticLog::create(folder, *scheduler);
    std::atomic<int> admitted{0};
    HostLanPresence::Hooks hooks;
    hooks.started = [] { return true; };
    hooks.deckConnected = [] { return false; };
    hooks.advertisement = [] { return HostAdvertisement{}; };
    hooks.admit = [&](const std::shared_ptr<NWConnectionTransport>& connection) {
        ++admitted;
        connection->stop();
    };
    hooks.setStatus = [](std::string) {};
    hooks.sessionTransport = [] { return std::shared_ptr<NWConnectionTransport>(); };
    hooks.flowBound = [] {};
    hooks.advertisingChanged = [] {};
    std::shared_ptr<HostLanPresence> presence;
    main->sync([&] {
        presence = HostLanPresence::create(scheduler, std::make_shared<test::LoopbackLanNetwork>(io.io),
                                           threads->makeQueue("udp"), "Studio Mac", log, nullptr, hooks);
        presence->startListener();
    });

    int closed = 0;
    for (int round = 0; round < rounds; ++round) {
        boost::asio::ip::tcp::socket deck(io.io);
        bool waited = false;
        main->sync([&] {
            const uint16_t port = presence->listener()->port().value_or(0);
            const size_t seen = scheduler->connectionQueues();
            boost::system::error_code ec;
            deck.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
            ASSERT_FALSE(ec) << ec.message();
            // The listener's queue now turns to the main thread, which is busy here.
            waited = scheduler->waitForMoreThan(seen);
            if (round + 1 < rounds) {
                presence->stopListenerForRebuild();
                presence->startListener();
            } else {
                presence->shutdown();
            }
        });
        ASSERT_TRUE(waited) << "the listener never took the connection";
        closed += closedByHost(deck) ? 1 : 0;
    }
    EXPECT_EQ(closed, rounds);
    EXPECT_EQ(admitted.load(), 0) << "a listener that no longer exists admitted a connection";

    main->sync([&] { presence.reset(); });
    threads->shutdown();
}

}  // namespace
}  // namespace tavelo
