/*
 * Drives the microphone service through whole sessions against simulated audio, settings,
 * permissions and applications on a virtual clock. Messages are encoded as a deck would send them
 * and routed in, the scheduler then runs or advances, and the results are read from the statuses
 * sent, the key events, the default input, the output units and the diagnostic log. A session
 * starts with `connectionActivated` and then `sessionDidBegin`, and routed frames carry a
 * generation too. The last tests swap in a hand-run receiver queue and counting wrappers, so that
 * a flood of messages can pile up while the main thread stands still.
 */
#include "host/audio/HostMicrophoneService.h"

#include <gtest/gtest.h>

#include <deque>

#include "MicTestSupport.h"
#include "base/runtime/VirtualScheduler.h"
#include "core/wire/Framing.h"
#include "host/audio/KeyboardInjectorHotkeys.h"
#include "platform/sim/SimApplicationPresence.h"
#include "platform/sim/SimAudioOutput.h"
#include "platform/sim/SimAudioSystem.h"
#include "platform/sim/SimEventPoster.h"
#include "platform/sim/SimPermissions.h"
#include "platform/sim/SimSettings.h"
#include "support/FakeTransport.h"
#include "support/RecordingDiagnosticSink.h"
#include "support/TestEnvironment.h"
#include "support/SimMicrophone.h"

namespace tavelo::test {
namespace {

// Handed over with the activation, the session start and the routed frames. The test with two
// decks gives the second one this value plus one.
constexpr uint64_t generation = 3;

// Holds one service and everything simulated around it. The order of the members matters:
// `channel` is built from `transport` and `scheduler`, and `keys` is declared before `service`
// because the hotkey callback writes to it for as long as the service may press keys.
struct ServiceFixture {
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<platform::SimAudioSystem> audio = platform::SimAudioSystem::create();
    std::shared_ptr<platform::SimAudioOutputUnits> units = platform::SimAudioOutputUnits::create();
    std::shared_ptr<platform::SimSettings> settings = std::make_shared<platform::SimSettings>();
    std::shared_ptr<platform::SimPermissions> permissions = std::make_shared<platform::SimPermissions>();
    std::shared_ptr<platform::SimApplicationPresence> apps = platform::SimApplicationPresence::create();
    std::shared_ptr<RecordingDiagnosticSink> log = std::make_shared<RecordingDiagnosticSink>();
    std::vector<KeyEvent> keys;
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>(true);
    std::shared_ptr<MessageChannel> channel = MessageChannel::create(transport, *scheduler);
    std::shared_ptr<HostMicrophoneService> service;
    // Set by `prepare` to give the service other ones.
    std::shared_ptr<Scheduler> serviceScheduler;
    std::shared_ptr<platform::AudioDevices> serviceDevices;

    // `prepare` runs on the simulated Mac before the service is made.
    explicit ServiceFixture(bool chinese = false, const std::function<void(ServiceFixture&)>& prepare = {}) {
        // The driver and a USB microphone are in place first, so `prepare` can still change the
        // devices and the service starts with the result.
        installDriverAndUsbMicrophone(*audio);
        if (prepare) prepare(*this);
        HostMicrophoneService::Environment env;
        // An override that `prepare` left null falls back to the fixture's own scheduler, and
        // likewise for the devices below.
        env.scheduler = serviceScheduler ? serviceScheduler : scheduler;
        env.devices = serviceDevices ? serviceDevices : audio;
        env.outputs = units;
        env.applications = apps;
        env.permissions = permissions;
        env.settings = settings;
        // Key presses are recorded in `keys` through a lambda that captures `this`, so the fixture
        // must stay where it was constructed while the service lives.
        env.hotkeys = std::make_shared<KeyboardInjectorHotkeys>([this](const KeyEvent& e) { keys.push_back(e); },
                                                                std::make_shared<platform::SimEventPoster>());
        env.diagnostics = log;
        env.usesChinese = chinese;
        service = HostMicrophoneService::create(std::move(env));
        service->start();
        // Work posted by `start` is finished here, so a test begins with a service that has
        // settled at the current virtual time.
        scheduler->runUntilIdle();
    }
    // Without the uplink the session begins with empty capabilities, which stands for a deck that
    // cannot send microphone audio. Activation comes first and uses the same generation as the
    // session.
    void begin(bool uplink = true) {
        service->connectionActivated(generation);
        service->sessionDidBegin(channel, uplink ? ClientCapabilities::microphoneUplink : ClientCapabilities{},
                                 generation);
        scheduler->runUntilIdle();
    }
    template <typename M>
    void deck(const M& message) {
        ByteWriter w;
        message.encodePayload(w);
        service->route(FrameHeader{M::channel, M::messageType, 0}, w.data(), generation);
        scheduler->runUntilIdle();
    }
    // Takes an absolute uptime and advances by the difference, so `t` must not lie before the
    // current uptime. From 1.0, `advanceTo(1.5)` moves the clock by 0.5 s.
    void advanceTo(double t) { scheduler->advance(t - scheduler->uptime()); }
    std::vector<MicStatus> statuses() { return statusesSentOver(*transport); }
    // Decodes what was sent, holding the transport's lock while it reads the list. Each entry gets
    // a fresh parser and yields at most one frame, and frames of other types are skipped. It is
    // static so that a fixture with a transport of its own can use it too.
    static std::vector<MicStatus> statusesSentOver(FakeTransport& transport) {
        std::vector<MicStatus> out;
        std::lock_guard guard(transport.lock);
        for (const Bytes& bytes : transport.reliableSent) {
            FrameParser parser(Framing::maximumFrameLength);
            parser.append(bytes);
            auto frame = parser.nextFrame();
            if (frame && frame->header.type == MessageType::micStatus) out.push_back(MicStatus::decode(frame->reader));
        }
        return out;
    }
    // Held playback that overflows the ring by `over` samples.
    void overflowUnderAHold(int64_t over) {
        // Pushes straight into the jitter buffer, past the receiver, under a hold so that playback
        // takes nothing out. Frames have 480 samples and the division drops a remainder, so
        // `ringCapacity + over` should be a multiple of 480: an `over` of 4,800 means ten frames
        // more than the ring can hold. Sequence numbers count up from 1.
        service->buffer()->withState([&](MicJitterBuffer& b) {
            b.apply(MicPlaybackHold::immediate());
            const std::vector<float> frame(480, 0.1F);
            const int64_t frames = (MicJitterBuffer::ringCapacity + over) / 480;
            for (int64_t i = 0; i < frames; ++i) b.push(frame, 1, static_cast<uint32_t>(i + 1), 0, scheduler->uptime());
        });
    }
    // The hotkey is filled in for meetings as well as dictations, so a test that expects no key
    // press during a meeting really depends on the purpose and not on a missing key.
    static MicControl control(uint32_t id, MicControlAction action, MicPurpose purpose) {
        MicControl c;
        c.sessionID = id;
        c.action = action;
        c.purpose = purpose;
        c.hotkey = KeyID::optionRight;
        return c;
    }
};

// Tries several ways that send a status to a deck with the uplink: a refresh, a start from an
// inactive deck and a held overflow. The log check proves that the overflow was noticed, so the
// empty status list does not come from a test in which nothing happened.
TEST(HostMicrophoneService, ADeckWithoutTheUplinkIsNeverSentAStatus) {
    ServiceFixture f;
    f.begin(false);
    f.service->refreshAvailability();
    auto inactive = pcmFormat(1);
    inactive.deckActive = false;
    f.deck(inactive);
    f.deck(ServiceFixture::control(5, MicControlAction::start, MicPurpose::meeting));
    f.overflowUnderAHold(4'800);
    f.advanceTo(3);
    EXPECT_TRUE(f.log->contains("held audio overflowed"));
    EXPECT_TRUE(f.statuses().empty());
}

TEST(HostMicrophoneService, AnnouncesOncePerSessionWhileNothingChanges) {
    ServiceFixture f;
    f.begin();
    // These refreshes find the same state as the announcement made when the session began, so they
    // add no status.
    f.service->refreshAvailability();
    f.service->refreshAvailability();
    ASSERT_EQ(f.statuses().size(), 1U);
    // An announcement answers no request of the deck, which is why its session ID is 0 where
    // replies carry the ID of the control message.
    EXPECT_EQ(f.statuses()[0], (MicStatus{0, MicStatusState::ready, MicStatusReason::ok,
                                          MicStatusFlags::virtualMicInstalled, ""}));
    f.service->sessionDidEnd();
    // Nothing about the microphone changed in between, yet a second status is expected: what was
    // last announced must be forgotten with the session, or a newly connected deck would hear
    // nothing.
    f.begin();
    EXPECT_EQ(f.statuses().size(), 2U);
}

// The idle check runs on whole seconds. A frame at 3.0 has been idle for five seconds at 8.0 and
// playout stops there; a frame at 3.1 reaches five seconds at 8.1, so the tick at 9.0 is the first
// to stop it. Without the drain the buffer still holds audio, and playout goes on through the last
// check at 12.0.
TEST(HostMicrophoneService, PlayoutStopsAfterFiveIdleSecondsWithAnEmptyBuffer) {
    struct Case {
        double frameAt;
        bool drain;
        std::optional<double> stoppedBy;  // the first whole second it is found stopped
    };
    const Case cases[] = {{3.0, true, 8.0}, {3.1, true, 9.0}, {3.0, false, std::nullopt}};
    for (const auto& c : cases) {
        ServiceFixture f;
        f.begin();
        f.deck(pcmFormat(1));
        f.advanceTo(c.frameAt);
        f.deck(pcmFrame(1, 1));
        ASSERT_TRUE(f.service->playout().running());
        f.advanceTo(c.frameAt + 0.5);
        if (c.drain) {
            // Rendering pulls the frame's samples out of the buffer. This is the only difference
            // between the first and the third case.
            ASSERT_TRUE(f.units->render(4'800));
        }
        // Just short of the tick at 8.0, playout must still run in each case, also where that tick
        // will stop it.
        f.advanceTo(7.999);
        EXPECT_TRUE(f.service->playout().running());
        for (double t = 8.0; t <= 12.0; t += 1.0) {
            // One millisecond past the whole second, so that the tick due at `t` has already run
            // when the state is read.
            f.advanceTo(t + 0.001);
            // An empty `stoppedBy` makes this false for each `t`, which is how the undrained case
            // expects playout to keep running.
            const bool expectStopped = c.stoppedBy && t >= *c.stoppedBy;
            EXPECT_EQ(f.service->playout().running(), !expectStopped) << "frame at " << c.frameAt << ", t " << t;
        }
        // The space after the count is part of the search: it keeps `frames=1` from matching a
        // longer number such as 10.
        EXPECT_EQ(f.log->contains("playout stopped reason=idle frames=1 "), c.stoppedBy.has_value());
    }
}

TEST(HostMicrophoneService, AnInactiveDeckIsToldSoAndTheCoordinatorNeverSeesTheStart) {
    for (bool chinese : {false, true}) {
        ServiceFixture f(chinese);
        f.begin();
        auto format = pcmFormat(1);
        format.deckActive = false;
        // The inactive format has to arrive before the start, because the start is judged by the
        // deck state known at that point.
        f.deck(format);
        f.deck(ServiceFixture::control(5, MicControlAction::start, MicPurpose::dictation));
        f.advanceTo(2);
        const auto statuses = f.statuses();
        // The first status is the announcement from the session start, the second the refusal. It
        // carries the refused session's ID, so the deck can tell which start failed. A third one
        // would mean that the start had got further than the refusal.
        ASSERT_EQ(statuses.size(), 2U);
        EXPECT_EQ(statuses[1], (MicStatus{5, MicStatusState::error, MicStatusReason::generic, {},
                                          chinese ? "Deck 已暂停" : "Deck is inactive"}));
        EXPECT_TRUE(f.keys.empty());
        EXPECT_TRUE(f.service->coordinator().isIdle());
    }
}

// A deck that went inactive and whose session ended leaves that on the
// receiver's queue; the next deck's session begins before the queue has
// caught up (a takeover, or a flood's last records) and its start is served.
TEST(HostMicrophoneService, ThePreviousDecksInactiveStateIsNotTheNextDecks) {
    ServiceFixture f;
    f.begin();
    auto format = pcmFormat(1);
    format.deckActive = false;
    f.deck(format);

    // No queue runs between this end and the new session's beginning, so work that the end posted
    // is still waiting when the next deck takes over.
    f.service->sessionDidEnd();
    constexpr uint64_t next = generation + 1;
    f.service->connectionActivated(next);
    f.service->sessionDidBegin(f.channel, ClientCapabilities::microphoneUplink, next);
    f.scheduler->runUntilIdle();
    ByteWriter w;
    // Encoded and routed by hand, because `deck` would send it under the first deck's generation.
    ServiceFixture::control(6, MicControlAction::start, MicPurpose::meeting).encodePayload(w);
    f.service->route(FrameHeader{MicControl::channel, MicControl::messageType, 0}, w.data(), next);
    f.advanceTo(2);
    EXPECT_EQ(f.service->coordinator().meetingSessionID(), 6U) << "the next deck's meeting did not start";
    // A start refused because of the old deck's state would show up here as an error status, even
    // if a meeting had begun later.
    for (const auto& status : f.statuses()) EXPECT_NE(status.state, MicStatusState::error);
}

TEST(HostMicrophoneService, ReportsHeldOverflowInEverySession) {
    ServiceFixture f;
    f.begin();
    f.deck(ServiceFixture::control(5, MicControlAction::start, MicPurpose::meeting));
    f.overflowUnderAHold(4'800);
    f.advanceTo(1.5);
    // The dropped time follows from the sample count at 48 samples per millisecond: 4,800 samples
    // are 100 ms, and the 2,400 of the second session are 50 ms.
    EXPECT_TRUE(f.log->contains("held audio overflowed the playout ring: 4800 samples (100 ms) dropped"));
    const auto statuses = f.statuses();
    ASSERT_FALSE(statuses.empty());
    // The error goes out under the meeting's session ID, so the deck can end the voice input it
    // belongs to.
    EXPECT_EQ(statuses.back().sessionID, 5U);
    EXPECT_EQ(statuses.back().state, MicStatusState::error);
    EXPECT_EQ(statuses.back().text,
              "The Mac could not keep up with the sound from the iPad and part of it was lost, so voice input was ended. "
              "Please say it again.");

    // The next session's buffer is a fresh one: its smaller overflow is reported from zero.
    f.service->sessionDidEnd();
    f.begin();
    f.overflowUnderAHold(2'400);
    // The clock already stands at 1.5 here, so the target is computed from the current uptime and
    // becomes 3.0.
    f.advanceTo(f.scheduler->uptime() + 1.5);
    EXPECT_TRUE(f.log->contains("held audio overflowed the playout ring: 2400 samples (50 ms) dropped"));
}

TEST(HostMicrophoneService, TheSessionEndRecordCarriesTheSessionsCounts) {
    ServiceFixture f;
    f.begin();
    f.deck(pcmFormat(1));
    f.deck(pcmFrame(1, 1));
    f.deck(pcmFrame(1, 2));
    ASSERT_TRUE(f.service->playout().running());
    f.service->sessionDidEnd();
    f.scheduler->runUntilIdle();
    // The counts are read from the log because they are written when playout stops for the
    // session's end. Two frames and one format were sent, and nothing was late, undecodable or
    // left without a format.
    EXPECT_TRUE(f.log->contains("playout stopped reason=session ended frames=2 late=0 undecodable=0 stashed=0 "
                                "orphaned=0 formats=1 "));
    EXPECT_FALSE(f.service->playout().running());
}

TEST(HostMicrophoneService, AFailedPlayoutStartIsReportedAsAPlayoutFailure) {
    ServiceFixture f;
    // Set up before the session begins, since the output unit is only needed once the first frame
    // starts playout.
    f.units->fail(platform::SimAudioOutputUnits::Step::initialize, -66);
    f.begin();
    f.deck(pcmFormat(1));
    f.deck(pcmFrame(1, 1));
    EXPECT_FALSE(f.service->playout().running());
    const auto statuses = f.statuses();
    // The first status is the announcement at the session start; the second replaces it after the
    // failed start.
    ASSERT_EQ(statuses.size(), 2U);
    EXPECT_EQ(statuses[1].state, MicStatusState::unavailable);
    EXPECT_EQ(statuses[1].reason, MicStatusReason::deviceUnavailable);
    EXPECT_EQ(statuses[1].text,
              "Tavelo Microphone is installed but not loaded. Reinstall it from Sound > Manage Audio Devices in the "
              "Tavelo menu bar menu, or restart the Mac.");
    const auto panel = f.service->panelState(f.scheduler->uptime());
    // The panel on the Mac shows the failed step with its raw status code, while the deck is sent
    // a sentence that tells the user what to do.
    EXPECT_EQ(panel.transfer, MicrophoneTransferState::failed);
    EXPECT_EQ(panel.detail, "initialize (OSStatus -66)");
    // The failure and its cause stay in the diagnostic log.
    EXPECT_TRUE(f.log->contains("playout failed device="));
    EXPECT_TRUE(f.log->contains(" error=initialize (OSStatus -66)"));

    // The next device change clears the failure and plays again.
    platform::AudioDevice extra;
    // An output that has nothing to do with the microphone is enough, because the retry hangs on
    // the device change itself and not on which device changed.
    extra.uid = "hdmi.out";
    extra.outputChannels = 2;
    f.audio->addDevice(extra);
    f.scheduler->runUntilIdle();
    EXPECT_TRUE(f.service->playout().running());
    EXPECT_EQ(f.statuses().back().state, MicStatusState::ready);
}

TEST(HostMicrophoneService, OwnInputsAreOnlySelectableWhileADeckFeedsThem) {
    ServiceFixture f;
    // With no session there is no sound behind these devices, so choosing one would leave the user
    // with a silent input. The call reports the refusal by returning false.
    EXPECT_FALSE(f.service->selectSystemInput("com.tavelo.host.mic.feed"));
    EXPECT_FALSE(f.service->selectSystemInput("com.tavelo.host.mic"));
    f.begin();
    EXPECT_TRUE(f.service->selectSystemInput("com.tavelo.host.mic"));
    EXPECT_EQ(f.audio->defaultInputUID(), "com.tavelo.host.mic");
    // The session ends: the user's real input comes back.
    f.service->sessionDidEnd();
    // Checked without running the scheduler, so the real input has to be back by the time
    // `sessionDidEnd` returns.
    EXPECT_EQ(f.audio->defaultInputUID(), "usb.mic");
}

TEST(HostMicrophoneService, AMeetingStopThatLeavesNothingRunningPutsTheRealInputBack) {
    ServiceFixture f;
    f.begin();
    f.deck(ServiceFixture::control(5, MicControlAction::start, MicPurpose::meeting));
    // Switched on the audio system directly and not through `selectSystemInput`, as happens when
    // the choice is made outside the service. The run that follows lets the service take in the
    // change before the meeting stops.
    ASSERT_TRUE(f.audio->setDefaultInput("com.tavelo.host.mic"));
    f.scheduler->runUntilIdle();
    f.deck(ServiceFixture::control(5, MicControlAction::stop, MicPurpose::meeting));
    // The deck is still connected at this point: the end of the last voice session is enough to
    // bring the real input back.
    EXPECT_EQ(f.audio->defaultInputUID(), "usb.mic");
}

TEST(HostMicrophoneService, StartsOnceAndRereadsAvailabilityEveryFifthSecond) {
    ServiceFixture f;
    // Written after the fixture's service has started. If the second `start` did its work again,
    // it would find this record and log a recovery.
    f.settings->setString("tavelo.host.microphone.recovery", R"({"switchedInputUID":"com.tavelo.host.mic"})");
    f.service->start();  // the fixture already started it
    EXPECT_FALSE(f.log->contains("recovering a hotkey"));
    f.begin();
    ASSERT_TRUE(f.service->availability().canPressKeys);
    // Nothing re-reads this permission at once. The ticks come once a second and the fifth one
    // reads it, so at 4.5 the old value still stands and at 5.5 the new one is seen.
    f.permissions->setAccessibilityTrusted(false);
    f.advanceTo(4.5);
    EXPECT_TRUE(f.service->availability().canPressKeys) << "four ticks do not re-read";
    f.advanceTo(5.5);
    EXPECT_FALSE(f.service->availability().canPressKeys);
}

TEST(HostMicrophoneService, ARecoveryRecordFoundAtStartIsLoggedAndUndone) {
    ServiceFixture g;
    EXPECT_FALSE(g.log->contains("recovering a hotkey")) << "the fixture's service found no record";
    // Describes a run that ended while the default input was switched: the own microphone was put
    // in and `usb.mic` was there before. The default is then set to match, so there is something
    // to undo.
    g.settings->setString("tavelo.host.microphone.recovery",
                          R"({"switchedInputUID":"com.tavelo.host.mic","previousInputUID":"usb.mic"})");
    g.audio->setDefaultInput("com.tavelo.host.mic");
    // A second service on the same settings, devices and log, made after the record exists. Its
    // hotkeys, permissions and applications are left unset.
    HostMicrophoneService::Environment env;
    env.scheduler = g.scheduler;
    env.devices = g.audio;
    env.outputs = g.units;
    env.settings = g.settings;
    env.diagnostics = g.log;
    auto service = HostMicrophoneService::create(std::move(env));
    service->start();
    // These checks follow `start` without a scheduler run, so the recovery has to be complete when
    // `start` returns.
    EXPECT_TRUE(g.log->contains("recovering a hotkey or default input the last run left"));
    EXPECT_EQ(g.audio->defaultInputUID(), "usb.mic");
    // The record is erased once it has been undone, so a later start does not change the default
    // input again.
    EXPECT_EQ(g.settings->string("tavelo.host.microphone.recovery"), std::nullopt);
}

TEST(HostMicrophoneService, ADriverInstallStopsPlayoutAndASecondRequestWaitsForNothing) {
    ServiceFixture base;
    TempDir app;
    // A second service with an installer is used here, and the base fixture lends it the simulated
    // system. The messages are routed by hand below because `deck` would deliver them to the base
    // fixture's own service.
    HostMicrophoneService::Environment env;
    env.scheduler = base.scheduler;
    env.devices = base.audio;
    env.outputs = base.units;
    env.settings = base.settings;
    env.diagnostics = base.log;
    env.installer = MicDriverInstaller::create(*base.scheduler, {}, {app.path(), (app.path() / "Library").string()}, false);
    auto service = HostMicrophoneService::create(std::move(env));
    service->start();
    service->connectionActivated(generation);
    service->sessionDidBegin(base.channel, ClientCapabilities::microphoneUplink, generation);
    ByteWriter format;
    pcmFormat(1).encodePayload(format);
    service->route(FrameHeader{MicFormat::channel, MessageType::micFormat, 0}, format.data(), generation);
    ByteWriter frame;
    pcmFrame(1, 1).encodePayload(frame);
    service->route(FrameHeader{MicFrame::channel, MessageType::micFrame, 0}, frame.data(), generation);
    base.scheduler->runUntilIdle();
    ASSERT_TRUE(service->playout().running());

    // Collects one entry for each completion that is called, so its size tells how many of the two
    // requests were answered.
    std::vector<std::optional<MicDriverInstallerError>> outcomes;
    service->installDriver([&](std::optional<MicDriverInstallerError> e) { outcomes.push_back(e); });
    service->installDriver([&](std::optional<MicDriverInstallerError> e) { outcomes.push_back(e); });
    // Playout has stopped before the scheduler runs again, so the output unit no longer uses the
    // feed device while the installer works.
    EXPECT_FALSE(service->playout().running());
    EXPECT_TRUE(service->menuState().installing);
    EXPECT_TRUE(base.log->contains("playout stopped reason=installing driver frames=1 "));
    base.scheduler->runUntilIdle();
    ASSERT_EQ(outcomes.size(), 1U) << "the second request is dropped without its completion";
    // The install ends in an error in this setup, which also covers the way back: `installing` is
    // cleared and playout returns although no driver was installed.
    EXPECT_EQ(outcomes[0], MicDriverInstallerError::of(MicDriverInstallerError::Kind::bundledDriverMissing));
    EXPECT_FALSE(service->menuState().installing);
    EXPECT_TRUE(base.log->contains("driver install failed: "));
    base.scheduler->advance(0.5);
    EXPECT_TRUE(service->playout().running()) << "the first re-check plays again";
}

TEST(HostMicrophoneService, SleepPutsTheRealInputBackAndEndsDictationButNotAMeeting) {
    struct Case {
        const char* name;
        bool meeting;
        bool dictation;
        bool ownInputChosen;
        // Session ID and state of each status sent from the sleep call on; earlier ones are not
        // counted. An empty list means that sleep sends the deck nothing.
        std::vector<std::pair<uint32_t, MicStatusState>> statusesAtSleep;
        bool dictationEndRecorded;
    };
    const Case cases[] = {
        {"nothing runs, the virtual microphone chosen", false, false, true, {}, false},
        {"a meeting", true, false, false, {}, false},
        {"a dictation holding its key, its input switched", false, true, false, {{11, MicStatusState::ready}}, true},
        {"a meeting and a dictation", true, true, false, {{11, MicStatusState::ready}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceFixture f;
        f.begin();
        if (c.ownInputChosen) {
            ASSERT_TRUE(f.service->selectSystemInput("com.tavelo.host.mic"));
        }
        if (c.meeting) f.deck(ServiceFixture::control(9, MicControlAction::start, MicPurpose::meeting));
        if (c.dictation) {
            auto start = ServiceFixture::control(11, MicControlAction::start, MicPurpose::dictation);
            // With this flag the dictation makes the own microphone the default input, so sleep
            // has both a key and an input to give back.
            start.flags = MicControlFlags::switchDefaultInput;
            f.deck(start);
        }
        f.advanceTo(1.0);
        // Confirms the starting point before sleep: the own microphone is the default if it was
        // chosen or a dictation switched to it, and a dictation has pressed its key exactly once.
        ASSERT_EQ(f.audio->defaultInputUID(), c.ownInputChosen || c.dictation ? "com.tavelo.host.mic" : "usb.mic");
        ASSERT_EQ(f.keys.size(), c.dictation ? 1U : 0U);
        const size_t before = f.statuses().size();

        f.service->systemWillSleep();
        f.scheduler->runUntilIdle();

        // The same result is expected for each case, whether the own input came from the user's
        // choice, from a dictation or was never set.
        EXPECT_EQ(f.audio->defaultInputUID(), "usb.mic");
        const auto statuses = f.statuses();
        std::vector<std::pair<uint32_t, MicStatusState>> sent;
        for (size_t i = before; i < statuses.size(); ++i) sent.emplace_back(statuses[i].sessionID, statuses[i].state);
        EXPECT_EQ(sent, c.statusesAtSleep);
        EXPECT_EQ(f.log->contains("dictation ended: system will sleep"), c.dictationEndRecorded);
        // Two events are one press and one release. The release matters most: a key still held
        // when the Mac sleeps would stay down for whatever the user does next.
        EXPECT_EQ(f.keys.size(), c.dictation ? 2U : 0U);
        if (c.dictation) {
            EXPECT_FALSE(f.keys.back().down);
        }
        EXPECT_FALSE(f.service->coordinator().dictation());
        EXPECT_EQ(f.service->coordinator().meetingSessionID().has_value(), c.meeting) << "a meeting survives sleep";
        // The seconds after the sleep call must not bring back the key or the own input through
        // some later tick or delayed step.
        f.advanceTo(10);
        EXPECT_EQ(f.keys.size(), c.dictation ? 2U : 0U);
        EXPECT_EQ(f.audio->defaultInputUID(), "usb.mic");
    }
}

TEST(HostMicrophoneService, PlayoutFollowsTheFeedDevice) {
    const std::string feed = "com.tavelo.host.mic.feed";
    struct Case {
        const char* name;
        std::function<void(ServiceFixture&)> change;
        bool runningAfter;
        // Counts the output units made over the whole case: 1 means that the first unit was kept
        // or never replaced, 2 that a new one was built for the feed.
        size_t unitsMade;
        bool stoppedAsGone;
    };
    const Case cases[] = {
        {"the feed is removed",
         [&](ServiceFixture& f) {
             f.audio->removeDevice(feed);
             f.scheduler->runUntilIdle();
         },
         false, 1, true},
        {"the feed is removed and comes back",
         [&](ServiceFixture& f) {
             f.audio->removeDevice(feed);
             f.scheduler->runUntilIdle();
             f.audio->installDriver();
             f.scheduler->runUntilIdle();
         },
         true, 2, true},
        {"the feed is replaced before the change is seen",
         [&](ServiceFixture& f) {
             // Nothing runs between the removal and the install, so the service never sees the
             // feed missing. It finds a feed under the same uid, builds a new unit for it, and no
             // stop with the reason `device gone` is logged.
             f.audio->removeDevice(feed);
             f.audio->installDriver();
             f.scheduler->runUntilIdle();
         },
         true, 2, false},
        {"another device comes",
         [](ServiceFixture& f) {
             platform::AudioDevice hdmi;
             hdmi.uid = "hdmi.out";
             hdmi.outputChannels = 2;
             f.audio->addDevice(hdmi);
             f.scheduler->runUntilIdle();
         },
         true, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceFixture f;
        f.begin();
        f.deck(pcmFormat(1));
        f.deck(pcmFrame(1, 1));
        ASSERT_TRUE(f.service->playout().running());
        f.advanceTo(1.5);
        // Each change runs the scheduler itself, because the cases differ in exactly when the
        // service gets to see the devices.
        c.change(f);
        EXPECT_EQ(f.service->playout().running(), c.runningAfter);
        EXPECT_EQ(f.units->units().size(), c.unitsMade);
        if (c.runningAfter) {
            // The uid alone would not show a stale unit. Comparing the device ID proves that
            // playout and its newest unit are bound to the feed that exists now.
            EXPECT_EQ(f.service->playout().deviceID(), f.audio->deviceID(feed));
            EXPECT_EQ(f.units->units().back().device, f.audio->deviceID(feed));
            EXPECT_EQ(f.statuses().back().state, MicStatusState::ready);
        } else {
            EXPECT_EQ(f.statuses().back().state, MicStatusState::unavailable);
            // A unit whose device has gone must be disposed of and not just stopped.
            EXPECT_TRUE(f.units->units().back().disposed);
        }
        EXPECT_EQ(f.log->contains("playout stopped reason=device gone frames=1 "), c.stoppedAsGone);
        // Nothing restarts a stopped playout while the feed is missing.
        f.advanceTo(4);
        EXPECT_EQ(f.service->playout().running(), c.runningAfter);
    }
}

// The reason and the text appear in one combination only: installed and not running. If the
// application is not installed the start goes through with `ok` and no text, and if it runs it
// makes no difference whether it is still on disk. The flags report both facts separately.
TEST(HostMicrophoneService, ADictationStartCarriesTheTypelessState) {
    const std::string english = "Typeless is not running on the Mac. Open Typeless there, then try again.";
    const std::string chinese = "电脑上的 Typeless 没有运行，请先在 Mac 上打开 Typeless 再试。";
    const auto installed = MicStatusFlags::virtualMicInstalled | MicStatusFlags::typelessInstalled;
    struct Case {
        const char* name;
        bool installed;
        bool running;
        bool chinese;
        MicStatusReason reason;
        std::string text;
        MicStatusFlags flags;
    };
    const Case cases[] = {
        {"not installed", false, false, false, MicStatusReason::ok, "", MicStatusFlags::virtualMicInstalled},
        {"installed, not running", true, false, false, MicStatusReason::typelessNotRunning, english, installed},
        {"installed, not running, in Chinese", true, false, true, MicStatusReason::typelessNotRunning, chinese,
         installed},
        {"running", true, true, false, MicStatusReason::ok, "", installed | MicStatusFlags::typelessRunning},
        {"running, removed from disk", false, true, false, MicStatusReason::ok, "",
         MicStatusFlags::virtualMicInstalled | MicStatusFlags::typelessRunning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceFixture f(c.chinese, [&](ServiceFixture& g) {
            // Installed first even for the case that ends up uninstalled, then launched, then
            // removed. This order yields an application that is running but no longer on disk.
            if (c.installed || c.running) g.apps->install(TypelessDetector::bundleIdentifier);
            if (c.running) g.apps->launch(TypelessDetector::bundleIdentifier);
            if (!c.installed) g.apps->remove(TypelessDetector::bundleIdentifier);
        });
        f.begin();
        EXPECT_EQ(f.statuses().back().flags, c.flags) << "the announcement carries the same flags";
        f.deck(ServiceFixture::control(21, MicControlAction::start, MicPurpose::dictation));
        const auto statuses = f.statuses();
        // One announcement and one reply: the missing application changes the reason and text of
        // the `active` status but adds no status of its own and does not stop the dictation.
        ASSERT_EQ(statuses.size(), 2U);
        EXPECT_EQ(statuses[1], (MicStatus{21, MicStatusState::active, c.reason, c.flags, c.text}));
        EXPECT_EQ(f.keys.size(), 1U) << "the key is pressed either way";
    }
}

TEST(HostMicrophoneService, TypelessStartedMeanwhileIsSeenByTheNextDictation) {
    ServiceFixture f(false, [](ServiceFixture& g) { g.apps->install(TypelessDetector::bundleIdentifier); });
    f.begin();
    f.deck(ServiceFixture::control(21, MicControlAction::start, MicPurpose::dictation));
    EXPECT_EQ(f.statuses().back().reason, MicStatusReason::typelessNotRunning);
    f.deck(ServiceFixture::control(21, MicControlAction::cancel, MicPurpose::dictation));
    f.advanceTo(2);
    const auto pid = f.apps->launch(TypelessDetector::bundleIdentifier);
    // The launch is announced without any request from the deck once the scheduler has run.
    f.scheduler->runUntilIdle();
    EXPECT_TRUE(f.statuses().back().flags.contains(MicStatusFlags::typelessRunning)) << "announced at the launch";
    f.deck(ServiceFixture::control(22, MicControlAction::start, MicPurpose::dictation));
    EXPECT_EQ(f.statuses().back(),
              (MicStatus{22, MicStatusState::active, MicStatusReason::ok,
                         MicStatusFlags::virtualMicInstalled | MicStatusFlags::typelessInstalled |
                             MicStatusFlags::typelessRunning,
                         ""}));
    f.deck(ServiceFixture::control(22, MicControlAction::cancel, MicPurpose::dictation));
    f.advanceTo(4);
    // Quits the process that the launch above returned. The next start must then carry the
    // not-running reason again, so the state seen at the launch is not kept.
    f.apps->quit(pid);
    f.scheduler->runUntilIdle();
    f.deck(ServiceFixture::control(23, MicControlAction::start, MicPurpose::dictation));
    EXPECT_EQ(f.statuses().back().reason, MicStatusReason::typelessNotRunning) << "and its quit";
}

TEST(HostMicrophoneService, ChineseTexts) {
    struct Case {
        const char* name;
        // Each case sets up its own failure and returns the text from where it surfaces: the last
        // status sent to the deck, or the detail line of the panel.
        std::function<std::optional<std::string>(ServiceFixture&)> run;
        std::string text;
    };
    const Case cases[] = {
        {"held audio overflowed during a meeting",
         [](ServiceFixture& f) -> std::optional<std::string> {
             f.begin();
             f.deck(ServiceFixture::control(5, MicControlAction::start, MicPurpose::meeting));
             f.overflowUnderAHold(4'800);
             f.advanceTo(1.5);
             return f.statuses().back().text;
         },
         "电脑没能及时处理 iPad 传来的声音，有一段已经丢失，语音输入已结束，请重新说一次。"},
        {"undecodable audio during a meeting",
         [](ServiceFixture& f) {
             f.begin();
             f.deck(pcmFormat(1));
             f.deck(ServiceFixture::control(5, MicControlAction::start, MicPurpose::meeting));
             MicFrame odd = pcmFrame(1, 1);
             // One extra byte makes the payload of an otherwise good frame impossible to decode.
             odd.payload.push_back(0);
             f.deck(odd);
             return f.service->panelState(f.scheduler->uptime()).detail;
         },
         "未能解码麦克风音频"},
        {"playout could not start",
         [](ServiceFixture& f) -> std::optional<std::string> {
             // Fails at the `start` step, where the English test fails at `initialize`. Both steps
             // lead to the same advice to reinstall or restart.
             f.units->fail(platform::SimAudioOutputUnits::Step::start, -50);
             f.begin();
             f.deck(pcmFormat(1));
             f.deck(pcmFrame(1, 1));
             return f.statuses().back().text;
         },
         "Tavelo Microphone 已安装但还没有加载。请在 Tavelo 菜单栏的“声音 → 管理虚拟音频设备”中重新安装，或重启电脑。"},
        {"the virtual microphone is gone",
         [](ServiceFixture& f) -> std::optional<std::string> {
             f.begin();
             // Takes out the virtual microphone itself. The text then asks the user to install it,
             // not to reinstall it as when playout cannot start.
             f.audio->removeDevice("com.tavelo.host.mic");
             f.scheduler->runUntilIdle();
             return f.statuses().back().text;
         },
         "请在 Tavelo 菜单栏的“声音 → 管理虚拟音频设备”中安装 Tavelo Microphone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceFixture f(true);
        EXPECT_EQ(c.run(f), c.text);
    }
}


// ---- a deck that sends faster than the main thread serves

// The receiver's queue, run by the test: it keeps up with the deck while the
// main thread (the virtual scheduler's main queue) does not run.
class HandQueue final : public SerialQueue {
public:
    const std::string& label() const override { return label_; }
    void async(std::function<void()> work) override { tasks_.push_back(std::move(work)); }
    // The delay is ignored: the work joins the queue at once. The returned item is not tied to the
    // work, so cancelling it does not take the work back.
    std::shared_ptr<WorkItem> asyncAfter(double, std::function<void()> work) override {
        tasks_.push_back(std::move(work));
        return std::make_shared<WorkItem>();
    }
    // Runs the work at once, ahead of anything that is still waiting in `tasks_`.
    void sync(std::function<void()> work) override { run(work); }
    bool isCurrent() const override { return running_; }
    size_t waiting() const { return tasks_.size(); }
    // Goes on until the queue is empty, including work that a task adds while it runs. Each task
    // is taken off before it runs, so it is free to post more and `waiting` no longer counts it.
    // The result tells `settle` whether anything happened.
    size_t runAll() {
        size_t ran = 0;
        while (!tasks_.empty()) {
            auto work = std::move(tasks_.front());
            tasks_.pop_front();
            run(work);
            ++ran;
        }
        return ran;
    }

private:
    void run(const std::function<void()>& work) {
        // The old value is restored and not simply cleared, so that a `sync` inside a running task
        // leaves `isCurrent` true for the rest of that task.
        const bool was = running_;
        running_ = true;
        work();
        running_ = was;
    }
    std::string label_ = HostMicReceiver::queueLabel;
    std::deque<std::function<void()>> tasks_;
    bool running_ = false;
};

// The main queue, counting the work posted to it.
class CountingQueue final : public SerialQueue {
public:
    explicit CountingQueue(std::shared_ptr<SerialQueue> inner) : inner_(std::move(inner)) {}
    const std::string& label() const override { return inner_->label(); }
    void async(std::function<void()> work) override {
        ++posted;
        inner_->async(std::move(work));
    }
    // Delayed work is counted when it is posted, not when it comes due, and `sync` is not counted
    // at all. The tests compare `posted` before and after a flood.
    std::shared_ptr<WorkItem> asyncAfter(double seconds, std::function<void()> work) override {
        ++posted;
        return inner_->asyncAfter(seconds, std::move(work));
    }
    void sync(std::function<void()> work) override { inner_->sync(std::move(work)); }
    bool isCurrent() const override { return inner_->isCurrent(); }
    size_t posted = 0;

private:
    std::shared_ptr<SerialQueue> inner_;
};

class FloodScheduler final : public Scheduler {
public:
    explicit FloodScheduler(std::shared_ptr<VirtualScheduler> inner)
        : inner_(std::move(inner)), main(std::make_shared<CountingQueue>(inner_->mainQueue())) {}
    std::shared_ptr<SerialQueue> makeQueue(std::string label) override {
        // Only the receiver's label gets the hand-run queue, and it is the same queue for each
        // request. Other labels go to the virtual scheduler and run with it.
        return label == HostMicReceiver::queueLabel ? receiver : inner_->makeQueue(std::move(label));
    }
    std::shared_ptr<SerialQueue> mainQueue() override { return main; }
    std::shared_ptr<const Clock> clock() const override { return inner_->clock(); }

private:
    // Has to be declared before `main`: members are initialized in the order of their declaration,
    // and the initializer of `main` reads `inner_`.
    std::shared_ptr<VirtualScheduler> inner_;

public:
    std::shared_ptr<CountingQueue> main;
    std::shared_ptr<HandQueue> receiver = std::make_shared<HandQueue>();
};

// Counts every question asked of the sound server.
class CountingDevices final : public platform::AudioDevices {
public:
    explicit CountingDevices(std::shared_ptr<platform::AudioDevices> inner) : inner_(std::move(inner)) {}
    // The comma operator counts the question first and then returns the answer of the wrapped
    // devices. The other forwarding calls do the same, except `subscribe`, which adds nothing to
    // the count.
    std::vector<platform::AudioDevice> allDevices() override { return ++queries, inner_->allDevices(); }
    std::optional<platform::AudioDevice> describe(uint32_t id) override { return ++queries, inner_->describe(id); }
    std::optional<uint32_t> deviceID(const std::string& uid) override { return ++queries, inner_->deviceID(uid); }
    std::optional<std::string> defaultOutputUID() override { return ++queries, inner_->defaultOutputUID(); }
    std::optional<std::string> defaultInputUID() override { return ++queries, inner_->defaultInputUID(); }
    bool setDefaultInput(const std::string& uid) override { return ++queries, inner_->setDefaultInput(uid); }
    std::unique_ptr<Subscription> subscribe(std::function<void(platform::AudioSystemChange)> listener) override {
        return inner_->subscribe(std::move(listener));
    }
    size_t queries = 0;

private:
    std::shared_ptr<platform::AudioDevices> inner_;
};

// A transport that holds its reading when asked.
class HoldingTransport final : public FakeTransport {
public:
    HoldingTransport() : FakeTransport(true) {}
    bool holdReceiving() override { return true; }
};

struct FloodFixture {
    // Declared before `f` along with `devices`, because the lambda that builds `f` assigns both.
    // Declared after it, they would be assigned before their own initialization.
    std::shared_ptr<FloodScheduler> flood;
    std::shared_ptr<CountingDevices> devices;
    ServiceFixture f{false, [this](ServiceFixture& s) {
                         flood = std::make_shared<FloodScheduler>(s.scheduler);
                         devices = std::make_shared<CountingDevices>(s.audio);
                         s.serviceScheduler = flood;
                         s.serviceDevices = devices;
                     }};
    // The session here runs over this transport and channel and not over those inside `f`, so
    // statuses have to be read from here as well.
    std::shared_ptr<HoldingTransport> transport = std::make_shared<HoldingTransport>();
    std::shared_ptr<MessageChannel> channel = MessageChannel::create(transport, *f.scheduler);

    FloodFixture() {
        f.service->connectionActivated(generation);
        f.service->sessionDidBegin(channel, ClientCapabilities::microphoneUplink, generation);
        settle();
    }
    // Both the receiver's queue and the main thread run until nothing is left.
    void settle() {
        // Work on one queue can post to the other, so a single pass over both is not enough. The
        // loop ends with a pass in which neither queue had anything to run.
        while (flood->receiver->runAll() + f.scheduler->runUntilIdle() > 0) {
        }
    }
    void advanceTo(double t) {
        // Waiting work is served at the old time before the clock moves. The second call serves
        // what the ticks in between have left on the receiver's queue.
        settle();
        f.advanceTo(t);
        settle();
    }
    // What the channel hears when it asks, before its next frame, whether it
    // is to hold its delivery.
    bool channelHeld() const { return f.service->receiver().holdsDelivery(channel); }

    // The deck sends; the receiver's queue runs only when `receiverKeepsUp`.
    template <typename M>
    void deck(const M& message, bool receiverKeepsUp = true) {
        ByteWriter w;
        message.encodePayload(w);
        f.service->route(FrameHeader{M::channel, M::messageType, 0}, w.data(), generation);
        if (receiverKeepsUp) flood->receiver->runAll();
    }
    std::vector<MicStatus> statuses() { return ServiceFixture::statusesSentOver(*transport); }
    // Key downs less key ups of the dictation hotkey.
    int keysDown() const {
        int down = 0;
        for (const auto& key : f.keys) down += key.down ? 1 : -1;
        return down;
    }
};

MicControl dictation(uint32_t id, MicControlAction action) {
    return ServiceFixture::control(id, action, MicPurpose::dictation);
}

// Sends up to 1,000 start and stop pairs while the main queue does not run, then lets it catch up.
// Three things have to hold: the work posted, the device queries and the key events stay bounded,
// the newest state wins, and no key remains pressed without a dictation.
TEST(HostMicrophoneService, AFloodOfTogglesWhileTheMainThreadIsBusyIsActedOnAsItsNewestState) {
    constexpr uint32_t pairs = 1'000;
    enum class Flood { oneSession, sessionsInTurn, meetingsInTurn, deckActiveToggles };
    struct Case {
        const char* name;
        Flood flood;
        uint32_t pairs;
        bool endsStarted;  // a last start follows the pairs
    };
    const Case cases[] = {
        {"one dictation started and stopped", Flood::oneSession, pairs, false},
        {"one dictation started and stopped, then started", Flood::oneSession, pairs, true},
        {"dictations in turn", Flood::sessionsInTurn, pairs, false},
        {"dictations in turn, then one more started", Flood::sessionsInTurn, pairs, true},
        {"meetings in turn, then one more started", Flood::meetingsInTurn, pairs, true},
        {"the deck inactive and active again while it dictates", Flood::deckActiveToggles, pairs, false},
        {"a start and its stop waiting together", Flood::oneSession, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FloodFixture x;
        x.deck(pcmFormat(1));
        x.settle();
        if (c.flood == Flood::deckActiveToggles) {
            // The dictation has to hold its key before the toggles begin. Otherwise the passage
            // through the inactive state would have nothing to end.
            x.deck(dictation(9, MicControlAction::start));
            x.advanceTo(0.5);
            ASSERT_EQ(x.keysDown(), 1);
        }
        // Both counters are read after the setup, so that only the flood and what follows from it
        // is measured.
        const size_t postedBefore = x.flood->main->posted;
        const size_t queriesBefore = x.devices->queries;
        // The ID after the last pair: 1,001 after 1,000 pairs. The start that follows the pairs
        // uses it, except for the single dictation, which starts again under its ID 7.
        const uint32_t last = c.pairs + 1;
        for (uint32_t i = 1; i <= c.pairs; ++i) {
            switch (c.flood) {
                case Flood::oneSession:
                    x.deck(dictation(7, MicControlAction::start));
                    x.deck(dictation(7, MicControlAction::stop));
                    break;
                case Flood::sessionsInTurn:
                    x.deck(dictation(i, MicControlAction::start));
                    x.deck(dictation(i, MicControlAction::stop));
                    break;
                case Flood::meetingsInTurn:
                    x.deck(ServiceFixture::control(i, MicControlAction::start, MicPurpose::meeting));
                    x.deck(ServiceFixture::control(i, MicControlAction::stop, MicPurpose::meeting));
                    break;
                case Flood::deckActiveToggles: {
                    auto format = pcmFormat(1);
                    format.deckActive = false;
                    x.deck(format);
                    format.deckActive = true;
                    x.deck(format);
                    break;
                }
            }
        }
        if (c.endsStarted) {
            x.deck(c.flood == Flood::meetingsInTurn
                       ? ServiceFixture::control(last, MicControlAction::start, MicPurpose::meeting)
                       : dictation(c.flood == Flood::oneSession ? 7 : last, MicControlAction::start));
        }
        // One hop to the main thread waits, whatever the deck sent.
        EXPECT_LE(x.flood->main->posted - postedBefore, 1U);
        const double floodEnd = x.f.scheduler->uptime();
        x.advanceTo(floodEnd + 2.5);
        // A thousand pairs are 2,000 messages, so one query for each would exceed this limit many
        // times over. The bound on key events below works the same way.
        EXPECT_LE(x.devices->queries - queriesBefore, 40U) << "the sound server is asked a bounded number of times";
        EXPECT_LE(x.f.keys.size(), 12U);

        const auto& coordinator = x.f.service->coordinator();
        switch (c.flood) {
            case Flood::oneSession:
            case Flood::sessionsInTurn:
                if (c.endsStarted) {
                    ASSERT_TRUE(coordinator.dictation());
                    EXPECT_EQ(coordinator.dictation()->sessionID, c.flood == Flood::oneSession ? 7U : last);
                    EXPECT_EQ(x.keysDown(), 1) << "the newest dictation holds its key";
                } else {
                    EXPECT_TRUE(coordinator.isIdle());
                    EXPECT_EQ(x.keysDown(), 0) << "every key pressed is released";
                    // The newest session is told it is over.
                    const uint32_t newest = c.flood == Flood::oneSession ? 7 : c.pairs;
                    std::optional<MicStatusState> told;
                    // Each match overwrites the one before, so `told` ends as the last state sent
                    // for that session. If none was sent it stays empty and the check fails.
                    for (const auto& status : x.statuses()) {
                        if (status.sessionID == newest) told = status.state;
                    }
                    EXPECT_EQ(told, MicStatusState::ready);
                }
                if (c.pairs == 1) {
                    // Nothing to merge: the key went down for the start and up for the stop.
                    ASSERT_EQ(x.f.keys.size(), 2U);
                    EXPECT_TRUE(x.f.keys[0].down);
                    EXPECT_FALSE(x.f.keys[1].down);
                    const auto statuses = x.statuses();
                    // At least the announcement, `active` for the start and `ready` for the stop.
                    // A start and a stop that wait together must both be carried out, not cancel
                    // each other out.
                    ASSERT_GE(statuses.size(), 3U);
                    EXPECT_EQ(statuses[statuses.size() - 2].state, MicStatusState::active);
                }
                break;
            case Flood::meetingsInTurn:
                EXPECT_EQ(coordinator.meetingSessionID(), last);
                // Meetings press no key, however many were started.
                EXPECT_EQ(x.keysDown(), 0);
                break;
            case Flood::deckActiveToggles:
                // It went inactive in between: its dictation ended and the key went up.
                EXPECT_FALSE(coordinator.dictation());
                EXPECT_EQ(x.keysDown(), 0);
                // The last format said active, so the deck counts as available again, although the
                // inactive state in between has ended the dictation.
                EXPECT_TRUE(x.f.service->inputFallback().deckAvailable);
                break;
        }
    }
}

TEST(HostMicrophoneService, AFrameFloodHoldsTheChannelAndTheEndedSessionLeavesNothingRunning) {
    FloodFixture x;
    x.deck(pcmFormat(1));
    x.deck(dictation(9, MicControlAction::start));
    x.settle();
    ASSERT_EQ(x.keysDown(), 1);
    // The receiver's queue falls behind: what waits for it is bounded and the
    // channel stops reading.
    constexpr uint32_t frames = 5'000;
    // The frames are routed directly, past the channel, so they keep coming even after the channel
    // has been told to hold.
    for (uint32_t seq = 1; seq <= frames; ++seq) x.deck(pcmFrame(1, seq), false);
    // One waiting task stands for all the frames that have arrived, so the queue does not grow
    // with the flood.
    EXPECT_LE(x.flood->receiver->waiting(), 1U);
    EXPECT_TRUE(x.channelHeld());
    x.settle();
    EXPECT_FALSE(x.channelHeld()) << "worked down, the channel reads again";
    const auto counted = x.f.service->receiver().statistics();
    // Holding delivery must not lose anything: the 5,000 frames are all accounted for, either
    // taken in or counted as orphaned.
    EXPECT_EQ(counted.frames + counted.orphaned, frames);

    // The deck toggles its dictation and sends more audio while neither queue
    // runs; then its session ends: none of it is acted on, and reading is let go.
    for (uint32_t i = 0; i < 100; ++i) {
        x.deck(dictation(20 + i, MicControlAction::start), false);
        x.deck(pcmFrame(1, frames + 1 + i), false);
    }
    EXPECT_TRUE(x.channelHeld());
    const size_t statusesBefore = x.statuses().size();
    x.f.service->sessionDidEnd();
    // Checked before any queue runs: the hold must be released by the session's end itself and not
    // by working through the backlog.
    EXPECT_FALSE(x.channelHeld());
    x.advanceTo(x.f.scheduler->uptime() + 5);
    // Dictation 9 had pressed its key before the flood. Its release has to come from the session's
    // end, and the hundred starts still waiting must not press it again.
    EXPECT_EQ(x.keysDown(), 0);
    EXPECT_TRUE(x.f.service->coordinator().isIdle());
    EXPECT_EQ(x.statuses().size(), statusesBefore);
    // The counters are back at zero, so the frames left over from the ended session were not
    // counted later either.
    EXPECT_EQ(x.f.service->receiver().statistics(), HostMicReceiver::Statistics{});
}

}  // namespace
}  // namespace tavelo::test
