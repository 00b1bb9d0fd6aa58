// Transport recovery on the virtual clock: network-path snapshots, the
// coalesced recovery after path changes and wake, sleep cancelling it, and the
// pending candidate's clearing with its relay re-registration.
#include <gtest/gtest.h>

#include "ControllerHarness.h"
#include "SessionWorld.h"
#include "host/session/HostTransportRecovery.h"
#include "platform/sim/SimNetworkPathMonitor.h"
#include "support/FakeTransport.h"

namespace tavelo {
namespace {

using platform::InterfaceKind;
using platform::NetworkPath;
using platform::WorkspaceEvent;

const NetworkPath wifi{true, {InterfaceKind::wifi}};
const NetworkPath wired{true, {InterfaceKind::wired}};
const NetworkPath unavailable{false, {}};

// Runs a whole controller on the harness's virtual scheduler, with a simulated path monitor and a
// fake relay. Both are members, so a test can change the path or look at the relay sockets while
// the controller runs, and can put fresh ones in place before calling startWithPaths() again.
struct TransportRecovery : test::ControllerHarness {
    std::shared_ptr<platform::SimNetworkPathMonitor> paths = std::make_shared<platform::SimNetworkPathMonitor>();
    std::shared_ptr<test::FakeRelay> relay = std::make_shared<test::FakeRelay>(scheduler);

    void startWithPaths() {
        auto env = environment();
        env.networkPaths = paths;
        env.relayNetwork = relay;
        controller = HostController::create(env);
        controller->start();
        // Delivers the monitor's first report, so a test begins with the Wi-Fi path already
        // recorded and its own first different path counts as a change.
        scheduler->runUntilIdle();
    }
    void setPath(const NetworkPath& path) {
        paths->setPath(path);
        // Lets the queued report reach the controller without moving the clock on purpose, so the
        // delay of a recovery can be measured from here.
        scheduler->runUntilIdle();
    }
    // A finished rebuild leaves two lines, started and completed, so a size of 2 means one rebuild
    // and 4 means two.
    std::vector<std::string> rebuilds() { return logLines("recovery"); }
};

TEST(NetworkPathSnapshot, DescriptionNamesTheStatusAndTheInterfacesInBitOrder) {
    struct Case {
        NetworkPath path;
        uint8_t mask;
        std::string description;
    };
    // The bits are wired 0x01, wifi 0x02, cellular 0x04, loopback 0x08 and other 0x10; wired with
    // other is 0x01 + 0x10 = 0x11. Some cases list the interfaces in another order to show that
    // the text follows the bits and not the input. An unsatisfied path still names its interfaces.
    const std::vector<Case> cases = {
        {{true, {InterfaceKind::wired, InterfaceKind::wifi}}, 0x03, "status=satisfied interfaces=wired+wifi"},
        {{true, {InterfaceKind::other, InterfaceKind::wired}}, 0x11, "status=satisfied interfaces=wired+other"},
        {{false, {}}, 0x00, "status=unavailable interfaces=none"},
        {{false, {InterfaceKind::cellular}}, 0x04, "status=unavailable interfaces=cellular"},
        {{true,
          {InterfaceKind::loopback, InterfaceKind::other, InterfaceKind::cellular, InterfaceKind::wifi,
           InterfaceKind::wired}},
         0x1F,
         "status=satisfied interfaces=wired+wifi+cellular+loopback+other"},
    };
    for (const auto& c : cases) {
        const auto snapshot = NetworkPathSnapshot::from(c.path);
        EXPECT_EQ(snapshot.satisfied, c.path.satisfied);
        EXPECT_EQ(snapshot.interfaceMask, c.mask) << c.description;
        EXPECT_EQ(snapshot.diagnosticDescription(), c.description);
    }
    EXPECT_EQ(NetworkPathSnapshot::from(wired), (NetworkPathSnapshot{true, 0x01}));
    EXPECT_NE(NetworkPathSnapshot::from(wired), NetworkPathSnapshot::from(wifi));
}

TEST_F(TransportRecovery, TheFirstPathIsOnlyLoggedRepeatsAreIgnoredAndAChangeRecoversAfter055Seconds) {
    startWithPaths();
    EXPECT_EQ(paths->pathWatchCount(), 1u);
    EXPECT_EQ(logLines("network"), std::vector<std::string>{"status=satisfied interfaces=wifi"});
    // The first report has no earlier path to differ from, so it must not start a rebuild right
    // after the start.
    EXPECT_FALSE(controller->transportRecovery().pending());
    ASSERT_TRUE(controller->transportRecovery().lastNetworkPathSnapshot());
    EXPECT_EQ(*controller->transportRecovery().lastNetworkPathSnapshot(), (NetworkPathSnapshot{true, 0x02}));

    setPath(wifi);  // the same path again
    // A repeat is neither logged nor scheduled, so a monitor that reports the same path twice
    // causes no rebuild.
    EXPECT_EQ(logLines("network").size(), 1u);
    EXPECT_FALSE(controller->transportRecovery().pending());

    setPath(wired);  // Wi-Fi to wired Ethernet
    EXPECT_EQ(logLines("network"),
              (std::vector<std::string>{"status=satisfied interfaces=wifi", "status=satisfied interfaces=wired"}));
    EXPECT_EQ(std::count(systemLines.begin(), systemLines.end(), "Network path changed: status=satisfied interfaces=wired"),
              1);
    EXPECT_TRUE(controller->transportRecovery().pending());
    // 0.54 s is just short of the 0.55 s delay, and the next step brings it to 0.56 s.
    scheduler->advance(0.54);
    EXPECT_TRUE(rebuilds().empty());
    scheduler->advance(0.02);
    EXPECT_EQ(rebuilds(), (std::vector<std::string>{
                              "transport rebuild started reason=network path restored or changed activeSession=false",
                              "transport rebuild completed"}));
    EXPECT_FALSE(controller->transportRecovery().pending());
    // The reasons are used up by the run; if they stayed, the next recovery would name them again.
    EXPECT_TRUE(controller->transportRecovery().reasons().empty());
    EXPECT_EQ(std::count(systemLines.begin(), systemLines.end(),
                         "Transport rebuild started (network path restored or changed, active=false)"),
              1);
    EXPECT_EQ(controller->snapshot()->statusText, "Recovering remote access after network path restored or changed\u2026");
    // The registration opened at start was discarded and a new one opened.
    ASSERT_EQ(relay->sockets.size(), 2u);
    EXPECT_TRUE(relay->sockets[0]->closed);
    EXPECT_FALSE(relay->sockets[1]->closed);
    // The new socket is open, but that alone does not make the relay count as online.
    EXPECT_FALSE(controller->snapshot()->relayOnline);

    // The network goes away: the retained frame is dropped and nothing is scheduled.
    calls->clear();
    setPath(unavailable);
    EXPECT_EQ(logLines("network").back(), "status=unavailable interfaces=none");
    EXPECT_EQ(calls->withPrefix("streaming.clearRetainedCaptureFrame"),
              std::vector<std::string>{"streaming.clearRetainedCaptureFrame network unavailable"});
    // Losing the network is a change too, but it schedules no recovery; that waits until a path is
    // satisfied again.
    EXPECT_FALSE(controller->transportRecovery().pending());
    scheduler->advance(5);
    EXPECT_EQ(rebuilds().size(), 2u);

    // It comes back: a recovery again.
    setPath(wifi);
    // Wi-Fi was seen before, but the comparison is with the latest path, which was the unavailable
    // one, so this is a change and adds a second pair of lines.
    scheduler->advance(0.55);
    EXPECT_EQ(rebuilds().size(), 4u);
}

TEST_F(TransportRecovery, AWakeThenAPathChangeWithin09SecondsGiveOneRecoveryWithBothReasons) {
    startWithPaths();
    post(WorkspaceEvent::didWake);
    EXPECT_EQ(std::count(systemLines.begin(), systemLines.end(), "System did wake; scheduling transport rebuild"), 1);
    EXPECT_TRUE(controller->transportRecovery().pending());
    // The wake alone would run at 0.9 s. The path change at 0.5 s moves the run to 0.5 + 0.55 =
    // 1.05 s, so nothing has happened at 1.04 s and the rebuild is there at 1.06 s. The further 10
    // s show that no second run was left behind.
    scheduler->advance(0.5);
    setPath(wired);
    scheduler->advance(0.54);  // past the wake's own 0.9 s
    EXPECT_TRUE(rebuilds().empty());
    scheduler->advance(0.02);  // 0.55 s after the path change
    scheduler->advance(10);
    // The reasons are kept in a std::set, so they are named in sorted order: the path change comes
    // first although the wake was reported earlier.
    EXPECT_EQ(rebuilds(), (std::vector<std::string>{"transport rebuild started reason=network path restored or "
                                                    "changed, system wake activeSession=false",
                                                    "transport rebuild completed"}));
    EXPECT_EQ(controller->snapshot()->statusText,
              "Recovering remote access after network path restored or changed, system wake\u2026");
}

TEST_F(TransportRecovery, SleepCancelsAPendingRecoveryAndItsReasonsAndWakeSchedulesOneAfter09Seconds) {
    startWithPaths();
    setPath(wired);
    ASSERT_TRUE(controller->transportRecovery().pending());
    post(WorkspaceEvent::willSleep);
    // Sleep has to drop the timer and the reasons together; a reason left behind would turn up in
    // the recovery after the wake.
    EXPECT_FALSE(controller->transportRecovery().pending());
    EXPECT_TRUE(controller->transportRecovery().reasons().empty());
    scheduler->advance(5);
    EXPECT_TRUE(rebuilds().empty());

    post(WorkspaceEvent::didWake);
    // Exactly one reason: the path change from before the sleep is not carried over.
    EXPECT_EQ(controller->transportRecovery().reasons(), std::set<std::string>{"system wake"});
    // Nothing at 0.89 s, and the rebuild has started by 0.91 s, around the 0.9 s delay of a wake.
    scheduler->advance(0.89);
    EXPECT_TRUE(rebuilds().empty());
    scheduler->advance(0.02);
    ASSERT_FALSE(rebuilds().empty());
    EXPECT_EQ(rebuilds().front(), "transport rebuild started reason=system wake activeSession=false");
}

TEST_F(TransportRecovery, BeforeStartNothingIsWatchedAndTheTeardownStopsWatching) {
    auto env = environment();
    env.networkPaths = paths;
    controller = HostController::create(env);
    scheduler->runUntilIdle();
    // Creating the controller is not enough to watch the network; start() does that.
    EXPECT_EQ(paths->pathWatchCount(), 0u);
    EXPECT_FALSE(controller->transportRecovery().lastNetworkPathSnapshot());
    controller->start();
    // A second start() must not add a second watch, or each change would be reported twice.
    controller->start();
    scheduler->runUntilIdle();
    EXPECT_EQ(paths->pathWatchCount(), 1u);
    controller.reset();
    EXPECT_EQ(paths->pathWatchCount(), 0u);
    // A path change after the teardown must reach nobody. No check follows; these steps just have
    // to run without touching the destroyed controller.
    paths->setPath(wired);
    scheduler->advance(1);
}

// Who clears the pending candidate, whether its channel is stopped, and when
// the relay registration is renewed 0.3 s later.
TEST_F(TransportRecovery, ClearingThePendingCandidateReRegistersOnlyForARelayDeckWithoutARegistration) {
    // The first three fields set up a case: what clears the candidate, whether it came over the
    // relay and whether a registration is still open. The last two are the expected result:
    // whether the candidate's channel is stopped and whether a renewal is scheduled.
    struct Case {
        std::string caller;
        bool relay;
        bool registrationOpen;
        bool stopped;
        bool reRegisters;
    };
    // A renewal needs a relay candidate and no open registration, and also a caller that asks for
    // one. A failed channel has ended by itself and is not stopped again. The transport recovery
    // schedules no renewal because the rebuild opens a new registration itself.
    const std::vector<Case> cases = {
        {"channel failed", true, false, false, true},
        {"channel failed", false, false, false, false},
        {"channel failed", true, true, false, false},
        {"pending timeout", true, false, true, true},
        {"pending timeout", false, false, true, false},
        {"pending timeout", true, true, true, false},
        {"newer candidate", false, false, true, false},
        {"transport recovery", true, false, true, false},
        {"direct stop+reRegister", true, false, true, true},
        {"direct keep+noReRegister", true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caller + (c.relay ? " relay" : " LAN") + (c.registrationOpen ? " registered" : ""));
        paths = std::make_shared<platform::SimNetworkPathMonitor>();
        relay = std::make_shared<test::FakeRelay>(scheduler);
        startWithPaths();
        auto transport = std::make_shared<test::FakeTransport>();
        auto channel = MessageChannel::create(transport, *scheduler);
        // The test peer puts the candidate straight into the pending slot, so no deck has to
        // connect and say Hello first.
        HostAdmissionTestPeer::beginPendingSession(controller->admission(), channel, c.relay);
        EXPECT_EQ(controller->sessionSlots().pendingConnection().isRelay, c.relay);
        // The registration opened at start is taken away unless the case keeps one.
        std::shared_ptr<MessageChannel> registration;
        if (c.registrationOpen) registration = MessageChannel::create(std::make_shared<test::FakeTransport>(), *scheduler);
        // Passing null removes the registration opened at start; without this step the relay cases
        // would all count as registered and none would renew.
        HostControllerTestPeer::setRelayChannel(*controller, registration);
        // Lines already logged during the start are skipped later, so only those caused by this
        // case are compared.
        const size_t retriesBefore = logLines("relay").size();

        if (c.caller == "channel failed") {
            transport->report(TransportState::failed("reset by peer"));
        } else if (c.caller == "pending timeout") {
            // Moves the clock by exactly the limit, so the renewal's further 0.3 s have not begun
            // to pass when it is checked below.
            scheduler->advance(HostSessionSlots::pendingAdmissionTimeout);
        } else if (c.caller == "newer candidate") {
            HostAdmissionTestPeer::beginPendingSession(
                controller->admission(), MessageChannel::create(std::make_shared<test::FakeTransport>(), *scheduler), false);
        } else if (c.caller == "transport recovery") {
            setPath(wired);
            scheduler->advance(0.55);
        } else if (c.caller == "direct stop+reRegister") {
            controller->admission().clearPendingSession(true, true);
        } else {
            controller->admission().clearPendingSession(false, false);
        }
        scheduler->runUntilIdle();

        if (c.caller == "newer candidate") {
            // Here a candidate is still pending, but it is the newer one; in the other cases the
            // slot is empty.
            EXPECT_NE(controller->pendingChannel(), channel);
        } else {
            EXPECT_FALSE(controller->pendingChannel());
        }
        // Holds for the newer candidate as well, since it was begun as a LAN deck; the relay flag
        // must not survive from the one it replaced.
        EXPECT_FALSE(controller->sessionSlots().pendingConnection().isRelay);
        // Counts the calls, so stopping the channel twice would fail as well.
        EXPECT_EQ(transport->stops, c.stopped ? 1 : 0);
        EXPECT_EQ(controller->relayRegistration().reRegisterPending(), c.reRegisters);
        const auto relayLines = logLines("relay");
        std::vector<std::string> added;
        for (auto it = relayLines.begin() + static_cast<long>(retriesBefore); it != relayLines.end(); ++it) {
            // The relay category can hold other lines too, for instance from the rebuild, so only
            // the retry lines are collected.
            if (it->starts_with("registration retry")) added.push_back(*it);
        }
        EXPECT_EQ(added, c.reRegisters ? std::vector<std::string>{"registration retry scheduled delay=0.3"}
                                       : std::vector<std::string>{});
        // The renewal runs 0.3 s later.
        scheduler->advance(0.3);
        // The mark is cleared once the renewal has run; in the cases without one it was never set.
        EXPECT_FALSE(controller->relayRegistration().reRegisterPending());
        // The controller goes first and the queue is drained after it, so no work from this case
        // runs into the next one.
        controller.reset();
        scheduler->runUntilIdle();
    }
}

// Uses the recovery part without a controller: the hooks stand in for it and record what would be
// rebuilt. They capture local variables by reference, so those are declared before the part and
// outlive it.
TEST(HostTransportRecoveryAlone, PathChangesAndWakeCoalesceIntoOneRecoveryThatNamesEveryReason) {
    test::TempDir dir;
    auto scheduler = VirtualScheduler::create();
    platform::FixedDataFolder folder(dir.path());
    auto log = HostDiagnosticLog::create(folder, *scheduler);
    auto paths = std::make_shared<platform::SimNetworkPathMonitor>();
    bool started = true;
    int unavailableReports = 0;
    std::vector<std::string> recoveries;
    HostTransportRecovery::Hooks hooks;
    hooks.started = [&] { return started; };
    hooks.networkUnavailable = [&] { ++unavailableReports; };
    hooks.recover = [&](const std::string& reason) { recoveries.push_back(reason); };
    auto part = HostTransportRecovery::create(*scheduler, paths, log, nullptr, std::move(hooks));
    part->startMonitoring();
    // The second call must leave the single watch in place.
    part->startMonitoring();
    EXPECT_EQ(paths->pathWatchCount(), 1u);

    paths->setPath(wifi);  // the first report only records the path
    scheduler->runUntilIdle();
    EXPECT_FALSE(part->pending());
    ASSERT_TRUE(part->lastNetworkPathSnapshot());

    paths->setPath(wired);
    scheduler->runUntilIdle();
    scheduler->advance(0.3);
    // The path change set the run for 0.55 s. The wake comes at 0.3 s and moves it to 0.3 + 0.9 =
    // 1.2 s: at 1.19 s nothing has run, at 1.2 s there is one recovery with both reasons.
    part->schedule(HostTransportRecovery::wakeRecoveryReason, HostTransportRecovery::wakeRecoveryDelay);
    EXPECT_EQ(part->reasons().size(), 2u);
    scheduler->advance(0.89);
    EXPECT_TRUE(recoveries.empty()) << "the later wake moved the run";
    scheduler->advance(0.01);
    EXPECT_EQ(recoveries, std::vector<std::string>{"network path restored or changed, system wake"});
    EXPECT_TRUE(part->reasons().empty());

    // An unavailable path rebuilds nothing; a cancelled recovery never runs.
    paths->setPath(unavailable);
    scheduler->runUntilIdle();
    // The loss goes to its own hook, once, and not to recover.
    EXPECT_EQ(unavailableReports, 1);
    paths->setPath(wifi);
    scheduler->runUntilIdle();
    // The return to Wi-Fi had scheduled a recovery; after the cancel, 5 s pass and the list still
    // holds just the earlier one.
    part->cancel();
    scheduler->advance(5);
    EXPECT_EQ(recoveries.size(), 1u);

    // Before start (or after the teardown began) nothing is scheduled.
    started = false;
    // The started hook is asked when schedule() is called, so changing the flag is enough to have
    // the request ignored.
    part->schedule(HostTransportRecovery::wakeRecoveryReason, 0.1);
    EXPECT_FALSE(part->pending());
    part->stopMonitoring();
    EXPECT_EQ(paths->pathWatchCount(), 0u);
    scheduler->runUntilIdle();  // the log lines still queued
}

}  // namespace
}  // namespace tavelo
