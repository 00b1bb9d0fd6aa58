// Transport recovery with a paired deck over real loopback TCP while the
// controller's timers and clocks are virtual: a session that spoke within 6 s
// (by the wall clock) is kept, an older one is ended and everything rebuilt.
#include <gtest/gtest.h>

#include "LanDeck.h"
#include "host/session/LoopbackHost.h"
#include "platform/sim/SimNetworkPathMonitor.h"

namespace tavelo {
namespace {

using platform::InterfaceKind;

using test::waitingStatus;

// Runs transport recovery end to end, with simulated path and sleep events feeding the controller
// while a real deck holds the session. The fixture pairs the deck first, so that its last frame
// marks the moment from which silence is measured. The tests then raise an event, move the wall
// clock and the timers, and read the outcome from the recovery log, the session generation and the
// identity of the channel and lane. Status texts are gathered along the way, because a recovery
// line may be replaced before a test could look at it.
struct World : test::LoopbackHost {
    std::shared_ptr<platform::SimNetworkPathMonitor> paths = std::make_shared<platform::SimNetworkPathMonitor>();
    std::shared_ptr<platform::SimWorkspaceEvents> workspace = platform::SimWorkspaceEvents::create();
    std::vector<std::string> statuses;  // every stored status text, in order
    ChangeSignal::Subscription statusWatch;

    World() {
        HostEnvironment env = loopbackEnvironment(11);
        env.workspace = workspace;
        env.networkPaths = paths;
        controller = HostController::create(env);
        // The signal fires before each store: what it sees is the text being replaced.
        statusWatch = controller->objectWillChange().connect([this] { noteStatus(); });
    }
    // The callback captures this and reads both the controller and the list, so it is disconnected
    // before either is destroyed.
    ~World() { statusWatch.reset(); }
    // The signal may fire with the text unchanged, so equal neighbours are folded: A, A, B is kept
    // as A, B. A text that returns after another one is listed again.
    void noteStatus() {
        const std::string text = controller->snapshot()->statusText;
        if (statuses.empty() || statuses.back() != text) statuses.push_back(text);
    }
    // Adds the text now showing, which the signal has not reported because nothing has replaced it
    // yet.
    std::vector<std::string> statusHistory() {
        noteStatus();
        return statuses;
    }

    // Starts the host and pairs one deck; the deck's last frame is "now".
    std::unique_ptr<test::LanDeck> startWithPairedDeck() {
        controller->start();
        // Each wait guards the next step: the port must exist before the deck connects, the
        // channel before it says hello, and pairing must be in progress before the PIN is read
        // from the snapshot.
        EXPECT_TRUE(pump([&] { return controller->lanPresence().udpPort() != 0 && status() == waitingStatus; }));
        auto deck = std::make_unique<test::LanDeck>("127.0.0.1", port(), scheduler->makeQueue("deck"), *scheduler, io);
        EXPECT_TRUE(pump([&] { return deck->ready() && controller->activeChannel(); }));
        deck->hello("Studio iPad");
        EXPECT_TRUE(pump([&] { return deck->helloAck().has_value() && controller->pairingInProgress(); }));
        deck->pair(controller->snapshot()->pin);
        EXPECT_TRUE(pump([&] { return deck->paired() && controller->snapshot()->connectedDevice.has_value(); }));
        return deck;
    }

    // Settles first so queued lines are written, then keeps just the text after the tag. Whatever
    // precedes the tag in a line cannot disturb an exact comparison.
    std::vector<std::string> logLines(const std::string& category) {
        settle();
        std::vector<std::string> out;
        const std::string tag = "[" + category + "] ";
        for (const auto& line : LoopbackHost::logLines()) {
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
    // Holding the old lane keeps its address from being reused, so comparing pointers later really
    // tells the same lane from a new one.
    const auto lane = world.controller->lanPresence().udpLane();
    const uint64_t listenerGeneration = world.controller->lanPresence().listenerGeneration();
    const uint64_t sessionGeneration = world.controller->sessionGeneration();

    world.paths->setPath({true, {InterfaceKind::wired}});
    // 4.45 s on the wall clock alone plus 0.55 s of scheduler time make 5 s since the last frame,
    // under the limit of 6. The second step also lets the timers started by the path change run.
    world.scheduler->advanceWallClock(4.45);  // asleep or not, the wall clock counts
    world.scheduler->advance(0.55);
    world.settle();

    EXPECT_EQ(world.logLines("recovery"),
              std::vector<std::string>{"listener/relay rebuild reason=network path restored or changed; live session "
                                       "preserved"});
    EXPECT_EQ(world.controller->activeChannel(), channel);
    EXPECT_EQ(world.controller->sessionGeneration(), sessionGeneration);
    EXPECT_EQ(world.controller->snapshot()->connectedDevice, "Studio iPad");
    EXPECT_EQ(world.controller->lanPresence().udpLane(), lane);
    // The lane carries the live session, so its rebuild is noted as owed instead of being done
    // now; the listener can be replaced at once because the admitted connection does not depend on
    // it.
    EXPECT_TRUE(world.controller->transportRecovery().laneRebuildDeferred());
    EXPECT_GT(world.controller->lanPresence().listenerGeneration(), listenerGeneration);
    EXPECT_FALSE(deck->closed());
    for (const auto& text : world.statusHistory()) EXPECT_EQ(text.find("Recovering"), std::string::npos) << text;
    // The new listener's start shows its waiting line, also with the deck connected.
    EXPECT_EQ(world.status(), waitingStatus);

    // The rebuild of the datagram lane waits for the session's end.
    deck->stop();
    ASSERT_TRUE(world.pump([&] { return !world.controller->activeChannel(); }));
    world.settle();
    // Only the last line is compared, since the line about the preserved session is already in the
    // log.
    EXPECT_EQ(world.logLines("recovery").back(), "deferred UDP lane rebuild");
    EXPECT_FALSE(world.controller->transportRecovery().laneRebuildDeferred());
    EXPECT_NE(world.controller->lanPresence().udpLane(), lane);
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
        const auto lane = world.controller->lanPresence().udpLane();
        const uint64_t sessionGeneration = world.controller->sessionGeneration();
        // Drops the texts from startup and pairing, so the last two entries checked below belong
        // to the recovery.
        world.statuses.clear();

        if (c.sleep) {
            world.workspace->post(platform::WorkspaceEvent::willSleep);
            // Lets the host handle the sleep before the clock jumps. The hour then passes on the
            // wall clock only, as it does for a machine whose timers stand still while it sleeps.
            world.scheduler->runUntilIdle();
            world.scheduler->advanceWallClock(3600);
            world.workspace->post(platform::WorkspaceEvent::didWake);
            world.scheduler->advance(0.9);
        } else {
            world.paths->setPath({true, {InterfaceKind::wired}});
            // 6.45 s and 0.55 s make 7 s of silence, just past the 6 s limit, with the same 0.55 s
            // for the timers as in the test above.
            world.scheduler->advanceWallClock(6.45);
            world.scheduler->advance(0.55);
        }
        world.settle();

        EXPECT_EQ(world.logLines("recovery"),
                  (std::vector<std::string>{"transport rebuild started reason=" + c.reason + " activeSession=true",
                                            "transport rebuild completed"}));
        EXPECT_FALSE(world.controller->activeChannel());
        EXPECT_FALSE(world.controller->snapshot()->connectedDevice);
        // Ending the session raises the generation by one, before any new deck has connected.
        EXPECT_EQ(world.controller->sessionGeneration(), sessionGeneration + 1);
        EXPECT_FALSE(world.controller->transportRecovery().laneRebuildDeferred());
        EXPECT_NE(world.controller->lanPresence().udpLane(), lane);
        // The host's side is already gone, but the deck learns of it through a real socket, so
        // this check has to be pumped.
        EXPECT_TRUE(world.pump([&] { return deck->closed(); }));
        const auto history = world.statusHistory();
        ASSERT_GE(history.size(), 2u);
        EXPECT_EQ(history[history.size() - 2], c.recovering);
        EXPECT_EQ(history.back(), waitingStatus);

        // The rebuilt listener admits the next deck, which learns the new datagram port.
        ASSERT_TRUE(world.pump([&] { return world.controller->lanPresence().udpPort() != 0; }));
        test::LanDeck next("127.0.0.1", world.port(), world.scheduler->makeQueue("deck2"), *world.scheduler,
                           world.io);
        ASSERT_TRUE(world.pump([&] { return next.ready() && world.controller->activeChannel(); }));
        next.hello("Next");
        ASSERT_TRUE(world.pump([&] { return next.helloAck().has_value(); }));
        // The port is compared with the new lane's, so a HelloAck still carrying the port of the
        // replaced lane would fail here.
        EXPECT_EQ(next.helloAck()->udpPort, world.controller->lanPresence().udpPort());
    }
}

}  // namespace
}  // namespace tavelo
