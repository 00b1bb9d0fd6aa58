// Transport recovery with a paired deck over real loopback TCP while the
// controller's timers and clocks are virtual: a session that spoke within 6 s
// (by the wall clock) is kept, an older one is ended and everything rebuilt.
#include <gtest/gtest.h>

#include <fstream>

#include "LanDeck.h"
#include "core/link/LanTestSupport.h"
#include "core/runtime/VirtualScheduler.h"
#include "host/session/HostController.h"
#include "platform/sim/SimBonjourAdvertiser.h"
#include "platform/sim/SimNetworkPathMonitor.h"
#include "platform/sim/SimPermissions.h"
#include "platform/sim/SimSettings.h"
#include "platform/sim/SimSystemInfo.h"
#include "platform/sim/SimWorkspaceEvents.h"
#include "support/RecordingHostServices.h"
#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

using platform::InterfaceKind;

constexpr const char* waitingStatus = "Advertising as \u201CSimulated Mac\u201D \u2014 waiting for an iPad";

// Real sockets on system-chosen ports (other tests may hold 52525).
class LoopbackLanNetwork final : public HostLanNetwork {
public:
    LoopbackLanNetwork(boost::asio::io_context& io, std::shared_ptr<platform::BonjourAdvertiser> advertiser)
        : platform_{io, nullptr, std::move(advertiser)} {}
    std::shared_ptr<TCPServer> makeListener(std::optional<uint16_t>, std::shared_ptr<SerialQueue> queue) override {
        return TCPServer::create(std::nullopt, std::move(queue), platform_);
    }
    std::shared_ptr<UDPHostLane> makeDatagramLane(Bytes token, std::shared_ptr<SerialQueue> queue) override {
        return UDPHostLane::create(std::move(token), std::move(queue), platform_.io);
    }

private:
    LanPlatform platform_;
};

struct World {
    test::TempDir dir;
    boost::asio::io_context io;
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<test::CallLog> calls = std::make_shared<test::CallLog>();
    std::shared_ptr<platform::SimNetworkPathMonitor> paths = std::make_shared<platform::SimNetworkPathMonitor>();
    std::shared_ptr<platform::SimWorkspaceEvents> workspace = platform::SimWorkspaceEvents::create();
    std::shared_ptr<platform::FixedDataFolder> dataFolder = std::make_shared<platform::FixedDataFolder>(dir.path());
    std::shared_ptr<HostDiagnosticLog> log = HostDiagnosticLog::create(*dataFolder, *scheduler);
    std::shared_ptr<HostController> controller;
    std::vector<std::string> statuses;  // every stored status text, in order
    ChangeSignal::Subscription statusWatch;

    World() {
        HostEnvironment env;
        env.scheduler = scheduler;
        env.random = std::make_shared<SeededRandomSource>(11);
        env.dataFolder = dataFolder;
        env.settings = std::make_shared<platform::SimSettings>();
        env.systemInfo = std::make_shared<platform::SimSystemInfo>();
        env.permissions = std::make_shared<platform::SimPermissions>();
        env.workspace = workspace;
        env.diagnosticLog = log;
        env.services = std::make_shared<test::RecordingHostServiceFactory>(calls);
        env.lanNetwork = std::make_shared<LoopbackLanNetwork>(io, std::make_shared<platform::SimBonjourAdvertiser>());
        env.networkPaths = paths;
        controller = HostController::create(env);
        // The signal fires before each store: what it sees is the text being replaced.
        statusWatch = controller->objectWillChange().connect([this] { noteStatus(); });
    }
    ~World() {
        statusWatch.reset();
        controller.reset();
        settle();
    }
    void noteStatus() {
        const std::string text = controller->snapshot()->statusText;
        if (statuses.empty() || statuses.back() != text) statuses.push_back(text);
    }
    std::vector<std::string> statusHistory() {
        noteStatus();
        return statuses;
    }

    bool pump(const std::function<bool()>& done) { return test::lan::pumpUntil(io, *scheduler, done); }
    void settle() { test::lan::settle(io, *scheduler); }
    uint16_t port() const { return controller->listener()->port().value_or(0); }
    std::string status() const { return controller->snapshot()->statusText; }

    // Starts the host and pairs one deck; the deck's last frame is "now".
    std::unique_ptr<test::LanDeck> startWithPairedDeck() {
        controller->start();
        EXPECT_TRUE(pump([&] { return controller->udpPort() != 0 && status() == waitingStatus; }));
        auto deck = std::make_unique<test::LanDeck>("127.0.0.1", port(), scheduler->makeQueue("deck"), *scheduler, io);
        EXPECT_TRUE(pump([&] { return deck->ready() && controller->activeChannel(); }));
        deck->hello("Studio iPad");
        EXPECT_TRUE(pump([&] { return deck->helloAck().has_value() && controller->pairingInProgress(); }));
        deck->pair(controller->snapshot()->pin);
        EXPECT_TRUE(pump([&] { return deck->paired() && controller->snapshot()->connectedDevice.has_value(); }));
        return deck;
    }

    std::vector<std::string> logLines(const std::string& category) {
        settle();
        std::ifstream in(dir.path() / "TaveloHost" / "host.log");
        std::vector<std::string> out;
        const std::string tag = "[" + category + "] ";
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find(tag);
            if (at != std::string::npos) out.push_back(line.substr(at + tag.size()));
        }
        return out;
    }
};

TEST(HostLanRecovery, ADeckHeardFrom5SecondsAgoByTheWallClockIsKeptAndOnlyListenerAndRelayAreRebuilt) {
    World world;
    auto deck = world.startWithPairedDeck();
    const auto channel = world.controller->activeChannel();
    const auto lane = world.controller->udpLane();
    const uint64_t listenerGeneration = world.controller->listenerGeneration();
    const uint64_t sessionGeneration = world.controller->sessionGeneration();

    world.paths->setPath({true, {InterfaceKind::wired}});
    world.scheduler->advanceWallClock(4.45);  // asleep or not, the wall clock counts
    world.scheduler->advance(0.55);
    world.settle();

    EXPECT_EQ(world.logLines("recovery"),
              std::vector<std::string>{"listener/relay rebuild reason=network path restored or changed; live session "
                                       "preserved"});
    EXPECT_EQ(world.controller->activeChannel(), channel);
    EXPECT_EQ(world.controller->sessionGeneration(), sessionGeneration);
    EXPECT_EQ(world.controller->snapshot()->connectedDevice, "Studio iPad");
    EXPECT_EQ(world.controller->udpLane(), lane);
    EXPECT_TRUE(world.controller->udpLaneRebuildPending());
    EXPECT_GT(world.controller->listenerGeneration(), listenerGeneration);
    EXPECT_FALSE(deck->closed());
    for (const auto& text : world.statusHistory()) EXPECT_EQ(text.find("Recovering"), std::string::npos) << text;
    // The new listener's start shows its waiting line, also with the deck connected.
    EXPECT_EQ(world.status(), waitingStatus);

    // The rebuild of the datagram lane waits for the session's end.
    deck->stop();
    ASSERT_TRUE(world.pump([&] { return !world.controller->activeChannel(); }));
    world.settle();
    EXPECT_EQ(world.logLines("recovery").back(), "deferred UDP lane rebuild");
    EXPECT_FALSE(world.controller->udpLaneRebuildPending());
    EXPECT_NE(world.controller->udpLane(), lane);
}

TEST(HostLanRecovery, ADeckSilentFor7SecondsOrAcrossASleepIsEndedAndEverythingRebuilt) {
    struct Case {
        std::string name;
        bool sleep;  // else a path change 7 s (wall clock) after the last frame
        std::string reason;
        std::string recovering;
    };
    const std::vector<Case> cases = {
        {"path change", false, "network path restored or changed",
         "Recovering remote access after network path restored or changed\u2026"},
        {"sleep and wake", true, "system wake", "Recovering remote access after system wake\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        auto deck = world.startWithPairedDeck();
        const auto lane = world.controller->udpLane();
        const uint64_t sessionGeneration = world.controller->sessionGeneration();
        world.statuses.clear();

        if (c.sleep) {
            world.workspace->post(platform::WorkspaceEvent::willSleep);
            world.scheduler->runUntilIdle();
            world.scheduler->advanceWallClock(3600);
            world.workspace->post(platform::WorkspaceEvent::didWake);
            world.scheduler->advance(0.9);
        } else {
            world.paths->setPath({true, {InterfaceKind::wired}});
            world.scheduler->advanceWallClock(6.45);
            world.scheduler->advance(0.55);
        }
        world.settle();

        EXPECT_EQ(world.logLines("recovery"),
                  (std::vector<std::string>{"transport rebuild started reason=" + c.reason + " activeSession=true",
                                            "transport rebuild completed"}));
        EXPECT_FALSE(world.controller->activeChannel());
        EXPECT_FALSE(world.controller->snapshot()->connectedDevice);
        EXPECT_EQ(world.controller->sessionGeneration(), sessionGeneration + 1);
        EXPECT_FALSE(world.controller->udpLaneRebuildPending());
        EXPECT_NE(world.controller->udpLane(), lane);
        EXPECT_TRUE(world.pump([&] { return deck->closed(); }));
        const auto history = world.statusHistory();
        ASSERT_GE(history.size(), 2u);
        EXPECT_EQ(history[history.size() - 2], c.recovering);
        EXPECT_EQ(history.back(), waitingStatus);

        // The rebuilt listener admits the next deck, which learns the new datagram port.
        ASSERT_TRUE(world.pump([&] { return world.controller->udpPort() != 0; }));
        test::LanDeck next("127.0.0.1", world.port(), world.scheduler->makeQueue("deck2"), *world.scheduler,
                           world.io);
        ASSERT_TRUE(world.pump([&] { return next.ready() && world.controller->activeChannel(); }));
        next.hello("Next");
        ASSERT_TRUE(world.pump([&] { return next.helloAck().has_value(); }));
        EXPECT_EQ(next.helloAck()->udpPort, world.controller->udpPort());
    }
}

}  // namespace
}  // namespace tavelo
