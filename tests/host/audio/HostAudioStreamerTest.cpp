/*
 * Exercises the speaker streamer from session start to the messages a deck receives, with a fake
 * capturer, a simulated audio system and virtual time. A session, an enabled control from the deck
 * and the right default output together lead to capture; samples fed into the capturer's handler
 * then go through the real AAC encoder to a recording channel. The streamer works on the
 * scheduler's main queue, so the fixture drains it after each step, and tests that touch the audio
 * system directly must do the same before asserting.
 */
#include "host/audio/HostAudioStreamer.h"

#include <gtest/gtest.h>

#include "core/wire/HostNoticeMessages.h"
#include "host/audio/FFmpegAACEncoder.h"
#include "platform/sim/SimAudioSystem.h"
#include "support/RecordingDiagnosticSink.h"
#include "tests/host/audio/AudioTestSupport.h"

namespace tavelo {
namespace {

using Kind = HostAudioStreamer::Status::Kind;
using Status = HostAudioStreamer::Status;
constexpr const char* speaker = "com.tavelo.host.speaker";

// Stands in for the system capture and keeps the streamer's handler, so a test can push samples by
// hand. A held handler means that capture is running.
class FakeCapturer final : public SpeakerAudioCapturing {
public:
    std::optional<std::string> start(Receive handler) override {
        // The time is noted before the failure check, so failed attempts count too and retry
        // spacing can be read from startTimes.
        startTimes.push_back(now());
        // A returned string is the failure reason and nullopt means success. The handler is not
        // stored on failure, so feed() cannot run by mistake.
        if (failure) return failure;
        receive = std::move(handler);
        return std::nullopt;
    }
    void stop() override { receive = nullptr; }
    double now() const { return clock ? clock->uptime() : 0; }

    std::shared_ptr<const Clock> clock;
    std::optional<std::string> failure;
    std::vector<double> startTimes;
    Receive receive;
};

ClientCapabilities deckCapabilities(bool plays = true, bool notices = true) {
    ClientCapabilities capabilities;
    if (plays) capabilities.insert(ClientCapabilities::audioPlayback);
    if (notices) capabilities.insert(ClientCapabilities::hostNotices);
    return capabilities;
}

// Begins in the state where nothing but the deck holds capture back: the driver is installed and
// Tavelo Speaker is the default output. A test then takes away the one condition it is about.
struct Streamer {
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<platform::SimAudioSystem> audio = platform::SimAudioSystem::create();
    std::shared_ptr<FakeCapturer> capturer = std::make_shared<FakeCapturer>();
    std::shared_ptr<test::RecordingDiagnosticSink> log = std::make_shared<test::RecordingDiagnosticSink>();
    test::RecordingChannel deck;
    std::shared_ptr<HostAudioStreamer> streamer;
    // Sample frames fed so far. It runs on across feed() calls, so the tone and its timestamps
    // stay continuous.
    int64_t fed = 0;

    Streamer() {
        capturer->clock = scheduler->clock();
        audio->installDriver();
        audio->setDefaultOutput(std::string(speaker));
        HostAudioStreamer::Options options;
        options.mainQueue = scheduler->mainQueue();
        options.capturer = capturer;
        // The lambda shares ownership of the simulated system and asks it anew on each call, so
        // the streamer sees the current default output rather than the one at creation.
        options.defaultOutputUID = [a = audio] { return a->defaultOutputUID(); };
        options.monitoredDevices = audio;
        // A fixed seed makes the generation numbers the same on each run.
        SeededRandomSource random(42);
        options.generations = std::make_shared<AudioGenerationCounter>(random);
        options.encoderFactory = FFmpegAACEncoder::factory();
        options.diagnosticLog = log;
        streamer = HostAudioStreamer::create(std::move(options));
        scheduler->runUntilIdle();
    }
    void begin(ClientCapabilities capabilities = deckCapabilities(), bool relay = false) {
        streamer->sessionDidBegin(deck.channel, capabilities, relay);
        scheduler->runUntilIdle();
    }
    // Without a channel the control comes from the session's own deck; passing another one
    // imitates a stranger.
    void control(bool enabled, uint8_t volume = 100, std::shared_ptr<MessageChannel> channel = nullptr) {
        streamer->handleStreamControl(AudioStreamControl(enabled, volume), channel ? channel : deck.channel);
        scheduler->runUntilIdle();
    }
    // 100 ms of tone through the running capture.
    void feed() {
        ASSERT_TRUE(capturer->receive) << "no capture runs";
        // Ten blocks of 480 frames at 48 kHz are 10 ms each. Timestamps are in microseconds from a
        // base of 1,000,000, so the second block gets 1,000,000 + 480 * 1,000,000 / 48,000 =
        // 1,010,000.
        for (int i = 0; i < 10; ++i, fed += 480) {
            const auto samples = test::tone(1000, 48'000, 2, fed, 480);
            capturer->receive(samples, 1'000'000 + static_cast<uint64_t>(fed) * 1'000'000 / 48'000);
        }
    }
    std::vector<HostNotice> notices() const {
        std::vector<HostNotice> out;
        // Each reliable send gets its own parser and just its first frame is looked at, so this
        // relies on a notice being sent as one whole frame.
        for (const Bytes& bytes : deck.transport->reliableSent) {
            FrameParser parser(Framing::maximumFrameLength);
            parser.append(bytes);
            auto frame = parser.nextFrame();
            if (frame && frame->header.type == MessageType::hostNotice) out.push_back(HostNotice::decode(frame->reader));
        }
        return out;
    }
};

TEST(HostAudioStreamer, StreamsOnlyWhenTheDeckAsksAndAtTheLinksBitrate) {
    for (const bool relay : {false, true}) {
        Streamer s;
        EXPECT_EQ(s.streamer->status(), Status{Kind::idle});
        s.begin(deckCapabilities(), relay);
        EXPECT_EQ(s.streamer->status(), Status{Kind::waitingForDeck});
        EXPECT_TRUE(s.capturer->startTimes.empty());
        s.control(true, 100);
        // A relayed session streams at 64 instead of 96; otherwise both links go through the same
        // steps.
        EXPECT_EQ(s.streamer->status(), Status::streaming(relay ? 64 : 96));
        s.feed();
        const auto formats = s.deck.formats();
        ASSERT_EQ(formats.size(), 1u);
        EXPECT_EQ(formats[0].codecConfig, (Bytes{0x11, 0x90}));
        EXPECT_FALSE(s.deck.frames().empty());
    }
}

TEST(HostAudioStreamer, ADeckThatCannotPlayIsNeverCaptured) {
    Streamer s;
    s.begin(deckCapabilities(false));
    s.control(true);
    EXPECT_EQ(s.streamer->status(), Status{Kind::unsupportedByDeck});
    EXPECT_TRUE(s.capturer->startTimes.empty());
}

TEST(HostAudioStreamer, FollowsTheDefaultOutputAwayAndBack) {
    Streamer s;
    s.begin();
    s.control(true);
    ASSERT_TRUE(s.streamer->capturing());
    // No control follows from here on. The device change alone must stop capture, and the return
    // of the speaker must restart it, which shows that the deck's request is remembered.
    s.audio->setDefaultOutput(std::string("builtin.speakers"));
    s.scheduler->runUntilIdle();
    EXPECT_FALSE(s.streamer->capturing());
    EXPECT_EQ(s.streamer->status(), Status{Kind::waitingForOutput});
    EXPECT_TRUE(s.log->contains("capture stopping reason=system audio output or devices changed"));
    s.audio->setDefaultOutput(std::string(speaker));
    s.scheduler->runUntilIdle();
    EXPECT_TRUE(s.streamer->capturing());
    EXPECT_EQ(s.capturer->startTimes.size(), 2u);
    EXPECT_EQ(s.streamer->status(), Status::streaming(96));
}

TEST(HostAudioStreamer, VolumeZeroMutesAndSendsNothing) {
    Streamer s;
    s.begin();
    s.control(true, 0);
    EXPECT_EQ(s.streamer->status(), Status{Kind::muted});
    // feed() asserts a running capture, so muting keeps the capturer going and drops the sound
    // further on.
    s.feed();
    EXPECT_TRUE(s.deck.messages().empty());
    s.control(true, 50);
    // Gain is not linear in volume: 50 of 100 gives 0.25, the square of one half.
    EXPECT_FLOAT_EQ(s.streamer->pipeline()->gain(), 0.25F);
    EXPECT_EQ(s.streamer->status(), Status::streaming(96));
}

TEST(HostAudioStreamer, ARepeatedEnabledControlResendsTheFormatOnly) {
    Streamer s;
    s.begin();
    s.control(true);
    s.feed();
    const auto framesBefore = s.deck.frames().size();
    // A deck that asks again gets the same format, generation included, while the running capture
    // and its frames are left alone.
    s.control(true, 80);
    EXPECT_EQ(s.capturer->startTimes.size(), 1u);
    const auto formats = s.deck.formats();
    ASSERT_EQ(formats.size(), 2u);
    EXPECT_EQ(formats[0], formats[1]);
    EXPECT_EQ(s.deck.frames().size(), framesBefore);
}

TEST(HostAudioStreamer, AMissingDeviceGetsThreeAttemptsThenTheNoticeUntilTheDevicesChange) {
    Streamer s;
    s.capturer->failure = "请在 Tavelo Host 窗口中更新虚拟音频设备，以启用 Tavelo Speaker。";
    s.begin();
    s.control(true);
    s.scheduler->advance(10);
    // Attempts are 1.5 s apart. Advancing to 10 s leaves ample room for a fourth, so its absence
    // shows that retrying has ended.
    EXPECT_EQ(s.capturer->startTimes, (std::vector<double>{0, 1.5, 3.0}));
    EXPECT_EQ(s.streamer->status(), Status{Kind::failed});
    // The failure and the reconcile around it each state the notice; the deck
    // keeps one per identifier.
    auto notices = s.notices();
    ASSERT_FALSE(notices.empty());
    HostNotice warning;
    warning.severity = HostNoticeSeverity::warning;
    warning.code = HostNoticeCode::audioUnavailable;
    // The deck gets this fixed text, not the capturer's own failure string.
    warning.text = HostAudioStreamer::unavailableText;
    warning.action = HostNoticeAction::none;
    warning.noticeID = 0x61756469u;
    for (const auto& notice : notices) EXPECT_EQ(notice, warning);
    const size_t shown = notices.size();

    // A control repeats the notice but does not open a new round of attempts; the count stays at
    // 3.
    s.control(true, 70);  // a later reconcile sends it again
    EXPECT_EQ(s.notices().size(), shown + 1);
    EXPECT_EQ(s.capturer->startTimes.size(), 3u);

    // Clearing the failure starts nothing by itself. The streamer tries again because the added
    // device changes the device list.
    s.capturer->failure.reset();  // the driver is installed
    s.audio->addDevice({.uid = "usb.mic", .name = "USB", .inputChannels = 1});
    s.scheduler->runUntilIdle();
    EXPECT_TRUE(s.streamer->capturing());
    notices = s.notices();
    ASSERT_EQ(notices.size(), shown + 2);
    // The withdrawal must carry the code and identifier of the warning, as the deck matches
    // notices by identifier.
    EXPECT_EQ(notices.back(), HostNotice::withdrawal(HostNoticeCode::audioUnavailable, 0x61756469u));
    EXPECT_EQ(notices.back().severity, HostNoticeSeverity::info);
}

TEST(HostAudioStreamer, ASessionEndCancelsThePendingRetryWithoutANotice) {
    Streamer s;
    s.capturer->failure = "no device";
    s.begin();
    s.control(true);
    // The first attempt has failed at time 0 and a retry is due at 1.5 s. Time then passes that
    // point, so a retry left behind would show up as a second start.
    s.streamer->sessionDidEnd();
    s.scheduler->advance(10);
    EXPECT_EQ(s.capturer->startTimes.size(), 1u);
    EXPECT_TRUE(s.notices().empty());
    EXPECT_EQ(s.streamer->status(), Status{Kind::idle});
}

TEST(HostAudioStreamer, ControlsOfAnotherChannelAreIgnored) {
    Streamer s;
    s.begin();
    test::RecordingChannel other;
    s.control(true, 100, other.channel);
    EXPECT_EQ(s.streamer->status(), Status{Kind::waitingForDeck});
    EXPECT_TRUE(s.capturer->startTimes.empty());
}

TEST(HostAudioStreamer, ANewSessionRestartsWithAFreshGeneration) {
    Streamer s;
    s.begin();
    s.control(true);
    s.feed();
    const uint32_t first = s.deck.formats().at(0).generation;
    // No sessionDidEnd comes first, so beginning a session must itself stop the old capture and
    // forget the old request until a new control arrives.
    s.begin();  // the pending connection replaced the session
    EXPECT_FALSE(s.streamer->capturing());
    EXPECT_EQ(s.streamer->status(), Status{Kind::waitingForDeck});
    s.control(true);
    s.feed();
    const auto formats = s.deck.formats();
    ASSERT_EQ(formats.size(), 2u);
    // A higher generation lets the new stream's format be told from that of the replaced session.
    EXPECT_GT(formats[1].generation, first);
}

}  // namespace
}  // namespace tavelo
