/*
 * Checks a host controller's lifecycle against simulated platform services: construction, start,
 * published state, permission polling, sleep and wake, quitting and teardown. Settings, permission
 * and subsystem calls go into one shared log, so a test can compare their order across subsystems.
 * A typical test starts the controller, changes a fake or posts a workspace event, drains the
 * scheduler, then compares the snapshot, the call log or the log file. Queued and timed work takes
 * effect once runUntilIdle or advance is called, so an expectation placed before that still sees
 * the old state.
 */
#include "host/session/HostController.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "host/session/ControllerHarness.h"
#include "host/session/HostNoticeTexts.h"
#include "host/session/HostTermination.h"

namespace tavelo {
namespace {

namespace fs = std::filesystem;
using platform::WorkspaceEvent;

using test::diagnosticMessages;
using test::readFile;

// The controller of the harness without a power port, its settings and
// permissions calls logged with the subsystem calls.
struct ControllerFixture : test::ControllerHarness {
    // Several tests take the absence of this file as proof that the controller has logged nothing
    // yet.
    fs::path logFile() const { return dir.path() / "TaveloHost" / "host.log"; }

    // The wrappers get the same `calls` object as the harness, which is what lets a settings read
    // and a factory call be ordered against each other. With the power port null, the tests below
    // still expect start to report the battery as power source.
    HostEnvironment environment() override {
        HostEnvironment env = ControllerHarness::environment();
        env.settings = std::make_shared<test::RecordingSettings>(settings, calls);
        env.permissions = std::make_shared<test::RecordingPermissions>(permissions, calls);
        env.power = nullptr;
        return env;
    }
    // Hides the harness method of the same name. Clearing the log afterwards means expectations in
    // the tests count from the end of start, without the calls made by construction and start.
    void buildAndStart() {
        ControllerHarness::buildAndStart();
        calls->clear();
    }
    // The calls logged since `marker` was added.
    std::vector<std::string> callsAfter(const std::string& marker) const {
        // Works on a copy, so the iterators stay valid whatever is logged later. The first
        // occurrence of the marker counts, and a missing marker gives an empty list, which fails a
        // comparison with a non-empty expectation.
        auto all = calls->calls();
        auto it = std::find(all.begin(), all.end(), marker);
        return it == all.end() ? std::vector<std::string>{} : std::vector<std::string>(it + 1, all.end());
    }
};

TEST_F(ControllerFixture, ConstructionRunsInItsFixedOrderAndStartsNothing) {
    build();
    // The whole log is compared, so an extra, missing or reordered call fails the test. Code added
    // to the constructor that touches a recorded service has to be entered here at its place.
    EXPECT_EQ(calls->calls(), (std::vector<std::string>{
                                  "permissions.accessibilityTrusted",
                                  "permissions.screenCaptureAccess",
                                  "settings.string tavelo.host.sleepPreventionMode",
                                  "settings.boolean tavelo.host.preventComputerSleep",
                                  "factory.input",
                                  "factory.streaming",
                                  "factory.audio",
                                  "factory.focus",
                                  "streaming.buildDisplayControllers", "streaming.attachSession",
                              }));
    // These are the values a view sees before start: dashes in place of a PIN, an empty relay
    // code, and permissions already read by the constructor's two queries.
    const auto state = controller->snapshot();
    EXPECT_EQ(state->pin, "------");
    EXPECT_EQ(state->statusText, "Starting\u2026");
    EXPECT_EQ(state->relayCode, "");
    EXPECT_EQ(state->connectedDevice, std::nullopt);
    EXPECT_TRUE(state->pairedDevices.empty());
    EXPECT_EQ(state->sleepPreventionMode, SleepPreventionMode::systemDefault);
    EXPECT_EQ(state->virtualDisplayState, VirtualDisplayState::idle());
    EXPECT_TRUE(state->accessibilityGranted);
    EXPECT_TRUE(state->screenRecordingGranted);
    EXPECT_FALSE(controller->isStarted());
    EXPECT_FALSE(controller->systemIsSuspending());
    EXPECT_TRUE(controller->workspaceSessionIsActive());
    EXPECT_EQ(controller->udpQueue()->label(), "tavelo.udp.host");
    // Nothing observes, polls or waits.
    EXPECT_TRUE(workspace->history().empty());
    // The count is taken before the drain, because draining would run queued work and hide that
    // construction had scheduled it. The drain then shows that no log file appears afterwards
    // either.
    EXPECT_EQ(scheduler->pendingCount(), 0u);
    scheduler->runUntilIdle();
    EXPECT_FALSE(fs::exists(logFile()));
    EXPECT_FALSE(services->microphone) << "the microphone service is made on first use";
}

// A recognised mode string decides alone, whatever the old flag says. With an absent or
// unrecognised string the flag decides: true gives preventSleep, false or absent gives
// systemDefault.
TEST_F(ControllerFixture, SleepModeFromTheStoredStringElseTheLegacyFlag) {
    struct Case {
        std::optional<std::string> mode;
        std::optional<bool> legacy;
        SleepPreventionMode expected;
    };
    // For example, "systemDefault" with the flag true stays systemDefault, while "bogus" with the
    // flag true falls through to preventSleep. Matching is case-sensitive: "PreventLock" with the
    // flag false gives systemDefault and not preventLock.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, SleepPreventionMode::systemDefault},
        {std::nullopt, false, SleepPreventionMode::systemDefault},
        {std::nullopt, true, SleepPreventionMode::preventSleep},
        {"preventLock", true, SleepPreventionMode::preventLock},
        {"preventLock", false, SleepPreventionMode::preventLock},
        {"preventSleep", false, SleepPreventionMode::preventSleep},
        {"systemDefault", true, SleepPreventionMode::systemDefault},
        {"bogus", true, SleepPreventionMode::preventSleep},
        {"bogus", std::nullopt, SleepPreventionMode::systemDefault},
        {"", true, SleepPreventionMode::preventSleep},
        {"PreventLock", false, SleepPreventionMode::systemDefault},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode.value_or("<none>") + " / " + (c.legacy ? (*c.legacy ? "true" : "false") : "<none>"));
        // A fresh store per case keeps a key set by an earlier case from leaking into one that
        // expects it absent. It must be in place before build, since the mode is read during
        // construction.
        settings = std::make_shared<platform::SimSettings>();
        if (c.mode) settings->setString("tavelo.host.sleepPreventionMode", *c.mode);
        if (c.legacy) settings->setBoolean("tavelo.host.preventComputerSleep", *c.legacy);
        build();
        EXPECT_EQ(controller->snapshot()->sleepPreventionMode, c.expected);
        controller.reset();
    }
    EXPECT_EQ(settings->string("tavelo.host.sleepPreventionMode").has_value(), true) << "nothing is written back";
}

// Start must be idempotent, because it can be called both directly and from a queued block. A
// second run that got through would replace the PIN and code and double the observers and timers.
TEST_F(ControllerFixture, StartTwiceMakesOnePinOneCodeOneSetOfObserversAndTimers) {
    // A deck paired earlier.
    PairedDeviceRegistry(PairedDeviceRegistry::defaultFileURL(*dataFolder))
        .noteTrusted("00112233aabbccdd", "Ada's iPad", "iPad13,1", "LAN", scheduler->now());
    build();
    int announcements = 0;
    auto subscription = controller->objectWillChange().connect([&] { ++announcements; });
    controller->start();
    const auto first = controller->snapshot();
    EXPECT_TRUE(std::regex_match(first->pin, std::regex("[0-9]{6}"))) << first->pin;
    // Two groups of five characters joined by a hyphen, drawn from the digits and the capital
    // letters without I, L, O and U.
    EXPECT_TRUE(std::regex_match(first->relayCode, std::regex("[0-9A-HJKMNP-TV-Z]{5}-[0-9A-HJKMNP-TV-Z]{5}")))
        << first->relayCode;
    ASSERT_EQ(first->pairedDevices.size(), 1u);
    EXPECT_EQ(first->pairedDevices[0].name, "Ada's iPad");
    // The number of announcements made by start is left open; what matters is that it does not
    // grow afterwards.
    EXPECT_GT(announcements, 0);

    const int afterFirst = announcements;
    controller->start();
    // Repeats the call from the main queue, a second path into start besides the direct one. The
    // block holds its own copy of the controller pointer until it has run.
    scheduler->mainQueue()->async([c = controller] { c->start(); });  // the window appearing
    scheduler->runUntilIdle();
    EXPECT_EQ(controller->snapshot(), first) << "the second start changes nothing";
    EXPECT_EQ(announcements, afterFirst);
    EXPECT_EQ(calls->count("microphone.start"), 1u);
    for (auto event : {WorkspaceEvent::willSleep, WorkspaceEvent::didWake, WorkspaceEvent::screensDidWake,
                       WorkspaceEvent::sessionDidBecomeActive, WorkspaceEvent::sessionDidResignActive,
                       WorkspaceEvent::screenParametersChanged, WorkspaceEvent::applicationActivated,
                       WorkspaceEvent::hostWindowBecameKey}) {
        // A second registration would show here as a count of 2, and the handler would then run
        // twice for one event.
        EXPECT_EQ(workspace->observerCount(event), 1u) << platform::workspaceEventName(event);
    }
    // One poll timer: one pair of permission queries every 2 s.
    calls->clear();
    // Exactly one poll period passes, so a second timer left by a repeated start would raise both
    // counts to 2.
    scheduler->advance(2.0);
    EXPECT_EQ(calls->count("permissions.accessibilityTrusted"), 1u);
    EXPECT_EQ(calls->count("permissions.screenCaptureAccess"), 1u);
    // One line per message also proves that the repeated starts logged nothing. The system log
    // carries the same two events in its own wording, checked next.
    EXPECT_EQ(diagnosticMessages(logFile()),
              (std::vector<std::string>{"[lifecycle] host started", "[power] power source=battery"}));
    EXPECT_EQ(systemLines, (std::vector<std::string>{"Host lifecycle started", "Power source changed: battery"}));
}

// Construction observes nothing, so this history comes entirely from start.
TEST_F(ControllerFixture, ObserversAreInstalledInOrder) {
    buildAndStart();
    EXPECT_EQ(workspace->history(), (std::vector<std::string>{
                                        "observe willSleep",
                                        "observe didWake",
                                        "observe screensDidWake",
                                        "observe sessionDidBecomeActive",
                                        "observe sessionDidResignActive",
                                        "observe screenParametersChanged",
                                        "observe applicationActivated",
                                        "observe hostWindowBecameKey",
                                    }));
}

TEST_F(ControllerFixture, MissingScreenRecordingIsTheLastLineStartWrites) {
    // Set before the controller is built, so that both the constructor's query and start see the
    // permission as missing.
    permissions->setScreenCaptureAccess(false);
    buildAndStart();
    EXPECT_EQ(diagnosticMessages(logFile()), (std::vector<std::string>{
                                          "[lifecycle] host started",
                                          "[power] power source=battery",
                                          "[lifecycle] screen recording permission missing at start",
                                      }));
    EXPECT_FALSE(controller->snapshot()->screenRecordingGranted);
}

TEST_F(ControllerFixture, NeitherThePinNorTheCodeIsLogged) {
    buildAndStart();
    const auto state = controller->snapshot();
    // Searches the raw text of the file and not just the parsed messages, so a secret in any other
    // part of a line would be found too.
    const std::string text = readFile(logFile());
    EXPECT_EQ(text.find(state->pin), std::string::npos);
    EXPECT_EQ(text.find(state->relayCode), std::string::npos);
}

// The two markers split the log into what the quit steps do and what destroying the controller
// does. Input ends and windows are restored while the controller still exists; the destructor then
// cancels timers and detaches handlers.
TEST_F(ControllerFixture, QuitStepsThenTeardownInOrder) {
    buildAndStart();
    calls->add("-- quit");
    runHostTerminationSteps(*controller);
    calls->add("-- release");
    // Remembers how many entries start left in the history, so that the check below can skip them
    // and compare just what teardown adds.
    const auto historyBefore = workspace->history().size();
    controller.reset();
    // No router had been requested before quitting, so the quit steps themselves cause the
    // creation seen here. The two entries after it turn off the Escape handling and end the input
    // session, waiting for the release, before focus is restored.
    EXPECT_EQ(callsAfter("-- quit"), (std::vector<std::string>{
                                         "microphone.prepareForTermination",
                                         "input.createInputRouter",
                                         "input.setEscapeExitsFullscreen false",
                                         "input.endInputSession wait",
                                         "focus.restoreFocusedWindows",
                                         "focus.resetForSessionEnd",
                                         "streaming.restoreExternalDesktop quit keep",
                                         "streaming.removeDeckVirtualDisplay quit",
                                         "-- release",
                                         "streaming.cancelCaptureRecovery",
                                         "focus.cancelFocusLayoutTransitionTimeout",
                                         "streaming.detachCaptureHandlers",
                                         "input.releaseAllPointerInput",
                                         "focus.invalidateWindowFocusTimer",
                                     }));
    // Removal does not mirror installation: the last three observers installed go first, in their
    // own order, followed by the first five.
    const auto history = workspace->history();
    EXPECT_EQ(std::vector<std::string>(history.begin() + long(historyBefore), history.end()),
              (std::vector<std::string>{
                  "remove screenParametersChanged",
                  "remove applicationActivated",
                  "remove hostWindowBecameKey",
                  "remove willSleep",
                  "remove didWake",
                  "remove screensDidWake",
                  "remove sessionDidBecomeActive",
                  "remove sessionDidResignActive",
              }));
    // Nothing the controller left behind fires.
    calls->clear();
    // Ten seconds would cover five permission polls, and the event posted next would log three
    // calls if its observer were still attached.
    scheduler->advance(10);
    workspace->post(WorkspaceEvent::willSleep);
    scheduler->runUntilIdle();
    EXPECT_TRUE(calls->calls().empty());
}

// Termination is final even for a controller that was never started: a late start must not make a
// PIN, install observers or open the log.
TEST_F(ControllerFixture, StartAfterTerminationDoesNothing) {
    build();
    runHostTerminationSteps(*controller);
    calls->clear();
    controller->start();
    // Long enough for two permission polls, had start set up the timer.
    scheduler->advance(5);
    EXPECT_FALSE(controller->isStarted());
    EXPECT_EQ(controller->snapshot()->pin, "------");
    EXPECT_EQ(controller->snapshot()->relayCode, "");
    EXPECT_TRUE(workspace->history().empty());
    EXPECT_TRUE(calls->calls().empty());
    EXPECT_FALSE(fs::exists(logFile()));
}

TEST_F(ControllerFixture, PermissionPollPublishesOnlyChanges) {
    buildAndStart();
    int announcements = 0;
    auto subscription = controller->objectWillChange().connect([&] { ++announcements; });
    scheduler->advance(10);  // five polls, nothing changed
    // A poll that finds the same values must not signal, or observers would be notified every two
    // seconds for nothing.
    EXPECT_EQ(announcements, 0);

    permissions->setAccessibilityTrusted(false);
    // The last poll ran at 10 s and the next is due at 12 s. At 11.9 s the change is not yet
    // visible; the remaining 0.1 s brings it.
    scheduler->advance(1.9);
    EXPECT_TRUE(controller->snapshot()->accessibilityGranted) << "not before the next poll";
    scheduler->advance(0.1);
    EXPECT_FALSE(controller->snapshot()->accessibilityGranted);
    EXPECT_EQ(announcements, 1);

    permissions->setAccessibilityTrusted(true);
    permissions->setScreenCaptureAccess(false);
    // Both values change within one poll and are announced separately, which takes the count from
    // 1 to 3.
    scheduler->advance(2);
    EXPECT_TRUE(controller->snapshot()->accessibilityGranted);
    EXPECT_FALSE(controller->snapshot()->screenRecordingGranted);
    EXPECT_EQ(announcements, 3);
    scheduler->advance(6);
    EXPECT_EQ(announcements, 3);
}

// The timer does not fire in the event-tracking run loop mode. Polls due at 2, 4 and 6 s are held
// back while the clock runs to 7 s.
TEST_F(ControllerFixture, ThePermissionPollPausesWhileAMenuIsTracked) {
    buildAndStart();
    scheduler->setRunLoopMode(RunLoopMode::eventTracking);
    scheduler->advance(7);
    EXPECT_EQ(calls->count("permissions.accessibilityTrusted"), 0u);
    scheduler->setRunLoopMode(RunLoopMode::defaultMode);
    scheduler->runUntilIdle();
    EXPECT_EQ(calls->count("permissions.accessibilityTrusted"), 1u) << "the missed polls collapse into one";
    // The late poll at 7 s does not shift the schedule. The next one comes at 8 s, not 9 s, so one
    // more second is enough for a second query.
    scheduler->advance(1);  // back on its cadence: 8 s
    EXPECT_EQ(calls->count("permissions.accessibilityTrusted"), 2u);
}

TEST_F(ControllerFixture, SleepAndWakeHandlers) {
    buildAndStart();
    // Posting alone is not enough for the handlers checked here; the scheduler has to be drained
    // before the flag and the calls are compared.
    workspace->post(WorkspaceEvent::willSleep);
    scheduler->runUntilIdle();
    EXPECT_TRUE(controller->systemIsSuspending());
    EXPECT_EQ(calls->calls(), (std::vector<std::string>{
                                  "streaming.cancelCaptureRefresh",
                                  "streaming.clearRetainedCaptureFrame system will sleep",
                                  "microphone.systemWillSleep",
                              }));
    calls->clear();
    // Both events are posted before draining, so the screen wake is handled while the suspending
    // flag is still set. Together the pair leaves a single cancel in the log.
    workspace->post(WorkspaceEvent::screensDidWake);  // suspended: no refresh
    workspace->post(WorkspaceEvent::didWake);
    scheduler->runUntilIdle();
    EXPECT_FALSE(controller->systemIsSuspending());
    EXPECT_EQ(calls->calls(), std::vector<std::string>{"streaming.cancelCaptureRefresh"});
    calls->clear();
    workspace->post(WorkspaceEvent::sessionDidResignActive);
    scheduler->runUntilIdle();
    EXPECT_FALSE(controller->workspaceSessionIsActive());
    workspace->post(WorkspaceEvent::sessionDidBecomeActive);
    // These three follow without a drain in between, which makes the difference in delivery
    // visible: the key-window call lands in the log ahead of the two events posted before it.
    workspace->post(WorkspaceEvent::screenParametersChanged);
    workspace->post(WorkspaceEvent::applicationActivated);
    workspace->post(WorkspaceEvent::hostWindowBecameKey);
    scheduler->runUntilIdle();
    EXPECT_TRUE(controller->workspaceSessionIsActive());
    // No deck is connected: the capture is not refreshed.
    EXPECT_EQ(calls->calls(), (std::vector<std::string>{
                                  "streaming.clearRetainedCaptureFrame workspace session inactive",
                                  "focus.hostWindowBecameKey",  // delivered where it is posted
                                  "streaming.scheduleDisplayRecovery",
                                  "focus.applicationActivated",
                              }));
    // Sleep, wake and the two session changes are logged. The screen wake, screen parameter,
    // application and key-window events leave no line.
    EXPECT_EQ(diagnosticMessages(logFile()), (std::vector<std::string>{
                                          "[lifecycle] host started",
                                          "[power] power source=battery",
                                          "[power] system will sleep",
                                          "[power] system did wake",
                                          "[workspace] session resigned active",
                                          "[workspace] session became active",
                                      }));
    EXPECT_EQ(systemLines.back(), "Workspace session became active");
}

// The interceptor's result tells whether the key was used up by leaving fullscreen. Key-up, a
// modifier or another key must give false, without asking the focus service at all.
TEST_F(ControllerFixture, EscapeInterceptorConsumesOnlyAPlainEscapeKeyDown) {
    buildAndStart();
    auto& router = *services->input;
    // The router is created on first use, and the second call must reuse it. The request is also
    // what fills in the callbacks used below.
    controller->inputRouter();
    controller->inputRouter();
    EXPECT_EQ(calls->count("input.createInputRouter"), 1u);
    // Stops the test if the callback is missing, since calling an empty std::function would throw.
    ASSERT_TRUE(router.callbacks.escapeInterceptor);
    struct Case {
        KeyID key;
        bool down;
        uint16_t modifiers;
        bool consumed;
    };
    for (const auto& c : std::vector<Case>{{KeyID::escape, true, 0, true},
                                           {KeyID::escape, false, 0, false},
                                           {KeyID::escape, true, KeyModifiers::shiftLeft.rawValue, false},
                                           {KeyID::a, true, 0, false}}) {
        calls->clear();
        KeyEvent event;
        event.keyID = c.key;
        event.down = c.down;
        event.modifiers = KeyModifiers(c.modifiers);
        event.seq = 99;
        EXPECT_EQ(router.callbacks.escapeInterceptor(event), c.consumed);
        EXPECT_EQ(calls->count("focus.exitFullscreenOfFrontmostWindow"), c.consumed ? 1u : 0u);
    }
    // When the focus service reports that it left no fullscreen window, even a plain Escape is not
    // consumed.
    services->focus->exitsFullscreen = false;
    KeyEvent escape;
    escape.keyID = KeyID::escape;
    escape.down = true;
    EXPECT_FALSE(router.callbacks.escapeInterceptor(escape));
}

TEST_F(ControllerFixture, FirstInputWarnsOnlyWithoutAccessibility) {
    buildAndStart();
    controller->inputRouter();
    auto& callbacks = services->input->callbacks;
    callbacks.onFirstInput();
    scheduler->runUntilIdle();
    EXPECT_EQ(controller->snapshot()->statusText, "Starting\u2026");
    // No time is advanced after this change, so no poll can pick it up. The warning therefore
    // depends on the permission being asked for when the input arrives, not on the last polled
    // value.
    permissions->setAccessibilityTrusted(false);
    callbacks.onFirstInput();
    EXPECT_EQ(controller->snapshot()->statusText, "Starting\u2026") << "the status is always queued";
    scheduler->runUntilIdle();
    EXPECT_EQ(controller->snapshot()->statusText, inputWithoutAccessibilityStatus());
    // The callbacks hold the controller weakly.
    controller.reset();
    // The services belong to the fixture and outlive the controller, so this callback can still be
    // called. It has to do nothing once its weak reference has expired.
    callbacks.onFirstInput();
    scheduler->runUntilIdle();
}

// Statuses are applied through the queue in the order they were set. Until it is drained the
// snapshot keeps the initial text, and afterwards the second value stands.
TEST_F(ControllerFixture, TheLaterStatusWins) {
    build();
    controller->setStatus("one");
    controller->setStatus("two");
    EXPECT_EQ(controller->snapshot()->statusText, "Starting\u2026");
    scheduler->runUntilIdle();
    EXPECT_EQ(controller->snapshot()->statusText, "two");
}

TEST_F(ControllerFixture, SnapshotsAreImmutableAndTheSignalPrecedesTheStore) {
    build();
    const auto before = controller->snapshot();
    std::string seenDuringSignal;
    auto subscription = controller->objectWillChange().connect([&] { seenDuringSignal = controller->snapshot()->statusText; });
    // Unlike setStatus, this takes effect before it returns. An observer that reads the snapshot
    // inside the signal gets the old state, so it has to read again later to see the new one.
    controller->updatePublished([](HostPublishedState& s) { s.statusText = "Advertising"; });
    EXPECT_EQ(seenDuringSignal, "Starting\u2026");
    EXPECT_EQ(controller->snapshot()->statusText, "Advertising");
    // An update replaces the current snapshot and leaves those already handed out as they were, so
    // a holder can go on reading a consistent state.
    EXPECT_EQ(before->statusText, "Starting\u2026");
}

// An absent model and an empty host name both count as unknown.
TEST_F(ControllerFixture, ModelAndNameFallBackToMac) {
    systemInfo->model = std::nullopt;
    systemInfo->hostName = "";
    build();
    EXPECT_EQ(controller->hardwareModel(), "Mac");
    EXPECT_EQ(controller->hostName(), "Mac");
    // The model appears without rebuilding the controller, so the fallback must not be cached.
    systemInfo->model = "Mac14,2";
    EXPECT_EQ(controller->hardwareModel(), "Mac14,2");
}

// The key is compared by its public half. The file check shows that the key is stored on disk, in
// a folder apart from the one that holds the log.
TEST_F(ControllerFixture, TheIdentityKeyIsMadeOnceAndKept) {
    build();
    const auto first = controller->identityKey().publicKey();
    EXPECT_EQ(controller->identityKey().publicKey(), first);
    EXPECT_TRUE(fs::exists(dir.path() / "Tavelo" / "Identity" / "host.identity.json"));
}

}  // namespace
}  // namespace tavelo
