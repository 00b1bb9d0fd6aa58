#include "host/audio/HostMicrophoneService.h"

#include <gtest/gtest.h>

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

namespace tavelo::test {
namespace {

constexpr uint64_t generation = 3;

struct ServiceFixture {
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<platform::SimAudioSystem> audio = platform::SimAudioSystem::create();
    std::shared_ptr<platform::SimAudioOutputUnits> units = platform::SimAudioOutputUnits::create();
    std::shared_ptr<platform::SimSettings> settings = std::make_shared<platform::SimSettings>();
    std::shared_ptr<platform::SimPermissions> permissions = std::make_shared<platform::SimPermissions>();
    std::shared_ptr<RecordingDiagnosticSink> log = std::make_shared<RecordingDiagnosticSink>();
    std::vector<KeyEvent> keys;
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>(true);
    std::shared_ptr<MessageChannel> channel = MessageChannel::create(transport, *scheduler);
    std::shared_ptr<HostMicrophoneService> service;

    explicit ServiceFixture(bool chinese = false) {
        audio->installDriver();
        platform::AudioDevice usb;
        usb.uid = "usb.mic";
        usb.name = "USB Microphone";
        usb.inputChannels = 1;
        usb.transportType = platform::audio_transport::usb;
        audio->addDevice(usb);
        audio->setDefaultInput("usb.mic");
        HostMicrophoneService::Environment env;
        env.scheduler = scheduler;
        env.devices = audio;
        env.outputs = units;
        env.applications = platform::SimApplicationPresence::create();
        env.permissions = permissions;
        env.settings = settings;
        env.hotkeys = std::make_shared<KeyboardInjectorHotkeys>([this](const KeyEvent& e) { keys.push_back(e); },
                                                                std::make_shared<platform::SimEventPoster>());
        env.diagnostics = log;
        env.usesChinese = chinese;
        service = HostMicrophoneService::create(std::move(env));
        service->start();
        scheduler->runUntilIdle();
    }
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
    void advanceTo(double t) { scheduler->advance(t - scheduler->uptime()); }
    std::vector<MicStatus> statuses() {
        std::vector<MicStatus> out;
        std::lock_guard guard(transport->lock);
        for (const Bytes& bytes : transport->reliableSent) {
            FrameParser parser(Framing::maximumFrameLength);
            parser.append(bytes);
            auto frame = parser.nextFrame();
            if (frame && frame->header.type == MessageType::micStatus) out.push_back(MicStatus::decode(frame->reader));
        }
        return out;
    }
    // Held playback that overflows the ring by `over` samples.
    void overflowUnderAHold(int64_t over) {
        service->buffer()->withState([&](MicJitterBuffer& b) {
            b.apply(MicPlaybackHold::immediate());
            const std::vector<float> frame(480, 0.1F);
            const int64_t frames = (MicJitterBuffer::ringCapacity + over) / 480;
            for (int64_t i = 0; i < frames; ++i) b.push(frame, 1, static_cast<uint32_t>(i + 1), 0, scheduler->uptime());
        });
    }
    static MicControl control(uint32_t id, MicControlAction action, MicPurpose purpose) {
        MicControl c;
        c.sessionID = id;
        c.action = action;
        c.purpose = purpose;
        c.hotkey = KeyID::optionRight;
        return c;
    }
};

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
    f.service->refreshAvailability();
    f.service->refreshAvailability();
    ASSERT_EQ(f.statuses().size(), 1U);
    EXPECT_EQ(f.statuses()[0], (MicStatus{0, MicStatusState::ready, MicStatusReason::ok,
                                          MicStatusFlags::virtualMicInstalled, ""}));
    f.service->sessionDidEnd();
    f.begin();
    EXPECT_EQ(f.statuses().size(), 2U);
}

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
            ASSERT_TRUE(f.units->render(4'800));
        }
        f.advanceTo(7.999);
        EXPECT_TRUE(f.service->playout().running());
        for (double t = 8.0; t <= 12.0; t += 1.0) {
            f.advanceTo(t + 0.001);
            const bool expectStopped = c.stoppedBy && t >= *c.stoppedBy;
            EXPECT_EQ(f.service->playout().running(), !expectStopped) << "frame at " << c.frameAt << ", t " << t;
        }
        EXPECT_EQ(f.log->contains("playout stopped reason=idle frames=1 "), c.stoppedBy.has_value());
    }
}

TEST(HostMicrophoneService, AnInactiveDeckIsToldSoAndTheCoordinatorNeverSeesTheStart) {
    for (bool chinese : {false, true}) {
        ServiceFixture f(chinese);
        f.begin();
        auto format = pcmFormat(1);
        format.deckActive = false;
        f.deck(format);
        f.deck(ServiceFixture::control(5, MicControlAction::start, MicPurpose::dictation));
        f.advanceTo(2);
        const auto statuses = f.statuses();
        ASSERT_EQ(statuses.size(), 2U);
        EXPECT_EQ(statuses[1], (MicStatus{5, MicStatusState::error, MicStatusReason::generic, {},
                                          chinese ? "Deck 已暂停" : "Deck is inactive"}));
        EXPECT_TRUE(f.keys.empty());
        EXPECT_TRUE(f.service->coordinator().isIdle());
    }
}

TEST(HostMicrophoneService, ReportsHeldOverflowInEverySession) {
    ServiceFixture f;
    f.begin();
    f.deck(ServiceFixture::control(5, MicControlAction::start, MicPurpose::meeting));
    f.overflowUnderAHold(4'800);
    f.advanceTo(1.5);
    EXPECT_TRUE(f.log->contains("held audio overflowed the playout ring: 4800 samples (100 ms) dropped"));
    const auto statuses = f.statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().sessionID, 5U);
    EXPECT_EQ(statuses.back().state, MicStatusState::error);
    EXPECT_EQ(statuses.back().text,
              "The Mac could not keep up with the sound from the iPad and part of it was lost, so voice input was ended. "
              "Please say it again.");

    // The next session's buffer is a fresh one: its smaller overflow is reported from zero.
    f.service->sessionDidEnd();
    f.begin();
    f.overflowUnderAHold(2'400);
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
    EXPECT_TRUE(f.log->contains("playout stopped reason=session ended frames=2 late=0 undecodable=0 stashed=0 "
                                "orphaned=0 formats=1 "));
    EXPECT_FALSE(f.service->playout().running());
}

TEST(HostMicrophoneService, AFailedPlayoutStartIsReportedAsAPlayoutFailure) {
    ServiceFixture f;
    f.units->fail(platform::SimAudioOutputUnits::Step::initialize, -66);
    f.begin();
    f.deck(pcmFormat(1));
    f.deck(pcmFrame(1, 1));
    EXPECT_FALSE(f.service->playout().running());
    const auto statuses = f.statuses();
    ASSERT_EQ(statuses.size(), 2U);
    EXPECT_EQ(statuses[1].state, MicStatusState::unavailable);
    EXPECT_EQ(statuses[1].reason, MicStatusReason::deviceUnavailable);
    EXPECT_EQ(statuses[1].text,
              "Tavelo Microphone is loaded, but the Mac could not play the Deck's audio into it. Check Sound > Manage "
              "Audio Devices in the Tavelo menu bar menu.");
    const auto panel = f.service->panelState(f.scheduler->uptime());
    EXPECT_EQ(panel.transfer, MicrophoneTransferState::failed);
    EXPECT_EQ(panel.detail, "initialize (OSStatus -66)");
    EXPECT_TRUE(f.log->contains("playout failed device="));

    // The next device change clears the failure and plays again.
    platform::AudioDevice extra;
    extra.uid = "hdmi.out";
    extra.outputChannels = 2;
    f.audio->addDevice(extra);
    f.scheduler->runUntilIdle();
    EXPECT_TRUE(f.service->playout().running());
    EXPECT_EQ(f.statuses().back().state, MicStatusState::ready);
}

TEST(HostMicrophoneService, OwnInputsAreOnlySelectableWhileADeckFeedsThem) {
    ServiceFixture f;
    EXPECT_FALSE(f.service->selectSystemInput("com.tavelo.host.mic.feed"));
    EXPECT_FALSE(f.service->selectSystemInput("com.tavelo.host.mic"));
    f.begin();
    EXPECT_TRUE(f.service->selectSystemInput("com.tavelo.host.mic"));
    EXPECT_EQ(f.audio->defaultInputUID(), "com.tavelo.host.mic");
    // The session ends: the user's real input comes back.
    f.service->sessionDidEnd();
    EXPECT_EQ(f.audio->defaultInputUID(), "usb.mic");
}

TEST(HostMicrophoneService, AMeetingStopThatLeavesNothingRunningPutsTheRealInputBack) {
    ServiceFixture f;
    f.begin();
    f.deck(ServiceFixture::control(5, MicControlAction::start, MicPurpose::meeting));
    ASSERT_TRUE(f.audio->setDefaultInput("com.tavelo.host.mic"));
    f.scheduler->runUntilIdle();
    f.deck(ServiceFixture::control(5, MicControlAction::stop, MicPurpose::meeting));
    EXPECT_EQ(f.audio->defaultInputUID(), "usb.mic");
}

TEST(HostMicrophoneService, StartsOnceAndRereadsAvailabilityEveryFifthSecond) {
    ServiceFixture f;
    f.settings->setString("tavelo.host.microphone.recovery", R"({"switchedInputUID":"com.tavelo.host.mic"})");
    f.service->start();  // the fixture already started it
    EXPECT_FALSE(f.log->contains("recovering a hotkey"));
    f.begin();
    ASSERT_TRUE(f.service->availability().canPressKeys);
    f.permissions->setAccessibilityTrusted(false);
    f.advanceTo(4.5);
    EXPECT_TRUE(f.service->availability().canPressKeys) << "four ticks do not re-read";
    f.advanceTo(5.5);
    EXPECT_FALSE(f.service->availability().canPressKeys);
}

TEST(HostMicrophoneService, ARecoveryRecordFoundAtStartIsLoggedAndUndone) {
    ServiceFixture g;
    EXPECT_FALSE(g.log->contains("recovering a hotkey")) << "the fixture's service found no record";
    g.settings->setString("tavelo.host.microphone.recovery",
                          R"({"switchedInputUID":"com.tavelo.host.mic","previousInputUID":"usb.mic"})");
    g.audio->setDefaultInput("com.tavelo.host.mic");
    HostMicrophoneService::Environment env;
    env.scheduler = g.scheduler;
    env.devices = g.audio;
    env.outputs = g.units;
    env.settings = g.settings;
    env.diagnostics = g.log;
    auto service = HostMicrophoneService::create(std::move(env));
    service->start();
    EXPECT_TRUE(g.log->contains("recovering a hotkey or default input the last run left"));
    EXPECT_EQ(g.audio->defaultInputUID(), "usb.mic");
    EXPECT_EQ(g.settings->string("tavelo.host.microphone.recovery"), std::nullopt);
}

TEST(HostMicrophoneService, ADriverInstallStopsPlayoutAndASecondRequestWaitsForNothing) {
    ServiceFixture base;
    TempDir app;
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

    std::vector<std::optional<MicDriverInstallerError>> outcomes;
    service->installDriver([&](std::optional<MicDriverInstallerError> e) { outcomes.push_back(e); });
    service->installDriver([&](std::optional<MicDriverInstallerError> e) { outcomes.push_back(e); });
    EXPECT_FALSE(service->playout().running());
    EXPECT_TRUE(service->menuState().installing);
    EXPECT_TRUE(base.log->contains("playout stopped reason=installing driver frames=1 "));
    base.scheduler->runUntilIdle();
    ASSERT_EQ(outcomes.size(), 1U) << "the second request is dropped without its completion";
    EXPECT_EQ(outcomes[0], MicDriverInstallerError::of(MicDriverInstallerError::Kind::bundledDriverMissing));
    EXPECT_FALSE(service->menuState().installing);
    EXPECT_TRUE(base.log->contains("driver install failed: "));
    base.scheduler->advance(0.5);
    EXPECT_TRUE(service->playout().running()) << "the first re-check plays again";
}

}  // namespace
}  // namespace tavelo::test
