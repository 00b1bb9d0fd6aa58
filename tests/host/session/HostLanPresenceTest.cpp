// The LAN presence on its own: a LAN network that cannot make a listener, so
// every start fails and the restart backoff shows.
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/runtime/VirtualScheduler.h"
#include "host/session/DiagnosticLines.h"
#include "host/session/HostLanPresence.h"
#include "platform/DataFolder.h"
#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

// Makes the presence fail on demand so its retry timer can be measured on virtual time alone. The
// fake network notes each port it is asked for and then throws, which turns the length of that
// list into a count of creation attempts. The test advances the clock until the list grows,
// records the gap, and finally checks that a rebuild clears the backoff and that a host reported
// as not started schedules nothing.
class RefusingLanNetwork final : public HostLanNetwork {
public:
    std::shared_ptr<TCPServer> makeListener(std::optional<uint16_t> port, std::shared_ptr<SerialQueue>) override {
        // Noted before the throw, so a refused attempt still counts.
        ports.push_back(port);
        throw std::runtime_error("address in use");
    }
    std::shared_ptr<UDPHostLane> makeDatagramLane(Bytes, std::shared_ptr<SerialQueue>) override {
        throw std::runtime_error("no sockets");
    }
    std::vector<std::optional<uint16_t>> ports;
};

TEST(HostLanPresenceAlone, AFailingListenerRestartsAfter2_4_8_12_12SecondsUntilStopped) {
    test::TempDir dir;
    auto scheduler = VirtualScheduler::create();
    platform::FixedDataFolder folder(dir.path());
    auto log = HostDiagnosticLog::create(folder, *scheduler);
    auto network = std::make_shared<RefusingLanNetwork>();
    bool started = true;
    std::vector<std::string> statuses;
    int admitted = 0;
    HostLanPresence::Hooks hooks;
    // Captured by reference: setting the local to false further down changes what the presence is
    // told on its next question.
    hooks.started = [&] { return started; };
    hooks.deckConnected = [] { return false; };
    hooks.advertisement = [] { return HostAdvertisement{}; };
    hooks.admit = [&](const std::shared_ptr<NWConnectionTransport>&) { ++admitted; };
    hooks.setStatus = [&](std::string text) { statuses.push_back(std::move(text)); };
    hooks.sessionTransport = [] { return std::shared_ptr<NWConnectionTransport>(); };
    hooks.flowBound = [] {};
    auto part = HostLanPresence::create(scheduler, network, scheduler->makeQueue("udp"), "Studio Mac", log, nullptr,
                                        std::move(hooks));

    part->startDatagramLane();
    EXPECT_FALSE(part->udpLane());
    part->startListener();
    // One start makes two tries, the fixed LAN port first and then no port at all, so the list
    // grows by two per failed start.
    EXPECT_EQ(network->ports, (std::vector<std::optional<uint16_t>>{TCPServer::lanPort, std::nullopt}));
    std::vector<double> delays;
    double last = scheduler->uptime();
    for (int attempt = 1; attempt <= 5; ++attempt) {
        EXPECT_EQ(part->listenerRestartAttempts(), attempt);
        ASSERT_TRUE(part->listenerRestartPending());
        // Half-second steps land exactly on every expected delay, so the doubles can be compared
        // for equality.
        const size_t tries = network->ports.size();
        while (network->ports.size() == tries) scheduler->advance(0.5);
        delays.push_back(scheduler->uptime() - last);
        last = scheduler->uptime();
    }
    // The delay doubles from 2 and stops at 12, where plain doubling would give 16.
    EXPECT_EQ(delays, (std::vector<double>{2, 4, 8, 12, 12}));
    EXPECT_EQ(statuses.front(), "Listener interrupted (address in use); restarting in 2s\u2026");
    EXPECT_FALSE(part->listener());

    // A rebuild stops the backoff and starts it afresh; a stopped host restarts nothing.
    part->stopListenerForRebuild();
    EXPECT_EQ(part->listenerRestartAttempts(), 0);
    EXPECT_FALSE(part->listenerRestartPending());
    started = false;
    part->startListener();
    EXPECT_FALSE(part->listenerRestartPending());
    EXPECT_EQ(admitted, 0);
    scheduler->runUntilIdle();  // the log lines still queued
}

}  // namespace
}  // namespace tavelo
