/*
 * Checks how voice-input sessions turn into key presses, input switches and status reports. The
 * fixture builds a coordinator over simulated audio, settings and event posting, with a virtual
 * clock that stands at 1.0 s when a test begins. Tests adjust the fixture, call make(), send
 * start, stop or cancel controls and move time forward, then compare the recorded keys, statuses
 * and diagnostics. Audio frames are fed and played by hand, because the end of a session can
 * depend on what has been heard.
 */
#include "host/audio/HostVoiceInputCoordinator.h"

#include <gtest/gtest.h>

#include "base/runtime/VirtualScheduler.h"
#include "host/audio/KeyboardInjectorHotkeys.h"
#include "host/audio/MainQueueWakeScheduler.h"
#include "host/audio/SettingsMicRecoveryStore.h"
#include "platform/sim/SimAudioSystem.h"
#include "platform/sim/SimEventPoster.h"
#include "platform/sim/SimSettings.h"
#include "support/SimMicrophone.h"

namespace tavelo::test {
namespace {

constexpr uint32_t A = 11, B = 12, C = 13;

// A key event with the scheduler time in seconds at which it was sent. Equality compares that time
// exactly, so it suits events sent during a handle() call; those that come from timers are
// compared with EXPECT_NEAR.
struct KeyAt {
    KeyID key;
    bool down;
    double at;
    bool operator==(const KeyAt&) const = default;
};
// Lets GoogleTest print a readable key and time when a comparison fails.
std::ostream& operator<<(std::ostream& os, const KeyAt& k) {
    return os << HostVoiceInputCoordinator::keyName(k.key) << (k.down ? " down @" : " up @") << k.at;
}

// Holds the coordinator's surroundings and records what it sends out. The callbacks capture this,
// so a fixture must not move once make() has run. The coordinator does not exist before that call,
// which leaves room to change settings first.
struct CoordinatorFixture {
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<platform::SimAudioSystem> audio = platform::SimAudioSystem::create();
    std::shared_ptr<platform::SimSettings> settings = std::make_shared<platform::SimSettings>();
    std::shared_ptr<platform::SimEventPoster> poster = std::make_shared<platform::SimEventPoster>();
    std::shared_ptr<MicPlayoutBuffer> buffer = std::make_shared<MicPlayoutBuffer>();
    HostMicAvailability availability;
    bool chinese = false;
    std::vector<KeyAt> keys;
    std::vector<std::pair<MicStatus, double>> statuses;
    std::vector<std::string> diagnostics;
    std::shared_ptr<HostVoiceInputCoordinator> coordinator;

    CoordinatorFixture() {
        installDriverAndUsbMicrophone(*audio);
        // These values describe a host on which a start is accepted. A refusal test turns off the
        // one condition it is about and leaves the rest.
        availability.driverInstalled = true;
        availability.virtualMicrophoneLive = true;
        availability.routeDeviceLive = true;
        availability.loopbackInputUID = "com.tavelo.host.mic";
        availability.canPressKeys = true;
        // Moves the clock to 1.0, the base of the times expected in the tests: a key pressed at
        // once has the time 1.0.
        scheduler->advance(1.0);
    }
    // Builds the coordinator from the fixture's present state. The chinese flag is copied here and
    // has to be set before; availability is asked for through a callback, so later changes to it
    // are seen as well.
    void make() {
        HostVoiceInputCoordinator::Collaborators c;
        c.now = [this] { return scheduler->uptime(); };
        c.scheduler = std::make_shared<MainQueueWakeScheduler>(scheduler->mainQueue(), scheduler->clock());
        // Key presses of a session arrive in the callback and are stored with their time. The
        // poster is a second way out, through which the crash recovery test sees its key release.
        c.keyboard = std::make_shared<KeyboardInjectorHotkeys>(
            [this](const KeyEvent& e) { keys.push_back({e.keyID, e.down, scheduler->uptime()}); }, poster);
        c.inputs = audio;
        c.recovery = std::make_shared<SettingsMicRecoveryStore>(settings);
        c.playback = buffer;
        c.availability = [this] { return availability; };
        c.usesChinese = chinese;
        coordinator = HostVoiceInputCoordinator::create(std::move(c));
        // Both callbacks are attached before a control is handled, so the status of the very first
        // start is caught.
        coordinator->sendStatus = [this](const MicStatus& s) { statuses.emplace_back(s, scheduler->uptime()); };
        coordinator->onDiagnostic = [this](const std::string& d) { diagnostics.push_back(d); };
    }
    // Builds a control with the usual choices: dictation, a held key, no input switch. The hotkey
    // is right Option in every control made here, stops and cancels included; a test that needs
    // another one overwrites it.
    static MicControl control(uint32_t id, MicControlAction action, MicPurpose purpose = MicPurpose::dictation,
                              MicHotkeyMode mode = MicHotkeyMode::hold, bool switchInput = false, uint32_t lastSeq = 0) {
        MicControl c;
        c.sessionID = id;
        c.action = action;
        c.purpose = purpose;
        c.hotkey = KeyID::optionRight;
        c.hotkeyMode = mode;
        if (switchInput) c.flags = MicControlFlags::switchDefaultInput;
        // Number of the last frame the session sent. In a stop, the default 0 stands for a session
        // that sent none.
        c.lastSeq = lastSeq;
        return c;
    }
    // The second argument stays 1 throughout, the same value that feed() gives its frames as their
    // generation.
    void handle(const MicControl& c) { coordinator->handle(c, 1); }
    // Frames 1...n of generation 1, 480 samples each, arriving now.
    void feed(uint32_t n) {
        // Numbering starts at 1 on every call, so a second call would push the same frame numbers
        // again and not continue the series.
        const std::vector<float> frame(480, 0.1F);
        buffer->withState([&](MicJitterBuffer& b) {
            for (uint32_t s = 1; s <= n; ++s) b.push(frame, 1, s, 0, scheduler->uptime());
        });
        // Marks when sound last arrived. The silence limit is measured from this mark, and some
        // tests move it alone, without pushing frames.
        buffer->setFrameClock(scheduler->uptime());
    }
    // Takes samples out of the buffer as playback would and drops them. Five frames of 480 are
    // 2,400 samples.
    void play(size_t samples) {
        std::vector<float> out(samples);
        buffer->withState([&](MicJitterBuffer& b) { b.pull(out, scheduler->uptime()); });
    }
    // Takes an absolute time, which must not lie before the present one, and advances by the
    // difference.
    void advanceTo(double t) { scheduler->advance(t - scheduler->uptime()); }
    // Keeps session and state and leaves out times, reasons and texts, for tests where just the
    // order of reports counts.
    std::vector<std::pair<uint32_t, MicStatusState>> statusStates() const {
        std::vector<std::pair<uint32_t, MicStatusState>> out;
        for (const auto& [s, at] : statuses) out.emplace_back(s.sessionID, s.state);
        return out;
    }
};

TEST(HostVoiceInputCoordinator, HoldPressesAtTheStartAndReleasesAfterTheLastFramePlayed) {
    CoordinatorFixture f;
    f.make();
    f.handle(f.control(A, MicControlAction::start));
    f.feed(5);
    f.advanceTo(1.3);
    // The stop names frame 5 as the last, so the key has to stay down past 1.3, until that frame
    // has been played.
    f.handle(f.control(A, MicControlAction::stop, MicPurpose::dictation, MicHotkeyMode::hold, false, 5));
    f.advanceTo(1.4);
    f.play(2'400);  // the last frame has played at 1.4
    f.advanceTo(3.0);
    EXPECT_EQ(f.keys.size(), 2U);
    EXPECT_EQ(f.keys[0], (KeyAt{KeyID::optionRight, true, 1.0}));
    EXPECT_FALSE(f.keys[1].down);
    EXPECT_NEAR(f.keys[1].at, 1.52, 0.011);  // drained + 0.12, seen at the next 10 ms poll
    EXPECT_EQ(f.statusStates(), (std::vector<std::pair<uint32_t, MicStatusState>>{{A, MicStatusState::active},
                                                                                  {A, MicStatusState::ready}}));
    EXPECT_TRUE(f.coordinator->isIdle());
}

TEST(HostVoiceInputCoordinator, ToggleTapsAtTheStartAndAgainAtTheEnd) {
    CoordinatorFixture f;
    f.make();
    // No frames are fed and the stop reports none, but the first tap has already gone out, so a
    // second tap is still needed to end the other side's dictation.
    f.handle(f.control(A, MicControlAction::start, MicPurpose::dictation, MicHotkeyMode::toggle));
    f.advanceTo(1.5);
    f.handle(f.control(A, MicControlAction::stop, MicPurpose::dictation, MicHotkeyMode::toggle));
    f.advanceTo(3.0);
    // A tap lasts 0.06 s. The closing one comes 0.12 s after the stop at 1.5, so down at 1.62 and
    // up at 1.68.
    const std::vector<KeyAt> expected{{KeyID::optionRight, true, 1.0},
                                      {KeyID::optionRight, false, 1.06},
                                      {KeyID::optionRight, true, 1.62},
                                      {KeyID::optionRight, false, 1.68}};
    ASSERT_EQ(f.keys.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(f.keys[i].down, expected[i].down);
        EXPECT_NEAR(f.keys[i].at, expected[i].at, 1e-9) << i;
    }
}

TEST(HostVoiceInputCoordinator, AStopWithoutFramesBeforeThePressPressesNothing) {
    CoordinatorFixture f;
    f.make();
    f.handle(f.control(A, MicControlAction::start, MicPurpose::dictation, MicHotkeyMode::hold, true));
    EXPECT_EQ(f.audio->defaultInputUID(), "com.tavelo.host.mic");
    // Falls between the input switch at 1.0 and the press, which a start that switches the input
    // delays by 0.15 s to 1.15. At this point the key can still be left alone.
    f.advanceTo(1.05);
    f.handle(f.control(A, MicControlAction::stop));
    f.advanceTo(3.0);
    EXPECT_TRUE(f.keys.empty());
    // The session still reports its start and its end although no key was pressed, so the sender
    // is not left waiting.
    EXPECT_EQ(f.statusStates(), (std::vector<std::pair<uint32_t, MicStatusState>>{{A, MicStatusState::active},
                                                                                  {A, MicStatusState::ready}}));
    EXPECT_EQ(f.audio->defaultInputUID(), "usb.mic");
}

TEST(HostVoiceInputCoordinator, CancelReleasesAtOnceAndPutsTheInputBackLater) {
    CoordinatorFixture f;
    f.make();
    f.handle(f.control(A, MicControlAction::start, MicPurpose::dictation, MicHotkeyMode::hold, true));
    f.advanceTo(1.5);
    ASSERT_EQ(f.keys.size(), 1U);
    EXPECT_NEAR(f.keys[0].at, 1.15, 1e-9);  // after the input switch
    f.handle(f.control(A, MicControlAction::cancel));
    ASSERT_EQ(f.keys.size(), 2U);
    // Sent inside the handle() call, at exactly 1.5, without waiting for sound to drain as a stop
    // would.
    EXPECT_EQ(f.keys[1], (KeyAt{KeyID::optionRight, false, 1.5}));
    // The input goes back 0.4 s after the cancel, at 1.9. The checks at 1.89 and 1.91 enclose that
    // moment.
    f.advanceTo(1.89);
    EXPECT_EQ(f.audio->defaultInputUID(), "com.tavelo.host.mic");
    f.advanceTo(1.91);
    EXPECT_EQ(f.audio->defaultInputUID(), "usb.mic");
    // With the key up and the input back there is nothing left to undo, so the recovery record is
    // removed.
    EXPECT_EQ(f.settings->string(SettingsMicRecoveryStore::key), std::nullopt);
}

TEST(HostVoiceInputCoordinator, ANewerStartReplacesARunningDictation) {
    CoordinatorFixture f;
    f.make();
    f.handle(f.control(A, MicControlAction::start));
    f.feed(1);
    f.advanceTo(2.0);
    // A was never stopped, so it is ended on the spot: its key goes up at 2.0 and B's press
    // follows 0.15 s later, although B switches no input. The gap keeps the two presses apart.
    f.handle(f.control(B, MicControlAction::start));
    f.advanceTo(2.5);
    const std::vector<KeyAt> expected{
        {KeyID::optionRight, true, 1.0}, {KeyID::optionRight, false, 2.0}, {KeyID::optionRight, true, 2.15}};
    ASSERT_EQ(f.keys.size(), 3U);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(f.keys[i].down, expected[i].down);
        EXPECT_NEAR(f.keys[i].at, expected[i].at, 1e-9) << i;
    }
    // A is reported as over before B is reported as active, so the two sessions never appear to
    // run together.
    EXPECT_EQ(f.statusStates(), (std::vector<std::pair<uint32_t, MicStatusState>>{
                                    {A, MicStatusState::active}, {A, MicStatusState::ready}, {B, MicStatusState::active}}));
}

// The clock is run to 700 s, far past both limits, to show that the error is reported once and
// that nothing is pressed afterwards.
TEST(HostVoiceInputCoordinator, SilenceAndTheTimeLimitEndDictationWithAnError) {
    struct Case {
        bool keepFeeding;
        double endsAt;
        const char* text;
    };
    // The silence case ends 3 s after the frame at 1.0, the other 600 s after the start at 1.0.
    // Both are noticed 1 ms past the limit, hence 4.001 and 601.001.
    const Case cases[] = {
        {false, 4.001, "No sound arrived from the iPad for 3 seconds, so voice input on the Mac was ended."},
        {true, 601.001, "Voice input on the Mac ran for 10 minutes and was ended."},
    };
    for (const auto& c : cases) {
        CoordinatorFixture f;
        f.make();
        f.handle(f.control(A, MicControlAction::start));
        f.feed(1);
        while (f.scheduler->uptime() < 700) {
            // Steps of one second keep the frame mark well within the 3 s silence limit, so with
            // keepFeeding just the time limit can end the session.
            f.scheduler->advance(1.0);
            if (c.keepFeeding) f.buffer->setFrameClock(f.scheduler->uptime());
        }
        ASSERT_EQ(f.keys.size(), 2U) << c.text;
        EXPECT_NEAR(f.keys[1].at, c.endsAt, 1e-6);
        ASSERT_EQ(f.statuses.size(), 2U) << "no idle status after the error";
        EXPECT_EQ(f.statuses[1].first.state, MicStatusState::error);
        EXPECT_EQ(f.statuses[1].first.reason, MicStatusReason::generic);
        EXPECT_EQ(f.statuses[1].first.text, c.text);
    }
}

TEST(HostVoiceInputCoordinator, UndoesWhatACrashedRunLeft) {
    for (bool accessibility : {true, false}) {
        SCOPED_TRACE(accessibility ? "with Accessibility" : "without Accessibility");
        CoordinatorFixture f;
        f.availability.canPressKeys = accessibility;
        // Recreates what the earlier run left behind: the virtual microphone as default input and
        // a stored record that names a held key and the input to return to.
        f.audio->setDefaultInput("com.tavelo.host.mic");
        f.settings->setString(SettingsMicRecoveryStore::key,
                              R"({"heldKey":99,"switchedInputUID":"com.tavelo.host.mic","previousInputUID":"usb.mic"})");
        f.make();
        // Recovery is a call of its own, made after the coordinator has been built and before any
        // control is handled.
        f.coordinator->recoverAfterCrash();
        // Holds in both rounds, because putting the input back does not need the Accessibility
        // permission. Releasing the key does.
        EXPECT_EQ(f.audio->defaultInputUID(), "usb.mic");
        const auto posted = f.poster->keyboardEvents();
        if (accessibility) {
            ASSERT_EQ(posted.size(), 1U);
            // Right Option is a modifier, so its release is posted as a change of flags, with no
            // flag left set.
            EXPECT_EQ(posted[0].type, platform::EventType::flagsChanged);
            EXPECT_FALSE(posted[0].keyDown);
            EXPECT_EQ(posted[0].flags, 0U);
            EXPECT_EQ(f.settings->string(SettingsMicRecoveryStore::key), std::nullopt);
            EXPECT_TRUE(f.diagnostics.empty());
        } else {
            EXPECT_TRUE(posted.empty());
            EXPECT_EQ(f.coordinator->stuckKey(), KeyID::optionRight);
            ASSERT_EQ(f.diagnostics.size(), 1U);
            EXPECT_EQ(f.diagnostics[0],
                      "crash recovery: optionRight is still down and cannot be released — Tavelo Host has no "
                      "Accessibility permission; kept on record");
            // The two input fields are gone because that part was undone. The key stays in the
            // record, since it is still down.
            EXPECT_EQ(MicVoiceInputRecovery::fromJSON(*f.settings->string(SettingsMicRecoveryStore::key)),
                      (MicVoiceInputRecovery{std::nullopt, std::nullopt, 99}));
        }
        // The session key callback is not used for recovery; the release went through the poster.
        EXPECT_TRUE(f.keys.empty());
    }
}

TEST(HostVoiceInputCoordinator, FinishAllReportsEverySessionOnlyWhileTheDeckStays) {
    for (bool keepMeeting : {true, false}) {
        SCOPED_TRACE(keepMeeting ? "keep meeting" : "deck gone");
        CoordinatorFixture f;
        f.make();
        f.handle(f.control(9, MicControlAction::start, MicPurpose::meeting));
        f.handle(f.control(A, MicControlAction::start, MicPurpose::dictation, MicHotkeyMode::hold, true));
        // Stopped before its press at 1.15, but with four frames announced, so A stays current and
        // the sessions after it have to queue.
        f.handle(f.control(A, MicControlAction::stop, MicPurpose::dictation, MicHotkeyMode::hold, true, 4));
        f.handle(f.control(B, MicControlAction::start));
        f.handle(f.control(B, MicControlAction::stop, MicPurpose::dictation, MicHotkeyMode::hold, false, 2));
        f.handle(f.control(C, MicControlAction::start));
        // B and C wait behind A. B is kept although C came later, because B has already been
        // stopped and still has its frames to deliver.
        ASSERT_EQ(f.coordinator->queue().size(), 2U);
        // Drops the reports made so far, so that what follows comes from finishAll() alone.
        f.statuses.clear();
        f.coordinator->finishAll(keepMeeting);
        if (keepMeeting) {
            // The current session is reported first, then the waiting ones in their order. The
            // meeting is not ended and gets no report.
            EXPECT_EQ(f.statusStates(), (std::vector<std::pair<uint32_t, MicStatusState>>{
                                            {A, MicStatusState::ready}, {B, MicStatusState::ready}, {C, MicStatusState::ready}}));
            EXPECT_EQ(f.coordinator->meetingSessionID(), 9U);
        } else {
            EXPECT_TRUE(f.statuses.empty());
            EXPECT_TRUE(f.coordinator->isIdle());
        }
        EXPECT_TRUE(f.keys.empty());  // A never got to its press
        EXPECT_EQ(f.audio->defaultInputUID(), "usb.mic");
        // Runs well past the time of A's press, to show that no timer left over from a finished
        // session presses a key later.
        f.advanceTo(10);
        EXPECT_TRUE(f.keys.empty());
    }
}

// Each case takes away one condition. A refused start yields a single status, with no later one to
// say that the session is over, since it never began.
TEST(HostVoiceInputCoordinator, RefusesWithoutRouteOrAccessibility) {
    struct Case {
        bool routeLive;
        bool accessibility;
        MicStatusState state;
        MicStatusReason reason;
        std::string text;
    };
    const Case cases[] = {
        {false, true, MicStatusState::unavailable, MicStatusReason::deviceUnavailable,
         "Tavelo Microphone is installed but not loaded. Reinstall it from Sound > Manage Audio Devices in the Tavelo "
         "menu bar menu, or restart the Mac."},
        {true, false, MicStatusState::error, MicStatusReason::generic,
         "Tavelo Host on the Mac has no Accessibility permission, so it cannot press the voice-input key. On the Mac, "
         "open System Settings ▸ Privacy & Security ▸ Accessibility and enable Tavelo Host."},
    };
    for (const auto& c : cases) {
        CoordinatorFixture f;
        f.availability.routeDeviceLive = c.routeLive;
        f.availability.canPressKeys = c.accessibility;
        f.make();
        // Asks for an input switch as well, so that the last check can show that a refused start
        // leaves the default input at usb.mic.
        f.handle(f.control(A, MicControlAction::start, MicPurpose::dictation, MicHotkeyMode::hold, true));
        f.advanceTo(2);
        ASSERT_EQ(f.statuses.size(), 1U);
        EXPECT_EQ(f.statuses[0].first.state, c.state);
        EXPECT_EQ(f.statuses[0].first.reason, c.reason);
        EXPECT_EQ(f.statuses[0].first.text, c.text);
        EXPECT_TRUE(f.keys.empty());
        EXPECT_TRUE(f.coordinator->isIdle());
        EXPECT_EQ(f.audio->defaultInputUID(), "usb.mic");
    }
}

TEST(HostVoiceInputCoordinator, ARepeatedStartIsIgnoredAndAnUnstoppedQueuedStartIsSuperseded) {
    CoordinatorFixture f;
    f.make();
    f.handle(f.control(A, MicControlAction::start, MicPurpose::dictation, MicHotkeyMode::hold, true));
    f.handle(f.control(A, MicControlAction::start, MicPurpose::dictation, MicHotkeyMode::hold, true));
    // Keeps A current while it waits for frame 3. Without this stop, B would replace A at once, as
    // a newer start does with a running dictation, and nothing would be queued.
    f.handle(f.control(A, MicControlAction::stop, MicPurpose::dictation, MicHotkeyMode::hold, true, 3));
    f.handle(f.control(B, MicControlAction::start));
    f.handle(f.control(B, MicControlAction::start));
    // B is waiting and has not been stopped, so C takes its place and B is told that it is over.
    // The repeated starts of A and B add neither a status nor a queue entry.
    f.handle(f.control(C, MicControlAction::start));
    ASSERT_EQ(f.coordinator->queue().size(), 1U);
    EXPECT_EQ(f.coordinator->queue()[0].control.sessionID, C);
    EXPECT_EQ(f.statusStates(), (std::vector<std::pair<uint32_t, MicStatusState>>{{A, MicStatusState::active},
                                                                                  {B, MicStatusState::ready}}));
}

TEST(HostVoiceInputCoordinator, StoppedStartsWaitingBehindAnEndingAreBoundedOldestFirstOut) {
    CoordinatorFixture f;
    f.make();
    f.handle(f.control(1, MicControlAction::start));
    // Frame 3 never arrives, and the clock stands still, so session 1 remains in its ending while
    // the others pile up behind it.
    f.handle(f.control(1, MicControlAction::stop, MicPurpose::dictation, MicHotkeyMode::hold, false, 3));
    ASSERT_TRUE(f.coordinator->ending());
    constexpr uint32_t waiting = 100;
    // Sessions 2 to 101 are started and stopped in turn. Being stopped they do not replace one
    // another, so the queue limit alone decides which are kept.
    for (uint32_t id = 2; id < 2 + waiting; ++id) {
        f.handle(f.control(id, MicControlAction::start));
        f.handle(f.control(id, MicControlAction::stop, MicPurpose::dictation, MicHotkeyMode::hold, false, 3));
    }
    const auto& queue = f.coordinator->queue();
    ASSERT_EQ(queue.size(), HostVoiceInputCoordinator::queueLimit);
    // The newest ids remain: the last is 101 and the first is 102 minus the limit. The others were
    // pushed out from the front.
    EXPECT_EQ(queue.front().control.sessionID, 2 + waiting - HostVoiceInputCoordinator::queueLimit);
    EXPECT_EQ(queue.back().control.sessionID, 1 + waiting);
    // Those pushed out never pressed a key and are told they are over.
    EXPECT_EQ(f.keys.size(), 1U);
    size_t told = 0;
    // Session 1 has not finished yet and adds nothing, so the total is exactly the number pushed
    // out, 100 minus the limit.
    for (const auto& [status, at] : f.statuses) told += status.state == MicStatusState::ready ? 1 : 0;
    EXPECT_EQ(told, waiting - HostVoiceInputCoordinator::queueLimit);
    // The ones kept run in turn, each key released.
    f.advanceTo(30);
    int down = 0;
    // Adds 1 for a press and takes 1 for a release, so a sum of zero means that no key was left
    // down.
    for (const auto& key : f.keys) down += key.down ? 1 : -1;
    EXPECT_EQ(down, 0);
    EXPECT_TRUE(f.coordinator->isIdle());
}

TEST(HostVoiceInputCoordinator, AStopBeforeThePressStillPressesAndHoldsUntilTheKeyIsHeard) {
    CoordinatorFixture f;
    f.make();
    // Frames are in the buffer before the start, and the stop below names the third as the last.
    // That sets this case apart from a stop without frames, which cancels the press.
    f.feed(3);
    f.handle(f.control(A, MicControlAction::start, MicPurpose::dictation, MicHotkeyMode::hold, true));
    f.advanceTo(1.05);
    f.handle(f.control(A, MicControlAction::stop, MicPurpose::dictation, MicHotkeyMode::hold, true, 3));
    f.advanceTo(1.2);
    ASSERT_EQ(f.keys.size(), 1U);
    EXPECT_NEAR(f.keys[0].at, 1.15, 1e-9);
    // At 1.2 the key is down, but the stop is still held back and playback has not begun, so the
    // sound cannot run ahead of the key.
    EXPECT_TRUE(f.coordinator->dictation());
    EXPECT_TRUE(f.buffer->withState([](MicJitterBuffer& b) { return b.held(); }));
    f.advanceTo(1.28);
    ASSERT_TRUE(f.coordinator->ending());
    // The press at 1.15 and a further 0.12 s give 1.27. From there the stop takes effect and the
    // buffered frames may play.
    EXPECT_NEAR(f.coordinator->ending()->plan.stoppedAt(), 1.27, 1e-9);
    EXPECT_FALSE(f.buffer->withState([](MicJitterBuffer& b) { return b.held(); }));
    // The general hold is lifted, while a hold at the session's boundary is now in place in the
    // buffer.
    EXPECT_TRUE(f.buffer->withState([](MicJitterBuffer& b) { return b.hasBoundaryHold(); }));
}

TEST(HostVoiceInputCoordinator, WithoutASupportedHotkeyNothingIsPressedButTheInputIsSwitchedAndPlaybackHeld) {
    // One round has no hotkey at all, the other a letter key, which is not accepted as a
    // voice-input key. Both must behave alike.
    for (std::optional<KeyID> hotkey : {std::optional<KeyID>{}, std::optional<KeyID>{KeyID::a}}) {
        CoordinatorFixture f;
        f.make();
        auto start = f.control(A, MicControlAction::start, MicPurpose::dictation, MicHotkeyMode::hold, true);
        start.hotkey = hotkey;
        f.handle(start);
        EXPECT_EQ(f.audio->defaultInputUID(), "com.tavelo.host.mic");
        // Playback is held even though there is no press to wait for, so this must not be tied to
        // the hotkey being usable.
        EXPECT_TRUE(f.buffer->withState([](MicJitterBuffer& b) { return b.held(); }));
        f.advanceTo(1.5);
        f.handle(f.control(A, MicControlAction::cancel));
        f.advanceTo(3);
        EXPECT_TRUE(f.keys.empty());
        EXPECT_EQ(f.audio->defaultInputUID(), "usb.mic");
    }
}

TEST(HostVoiceInputCoordinator, PuttingTheInputBackRespectsTheUserAndMissingDevices) {
    struct Case {
        const char* name;
        // Runs while the dictation is active and the input is switched, just before the cancel
        // that should put it back.
        std::function<void(CoordinatorFixture&)> meanwhile;
        std::string finalInput;
        std::optional<std::string> diagnostic;
        bool switchStaysRecorded;
    };
    const auto addMic = [](CoordinatorFixture& f, const std::string& uid, uint32_t transport) {
        platform::AudioDevice d;
        d.uid = uid;
        d.name = uid;
        d.inputChannels = 1;
        d.transportType = transport;
        f.audio->addDevice(d);
    };
    // If the default is no longer the virtual microphone, the user's choice stands and the record
    // is dropped. If usb.mic is gone, another real microphone is taken. If there is none, the
    // input stays switched and the record is kept.
    const Case cases[] = {
        {"the user picked another input", [&](CoordinatorFixture& f) {
             addMic(f, "headset.mic", platform::audio_transport::bluetooth);
             f.audio->setDefaultInput("headset.mic");
         }, "headset.mic", std::nullopt, false},
        {"the previous input was unplugged", [&](CoordinatorFixture& f) {
             f.audio->removeDevice("usb.mic");
             addMic(f, "builtin.mic", platform::audio_transport::builtIn);
         }, "builtin.mic", "default input: the previous input is gone, moved to another microphone", false},
        {"no real input is left", [](CoordinatorFixture& f) { f.audio->removeDevice("usb.mic"); },
         "com.tavelo.host.mic", "default input: nothing to go back to, left switched until a microphone appears", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorFixture f;
        f.make();
        f.handle(f.control(A, MicControlAction::start, MicPurpose::dictation, MicHotkeyMode::hold, true));
        f.advanceTo(1.5);
        c.meanwhile(f);
        f.handle(f.control(A, MicControlAction::cancel));
        f.advanceTo(3);
        EXPECT_EQ(f.audio->defaultInputUID(), c.finalInput);
        EXPECT_EQ(f.diagnostics.empty(), !c.diagnostic.has_value());
        if (c.diagnostic && !f.diagnostics.empty()) {
            EXPECT_EQ(f.diagnostics.back(), *c.diagnostic);
        }
        // Read at 3.0, long after the cancel at 1.5 and its 0.4 s delay, so the attempt to put the
        // input back has been made.
        const auto stored = f.settings->string(SettingsMicRecoveryStore::key);
        EXPECT_EQ(stored.has_value(), c.switchStaysRecorded);
        if (stored) {
            // No key is in the record, as the cancel released it. The two input names remain, so
            // the switch can still be undone later.
            EXPECT_EQ(MicVoiceInputRecovery::fromJSON(*stored),
                      (MicVoiceInputRecovery{"usb.mic", "com.tavelo.host.mic", std::nullopt}));
        }
    }
}

// The coordinator is built with the Chinese flag set, and each case leads to one message. State
// and reason are checked along with the text, so a translation cannot hide a wrong outcome.
TEST(HostVoiceInputCoordinator, ChineseTexts) {
    struct Case {
        const char* name;
        std::function<void(CoordinatorFixture&)> before;  // on the availability, before the coordinator is made
        std::function<void(CoordinatorFixture&)> run;
        MicStatusState state;
        MicStatusReason reason;
        std::string text;
    };
    const auto start = [](CoordinatorFixture& f) { f.handle(f.control(A, MicControlAction::start)); };
    const auto none = [](CoordinatorFixture&) {};
    const Case cases[] = {
        {"no Accessibility", [](CoordinatorFixture& f) { f.availability.canPressKeys = false; }, start,
         MicStatusState::error, MicStatusReason::generic,
         "电脑上的 Tavelo Host 缺少“辅助功能”权限，无法按下语音输入快捷键。请在 Mac 上打开“系统设置 ▸ 隐私与安全性 ▸ "
         "辅助功能”，勾选 Tavelo Host。"},
        {"Typeless installed but not running", [](CoordinatorFixture& f) { f.availability.typelessInstalled = true; },
         start, MicStatusState::active, MicStatusReason::typelessNotRunning,
         "电脑上的 Typeless 没有运行，请先在 Mac 上打开 Typeless 再试。"},
        {"the route cannot be played to",
         [](CoordinatorFixture& f) { f.availability.routeDeviceLive = false; }, start, MicStatusState::unavailable,
         MicStatusReason::deviceUnavailable,
         "Tavelo Microphone 已安装但还没有加载。请在 Tavelo 菜单栏的“声音 → 管理虚拟音频设备”中重新安装，或重启电脑。"},
        {"no driver",
         [](CoordinatorFixture& f) {
             // Starts again from default values and then allows key presses, so that the missing
             // driver is the cause reported and not the missing permission.
             f.availability = HostMicAvailability{};
             f.availability.canPressKeys = true;
         },
         start, MicStatusState::unavailable, MicStatusReason::driverNotInstalled,
         "请在 Tavelo 菜单栏的“声音 → 管理虚拟音频设备”中安装 Tavelo Microphone"},
        {"three seconds of silence", none,
         [](CoordinatorFixture& f) {
             f.handle(f.control(A, MicControlAction::start));
             // No frame has arrived at all, so the silence limit must also run from the start of
             // the session.
             f.advanceTo(5);
         },
         MicStatusState::error, MicStatusReason::generic, "超过 3 秒没有收到 iPad 的声音，电脑上的语音输入已结束。"},
        {"ten minutes", none,
         [](CoordinatorFixture& f) {
             f.handle(f.control(A, MicControlAction::start));
             // Ends just after 601, when ten minutes have passed. The frame mark is moved every
             // second, otherwise the silence limit would end the session first.
             while (f.scheduler->uptime() < 602) {
                 f.scheduler->advance(1.0);
                 f.buffer->setFrameClock(f.scheduler->uptime());
             }
         },
         MicStatusState::error, MicStatusReason::generic, "电脑上的语音输入已持续 10 分钟，已自动结束。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorFixture f;
        f.chinese = true;
        c.before(f);
        f.make();
        c.run(f);
        ASSERT_FALSE(f.statuses.empty());
        // The last status is the one compared, because the two cases that run out of time report
        // an active session before their error.
        const MicStatus& last = f.statuses.back().first;
        EXPECT_EQ(last.sessionID, A);
        EXPECT_EQ(last.state, c.state);
        EXPECT_EQ(last.reason, c.reason);
        EXPECT_EQ(last.text, c.text);
    }
}

}  // namespace
}  // namespace tavelo::test
