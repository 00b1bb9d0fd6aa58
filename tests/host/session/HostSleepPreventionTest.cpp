/*
 * Checks which power claims the host holds and when it gives them back: the standby and display
 * activities that follow the user's mode, the video activity that follows a session, and the
 * user-activity assertions that are renewed or run out. A simulated power service records its
 * calls and what is held, and the virtual clock drives the timers, so the tests compare sets of
 * held reasons and ordered lists of calls. The first tests go through the whole controller and
 * posted workspace events; the later ones build the single parts on their own. Claims need a
 * started host, and termination is final.
 */
#include <gtest/gtest.h>

#include "host/session/HostSleepPrevention.h"
#include "host/session/IdleSleepPreventionActivity.h"
#include "host/session/RemoteWakeCoordinator.h"
#include "tests/host/session/ControllerHarness.h"

namespace tavelo {
namespace {

using platform::UserActivityType;
using platform::WorkspaceEvent;
using Held = std::multiset<std::string>;

// Held activities are told apart by these reason texts, so they must match the host's word for
// word. Held is a multiset: a claim taken twice shows up as a second entry and fails the
// comparison.
const std::string standby = "Tavelo user enabled Prevent Computer Sleep";
const std::string display = "Tavelo user enabled Prevent Automatic Lock";
const std::string video = "Tavelo video session";

struct SleepPrevention : test::ControllerHarness {
    // The idle-lock assertions held now (local type).
    size_t localAssertions() const {
        size_t n = 0;
        // The second member of the value is the activity type, the first its reason. Assertions
        // declared for remote input are left out of the count.
        for (const auto& [id, assertion] : power->heldAssertions()) n += assertion.second == UserActivityType::local;
        return n;
    }
};

// Runs all 24 combinations of three modes and three yes-or-no conditions, first in the given state
// and then after a return to awake and active.
TEST_F(SleepPrevention, ClaimsFollowModeSuspendSessionAndTermination) {
    struct Case {
        SleepPreventionMode mode;
        bool suspending;
        bool sessionActive;
        bool terminating;
        bool standbyHeld;
        bool displayHeld;  // and with it the idle-lock assertion
    };
    using M = SleepPreventionMode;
    std::vector<Case> cases;
    for (auto mode : {M::systemDefault, M::preventSleep, M::preventLock}) {
        for (bool suspending : {false, true}) {
            for (bool active : {true, false}) {
                for (bool terminating : {false, true}) {
                    // Standby ignores whether the login session is active; the display claim needs
                    // it. With preventLock, awake, switched out and not terminating, standbyHeld
                    // is true and displayHeld is false.
                    const bool standbyHeld = !terminating && mode != M::systemDefault && !suspending;
                    const bool displayHeld = !terminating && mode == M::preventLock && !suspending && active;
                    cases.push_back({mode, suspending, active, terminating, standbyHeld, displayHeld});
                }
            }
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.mode)) + (c.suspending ? " suspending" : " awake") +
                     (c.sessionActive ? " active" : " switched-out") + (c.terminating ? " terminating" : ""));
        // New simulations before each build, so claims and assertion ids of the case before cannot
        // be counted in this one.
        power = platform::SimPower::create();
        workspace = platform::SimWorkspaceEvents::create();
        buildAndStart();
        controller->setSleepPreventionMode(c.mode);
        if (c.suspending) post(WorkspaceEvent::willSleep);
        if (!c.sessionActive) post(WorkspaceEvent::sessionDidResignActive);
        if (c.terminating) controller->releaseSleepPreventionForTermination();
        // Long enough for the idle-lock ticks at 20 and 40 s and the power-source sample at 30 s:
        // what is held must also survive the periodic re-evaluation, and what was given back must
        // not return through it.
        scheduler->advance(45);

        Held expected;
        if (c.standbyHeld) expected.insert(standby);
        if (c.displayHeld) expected.insert(display);
        EXPECT_EQ(power->heldActivities(), expected);
        EXPECT_EQ(localAssertions(), c.displayHeld ? 1u : 0u);
        EXPECT_EQ(controller->sleepPrevention().idleLockTimerRunning(), c.displayHeld);
        if (c.standbyHeld) {
            EXPECT_EQ(power->optionsOfHeld(standby), uint64_t{0x100000});
        }
        if (c.displayHeld) {
            EXPECT_EQ(power->optionsOfHeld(display), uint64_t{1} << 40);
        }

        // Back to awake and active: the mode's claims return, except after termination.
        post(WorkspaceEvent::didWake);
        // Both events are posted in each case, also where the host was never suspended or switched
        // out; there they must change nothing.
        post(WorkspaceEvent::sessionDidBecomeActive);
        // Setting the same mode evaluates the claims again. After termination even this must not
        // bring one back.
        controller->setSleepPreventionMode(c.mode);
        scheduler->advance(45);
        Held restored;
        if (!c.terminating && c.mode != M::systemDefault) restored.insert(standby);
        if (!c.terminating && c.mode == M::preventLock) restored.insert(display);
        EXPECT_EQ(power->heldActivities(), restored);
        EXPECT_EQ(localAssertions(), !c.terminating && c.mode == M::preventLock ? 1u : 0u);
        // The simulation belongs to the fixture and outlives the controller, so a claim the
        // destructor forgot would still be seen in it.
        controller.reset();
        EXPECT_TRUE(power->heldActivities().empty()) << "the teardown gives every claim back";
        EXPECT_TRUE(power->heldAssertions().empty());
    }
}

TEST_F(SleepPrevention, NothingIsHeldBeforeStart) {
    // Stored before the controller is built, so the mode comes from the settings and not from a
    // call to the setter.
    settings->setString("tavelo.host.sleepPreventionMode", "preventLock");
    build();
    scheduler->advance(60);
    // Looks at the calls and not at what is held, so a claim that was taken and given back again
    // would fail too.
    EXPECT_TRUE(power->calls().empty());
    controller->start();
    scheduler->runUntilIdle();
    EXPECT_EQ(power->heldActivities(), (Held{standby, display}));
}

// One assertion keeps its id through the renewals; once it has been released, the next declaration
// gets a new id. Times below count from the moment the mode is set.
TEST_F(SleepPrevention, IdleLockAssertionIsRenewedUnderOneIdentifierAndReleasedWhileLocked) {
    buildAndStart();
    controller->setSleepPreventionMode(SleepPreventionMode::preventLock);
    EXPECT_EQ(power->calls(), (std::vector<std::string>{"begin " + standby, "begin " + display, "declare local id=1"}));
    EXPECT_EQ(power->heldAssertions().at(1).first, "Tavelo prevent automatic lock");
    power->clearCalls();

    scheduler->advance(19.5);
    EXPECT_TRUE(power->calls().empty());
    // Completes the 20 s interval: nothing at 19.5 s, one renewal at 20 s.
    scheduler->advance(0.5);
    EXPECT_EQ(power->calls(), std::vector<std::string>{"renew local id=1"});
    // The 30 s power-source sample re-evaluates the claims, which renews too.
    scheduler->advance(20);
    // The log was not cleared in between: the first entry is the tick at 20 s, then come the
    // sample at 30 s and the tick at 40 s.
    EXPECT_EQ(power->calls(), (std::vector<std::string>{"renew local id=1", "renew local id=1", "renew local id=1"}));

    // A tracked menu does not stop the renewal (common modes).
    power->clearCalls();
    scheduler->setRunLoopMode(RunLoopMode::eventTracking);
    // The tick at 60 s runs while the menu is tracked. The power-source sample, due at 60 s too,
    // waits for the default mode, so there is one renewal and not two.
    scheduler->advance(20);
    EXPECT_EQ(power->calls(), std::vector<std::string>{"renew local id=1"});
    // The sample that was held back can run now and renew the assertion, which is why the calls
    // are cleared again before the locked part.
    scheduler->setRunLoopMode(RunLoopMode::defaultMode);

    // Locked: released on the next tick, the timer keeps running.
    power->clearCalls();
    // The first field says that the user is on the console, the second that the screen is locked.
    power->setSession(platform::UserSessionState{true, true});
    scheduler->advance(20);
    EXPECT_EQ(power->calls(), std::vector<std::string>{"release 1"});
    // Id 0 means that no assertion is held.
    EXPECT_EQ(controller->sleepPrevention().idleLockAssertionID(), 0u);
    // The timer has to go on while locked, because its tick is what notices the unlocking and
    // declares again.
    EXPECT_TRUE(controller->sleepPrevention().idleLockTimerRunning());
    scheduler->advance(20);
    EXPECT_EQ(power->calls(), std::vector<std::string>{"release 1"}) << "nothing held, nothing to release";

    // Unlocked: declared again at the next tick.
    power->setSession(platform::UserSessionState{true, false});
    scheduler->advance(20);
    const auto afterUnlock = power->calls();
    // A power-source sample may fall into the same 20 s and add a renewal, so the declaration is
    // searched for instead of comparing the whole list.
    EXPECT_NE(std::find(afterUnlock.begin(), afterUnlock.end(), "declare local id=2"), afterUnlock.end());

    // Off the console, and an unreadable session, release too.
    for (auto session : {std::optional<platform::UserSessionState>(platform::UserSessionState{false, false}),
                         std::optional<platform::UserSessionState>()}) {
        power->clearCalls();
        power->setSession(session);
        scheduler->advance(20);
        EXPECT_EQ(power->calls().size(), 1u);
        // Each round releases an assertion declared after the one before, with another id, so only
        // the start of the call is compared.
        EXPECT_TRUE(power->calls().front().starts_with("release "));
        EXPECT_TRUE(controller->sleepPrevention().idleLockTimerRunning());
        power->setSession(platform::UserSessionState{true, false});
        // Declares again, so that the next round, and the mode change after the loop, have an
        // assertion to release.
        scheduler->advance(20);
    }

    // Back to the system's settings: timer off, assertion and both claims released.
    controller->setSleepPreventionMode(SleepPreventionMode::systemDefault);
    EXPECT_TRUE(power->heldActivities().empty());
    EXPECT_TRUE(power->heldAssertions().empty());
    EXPECT_FALSE(controller->sleepPrevention().idleLockTimerRunning());
    power->clearCalls();
    // Five idle-lock intervals and at least three samples: neither a leftover timer nor a
    // re-evaluation may touch the power service in this mode.
    scheduler->advance(100);
    EXPECT_TRUE(power->calls().empty());
}

// A failed declaration must leave the timer running, since a later evaluation is what tries again.
TEST_F(SleepPrevention, FailedIdleLockDeclarationIsLoggedAndRetried) {
    buildAndStart();
    power->setDeclareStatus(UserActivityType::local, -5);
    controller->setSleepPreventionMode(SleepPreventionMode::preventLock);
    scheduler->advance(20);
    power->setDeclareStatus(UserActivityType::local, 0);
    scheduler->advance(20);
    const auto lines = logLines("power");
    // Two failures: the attempt made when the mode is set and the one at 20 s. After that the
    // status is 0, and the next evaluation succeeds without a line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "idle-lock activity failed status=-5"), 2);
    EXPECT_EQ(localAssertions(), 1u);
}

TEST_F(SleepPrevention, ModeChangesArePublishedStoredAndLogged) {
    buildAndStart();
    controller->setSleepPreventionMode(SleepPreventionMode::preventSleep);
    EXPECT_EQ(controller->snapshot()->sleepPreventionMode, SleepPreventionMode::preventSleep);
    EXPECT_EQ(settings->string("tavelo.host.sleepPreventionMode"), "preventSleep");
    EXPECT_EQ(power->heldActivities(), Held{standby}) << "preventSleep holds no display claim";
    EXPECT_FALSE(controller->sleepPrevention().idleLockTimerRunning());

    // The same mode again: nothing stored or recorded, but the claims are re-evaluated.
    settings->remove("tavelo.host.sleepPreventionMode");
    // No time passes in this test, so the 30 s sample cannot report the battery. Its line in the
    // log shows that setting the same mode evaluated the claims.
    power->setPowerSource(std::string(platform::batteryPowerSourceType));
    controller->setSleepPreventionMode(SleepPreventionMode::preventSleep);
    EXPECT_EQ(settings->string("tavelo.host.sleepPreventionMode"), std::nullopt);

    controller->releaseSleepPreventionForTermination();
    // Refused as a whole after termination: the published mode stays preventSleep, no claim is
    // made and the list below has no line for preventLock.
    controller->setSleepPreventionMode(SleepPreventionMode::preventLock);
    EXPECT_EQ(controller->snapshot()->sleepPreventionMode, SleepPreventionMode::preventSleep);
    EXPECT_TRUE(power->heldActivities().empty());
    EXPECT_FALSE(controller->sleepPrevention().powerSourceTimerRunning());

    // The list ends with the battery line: the release for termination gives the standby claim
    // back without writing one of its own.
    EXPECT_EQ(logLines("power"), (std::vector<std::string>{
                                     "power source=AC",
                                     "user sleep-mode=preventSleep",
                                     "user standby idle-system-sleep assertion acquired",
                                     "power source=battery",
                                 }));
    EXPECT_EQ(std::count(systemLines.begin(), systemLines.end(), "Power source changed: battery"), 1);
}

TEST_F(SleepPrevention, PowerSourceIsSampledEvery30sAndRecordedOnChange) {
    buildAndStart();
    scheduler->advance(30);  // unchanged: nothing recorded
    power->setPowerSource(std::nullopt);  // unknown counts as battery
    // The source changed just after the sample at 30 s. It goes unnoticed up to 59 s and is
    // recorded by the sample at 60 s.
    scheduler->advance(29);
    EXPECT_EQ(logLines("power"), std::vector<std::string>{"power source=AC"});
    scheduler->advance(1);
    power->setPowerSource(std::string("AC Power"));
    scheduler->setRunLoopMode(RunLoopMode::eventTracking);
    // Reaches the sample due at 90 s in a run loop mode in which it does not run, so the return to
    // AC is not recorded yet.
    scheduler->advance(30);
    EXPECT_EQ(logLines("power"), (std::vector<std::string>{"power source=AC", "power source=battery"}))
        << "the sample waits for the default mode";
    // The late sample runs as soon as the mode is back; no further time has to pass.
    scheduler->setRunLoopMode(RunLoopMode::defaultMode);
    EXPECT_EQ(logLines("power"),
              (std::vector<std::string>{"power source=AC", "power source=battery", "power source=AC"}));
}

TEST_F(SleepPrevention, SwitchedOutSessionKeepsStandbyAndGivesBackTheRest) {
    buildAndStart();
    controller->setSleepPreventionMode(SleepPreventionMode::preventLock);
    // Nobody can use the display of a switched-out session, so the display claim and the idle-lock
    // assertion go, while standby still keeps the machine awake.
    post(WorkspaceEvent::sessionDidResignActive);
    EXPECT_EQ(power->heldActivities(), Held{standby});
    EXPECT_TRUE(power->heldAssertions().empty());
    post(WorkspaceEvent::willSleep);
    EXPECT_TRUE(power->heldActivities().empty());
    // The order matters: the display claim ends with the switch-out, and standby is released
    // before "system will sleep" is written.
    EXPECT_EQ(logLines("power"), (std::vector<std::string>{
                                     "power source=AC",
                                     "user sleep-mode=preventLock",
                                     "user standby idle-system-sleep assertion acquired",
                                     "user display-sleep prevention=true",
                                     "user display-sleep prevention=false",
                                     "user standby idle-sleep assertion released",
                                     "system will sleep",
                                 }));
}

// The conditions are met one after the other, with a refresh after each, so each missing one is
// seen to hold the activity back.
TEST_F(SleepPrevention, VideoSessionActivityNeedsDeckCipherAndVideo) {
    buildAndStart();
    auto [hostSide, deckSide] = LoopbackTransport::pair(*scheduler);
    auto channel = MessageChannel::create(hostSide, *scheduler);
    const Bytes key(32, 7);
    auto cipher = std::make_shared<SessionCipher>(key, false);

    services->streaming->requested = true;
    controller->refreshSessionSleepActivity();
    EXPECT_TRUE(power->heldActivities().empty()) << "no deck";
    controller->updatePublished([](HostPublishedState& s) { s.connectedDevice = "iPad"; });
    controller->refreshSessionSleepActivity();
    EXPECT_TRUE(power->heldActivities().empty()) << "no cipher yet";

    HostControllerTestPeer::setSession(*controller, channel, cipher, ClientCapabilities{});
    controller->refreshSessionSleepActivity();
    // A repeated refresh must not take a second claim; the multiset would then hold the video
    // reason twice.
    controller->refreshSessionSleepActivity();
    EXPECT_EQ(power->heldActivities(), Held{video});
    EXPECT_EQ(power->optionsOfHeld(video), uint64_t{0xFF00EFFFFF});

    services->streaming->requested = false;
    controller->refreshSessionSleepActivity();
    EXPECT_TRUE(power->heldActivities().empty());

    services->streaming->requested = true;
    controller->refreshSessionSleepActivity();
    // Ends the activity although video is still requested, as a session's end does not wait for
    // the stream to be turned off.
    controller->endSessionSleepActivity();
    EXPECT_TRUE(power->heldActivities().empty());
    // Only the release through a refresh writes a line; the one through endSessionSleepActivity
    // does not, so the list ends with the second acquisition.
    EXPECT_EQ(logLines("power"), (std::vector<std::string>{
                                     "power source=AC",
                                     "streaming activity acquired; sleep follows user mode",
                                     "streaming activity released videoRequested=false",
                                     "streaming activity acquired; sleep follows user mode",
                                 }));
}

TEST_F(SleepPrevention, DeckInputDeclaresRemoteActivityThroughTheRouterCallbacks) {
    buildAndStart();
    controller->inputRouter();
    auto& callbacks = services->input->callbacks;
    scheduler->advance(10);
    // All three calls come at the same instant: the first declares id 1, the second is throttled,
    // and the text input is forced past the throttle and gets id 2.
    callbacks.onActivity();
    callbacks.onActivity();  // within 0.75 s
    callbacks.onTextInput();  // forced
    EXPECT_EQ(power->calls(), (std::vector<std::string>{"declare remote id=1", "declare remote id=2"}));
    EXPECT_EQ(power->heldAssertions().at(1).first, "Tavelo remote input");
    // Both assertions were declared at the same moment, so both run out after these two seconds.
    scheduler->advance(2);
    EXPECT_TRUE(power->heldAssertions().empty());
}

TEST(HostSleepPreventionAlone, ClaimsFollowItsConditionsWithoutAController) {
    auto scheduler = VirtualScheduler::create();
    auto power = platform::SimPower::create();
    test::TempDir dir;
    platform::FixedDataFolder folder(dir.path());
    auto log = HostDiagnosticLog::create(folder, *scheduler);
    SleepPreventionMode mode = SleepPreventionMode::preventLock;
    bool started = false;
    bool suspending = false;
    bool workspaceActive = true;
    // The conditions read the locals above at each evaluation. Changing a local does nothing by
    // itself; the refresh after it applies the change. The locals are declared before the part so
    // that they outlive it.
    HostSleepPrevention::Conditions conditions;
    conditions.mode = [&] { return mode; };
    conditions.started = [&] { return started; };
    conditions.suspending = [&] { return suspending; };
    conditions.workspaceSessionActive = [&] { return workspaceActive; };
    auto part = HostSleepPrevention::create(*scheduler, power, log, nullptr, std::move(conditions));

    part->refreshStandbySleepActivity();
    EXPECT_TRUE(power->heldActivities().empty()) << "nothing before the host has started";
    started = true;
    part->refreshStandbySleepActivity();
    EXPECT_EQ(power->heldActivities(), (Held{standby, display}));
    EXPECT_TRUE(part->idleLockTimerRunning());
    EXPECT_EQ(part->idleLockAssertionID(), 1u);

    // Without a controller no workspace event triggers anything, so the display claim and the
    // timer go at the explicit refresh.
    workspaceActive = false;
    part->refreshStandbySleepActivity();
    EXPECT_EQ(power->heldActivities(), Held{standby});
    EXPECT_FALSE(part->idleLockTimerRunning());

    part->refreshSessionSleepActivity(true, true);
    EXPECT_EQ(power->heldActivities(), (Held{standby, video}));
    suspending = true;
    part->refreshStandbySleepActivity();
    EXPECT_EQ(power->heldActivities(), Held{video}) << "the video-session activity is not an idle claim";
    part->endSessionSleepActivity();
    EXPECT_TRUE(power->heldActivities().empty());

    suspending = false;
    part->startPowerSourceTimer();
    EXPECT_TRUE(part->powerSourceTimerRunning());
    part->releaseForTermination();
    // The host is started, not suspended and in preventLock, and both arguments are true, so
    // standby and video would be claimed here. That nothing is held is due to the termination
    // alone.
    part->refreshSessionSleepActivity(true, true);
    part->refreshStandbySleepActivity();
    EXPECT_TRUE(power->heldActivities().empty()) << "nothing is claimed after termination";
    EXPECT_FALSE(part->powerSourceTimerRunning());
    scheduler->runUntilIdle();  // the log lines still queued
}

// Two rules work together: unforced input within 0.75 s of the last accepted declaration is
// ignored, and each assertion has its own release 2 s after it was declared, whatever is declared
// later.
TEST(RemoteWakeCoordinator, ThrottlesUnforcedInputAndReleasesEachAssertionAfterTwoSeconds) {
    auto scheduler = VirtualScheduler::create();
    auto power = platform::SimPower::create();
    RemoteWakeCoordinator wake(power, scheduler->clock(), scheduler->mainQueue());
    auto held = [&] {
        std::vector<uint32_t> ids;
        for (const auto& [id, assertion] : power->heldAssertions()) ids.push_back(id);
        return ids;
    };
    scheduler->advance(100);
    wake.noteRemoteInput(false);  // t = 100: declared (id 1)
    scheduler->advance(0.5);
    wake.noteRemoteInput(false);  // t = 100.5: throttled
    EXPECT_EQ(held(), std::vector<uint32_t>{1});
    scheduler->advance(0.1);
    // Only 0.6 s after id 1, so unforced input would still be throttled.
    wake.noteRemoteInput(true);  // t = 100.6: forced (id 2), moves the mark
    scheduler->advance(0.7);
    // 1.3 s after id 1 but 0.7 s after the forced one: it is ignored only because forced input
    // moves the mark too.
    wake.noteRemoteInput(false);  // t = 101.3: within 0.75 s of the forced one
    EXPECT_EQ(held(), (std::vector<uint32_t>{1, 2}));
    scheduler->advance(0.7);  // t = 102.0: id 1 released exactly 2 s after it was declared
    EXPECT_EQ(held(), std::vector<uint32_t>{2});
    // 1.4 s after the mark at 100.6, so it is accepted while id 2 is still held.
    wake.noteRemoteInput(false);  // t = 102.0: accepted (id 3)
    scheduler->advance(0.59);
    EXPECT_EQ(held(), (std::vector<uint32_t>{2, 3}));
    // Id 2 was declared at 100.6 and ends here; a step earlier, at 102.59, it was still held.
    scheduler->advance(0.01);  // t = 102.6
    EXPECT_EQ(held(), std::vector<uint32_t>{3});
    // t = 104.0: id 3 from 102.0 has had its two seconds.
    scheduler->advance(1.4);
    EXPECT_TRUE(held().empty());

    // A failed declaration queues nothing.
    power->setDeclareStatus(UserActivityType::remote, -1);
    // Forced, so the throttle cannot be the reason that no release is waiting afterwards.
    wake.noteRemoteInput(true);
    EXPECT_EQ(scheduler->pendingCount(), 0u);
}

// Counted from the first declaration, the accepted ones come about every 0.75 s and live for 2 s:
// those at 0, 0.75 and 1.5 s overlap, and the first is gone before the one at about 2.25 s.
TEST(RemoteWakeCoordinator, SteadyInputOverlapsAtMostThreeAssertions) {
    auto scheduler = VirtualScheduler::create();
    auto power = platform::SimPower::create();
    RemoteWakeCoordinator wake(power, scheduler->clock(), scheduler->mainQueue());
    size_t most = 0;
    for (int i = 0; i < 600; ++i) {  // a pointer frame every 10 ms for 6 s
        wake.noteRemoteInput(false);
        // Measured right after each input, when a new assertion has just been added and the number
        // is at its highest.
        most = std::max(most, power->heldAssertions().size());
        scheduler->advance(0.01);
    }
    EXPECT_EQ(most, 3u);
}

TEST(IdleSleepPreventionActivity, AcquiresOnceAndNeverAfterInvalidation) {
    // The log and the counter live outside the inner blocks, because the activity can still call
    // its release function while it is being destroyed at the end of a block.
    std::vector<std::string> calls;
    int next = 0;
    {
        // Each acquisition returns the next number, so a release in the log tells which token was
        // given back.
        IdleSleepPreventionActivity<int> activity([&] { calls.push_back("acquire"); return ++next; },
                                                  [&](int token) { calls.push_back("release " + std::to_string(token)); });
        activity.update(true, true, false);
        // The same conditions again while the token is held must not acquire a second one.
        activity.update(true, true, false);
        EXPECT_TRUE(activity.isActive());
        activity.update(true, true, true);  // an active session gives it back
        // No token is held at this point and the first condition is missing, so this adds nothing
        // to the log.
        activity.update(false, true, false);
        activity.update(true, true, false);
        // Releases token 2 for good. The update after it is ignored, and the destructor finds
        // nothing left to release, so "release 2" appears once.
        activity.invalidate();
        activity.update(true, true, false);
        EXPECT_FALSE(activity.isActive());
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"acquire", "release 1", "acquire", "release 2"}));

    calls.clear();
    {
        IdleSleepPreventionActivity<int> activity([&] { calls.push_back("acquire"); return 9; },
                                                  [&](int token) { calls.push_back("release " + std::to_string(token)); });
        activity.update(true, true, false);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"acquire", "release 9"})) << "destruction releases";
}

}  // namespace
}  // namespace tavelo
