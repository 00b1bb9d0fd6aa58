// A deck that sends one kind of request over and over, each one acted on by
// the real video pipeline, window focus over the simulated Mac and the real
// system-audio streamer: whatever the requests set off, the diagnostic log
// keeps what it held before the flood.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>

#include "core/wire/AppIconMessages.h"
#include "core/wire/AppMessages.h"
#include "core/wire/AudioMessages.h"
#include "core/wire/ClipboardMessages.h"
#include "core/wire/HostNoticeMessages.h"
#include "core/wire/MicrophoneMessages.h"
#include "core/wire/SessionMessages.h"
#include "core/wire/VideoMessages.h"
#include "host/audio/FFmpegAACEncoder.h"
#include "host/audio/HostAudioStreamer.h"
#include "host/audio/HostMicrophoneService.h"
#include "host/audio/KeyboardInjectorHotkeys.h"
#include "host/focus/WindowFocusServiceFactory.h"
#include "platform/sim/SimApplicationPresence.h"
#include "platform/sim/SimAudioOutput.h"
#include "platform/sim/SimAudioSystem.h"
#include "platform/sim/SimCursorSource.h"
#include "platform/sim/SimDesktop.h"
#include "platform/sim/SimEventPoster.h"
#include "support/EditorDesktop.h"
#include "support/FakeTransport.h"
#include "support/SilentAudioStreamer.h"
#include "support/SimMicrophone.h"
#include "support/VideoPipelineTestSupport.h"
#include "tests/host/session/ControllerHarness.h"

namespace tavelo {
namespace {

// Runs one parameterized test over a table of deck requests, sending 20,000 of a single kind
// through a host controller whose log is then read back. The fixture wraps a factory that builds
// the real video pipeline, audio streamer and microphone service around simulated devices, and
// keeps handles to them. The test attaches a session by hand, notes the log, floods the controller
// while stepping virtual time, then checks that the earlier lines survive, that repeats are
// condensed and that the counts add up. The handles are filled only while the controller is being
// built, so the build must come first.
constexpr int32_t editorPID = 501;
// Even on purpose of the on/off rows: requests alternate from an odd "on" to an even "off", so
// exactly half of them, 10,000, fall on each side. An odd size would break the floodSize / 2
// expectations.
constexpr uint32_t floodSize = 20'000;

// The recording fakes, except the video pipeline (over the simulated screen,
// no encoder opens), the system-audio streamer and the microphone service
// (over the simulated Mac's sound devices).
class FloodedServices final : public HostServiceFactory {
public:
    FloodedServices(std::shared_ptr<test::RecordingHostServiceFactory> others,
                    std::shared_ptr<VirtualScheduler> scheduler, std::shared_ptr<platform::DiagnosticSink> log)
        : others_(std::move(others)), scheduler_(std::move(scheduler)), log_(std::move(log)) {}
    std::shared_ptr<InputServices> makeInputServices() override { return others_->makeInputServices(); }
    std::shared_ptr<StreamingServices> makeStreamingServices() override {
        // The pipeline runs on the same virtual scheduler as the controller, so its timed work
        // moves only when the test advances the clock.
        auto env = test::pipelineEnvironment(scheduler_, platform::SimScreenCapture::create(scheduler_),
                                             std::make_shared<test::NoCompressionSessions>());
        // The pipeline must write to the log the test reads; otherwise the lines that the
        // VideoStreamControl row expects would not be found there.
        env.diagnostics = log_;
        // The cursor sampling lines expected of VideoStreamControl need a cursor to sample.
        env.cursorSource = std::make_shared<platform::SimCursorSource>();
        // Kept as well as returned, since the test later starts the cursor channel on this same
        // object.
        pipeline = HostVideoPipeline::create(std::move(env));
        return pipeline;
    }
    std::shared_ptr<AudioServices> makeAudioServices() override {
        streamer = test::makeSilentAudioStreamer(scheduler_->mainQueue(), log_);
        return streamer;
    }
    std::shared_ptr<FocusServices> makeFocusServices() override { return others_->makeFocusServices(); }
    std::shared_ptr<MicrophoneService> makeMicrophoneService(InputServices&) override {
        // The input services passed in are left unused: hotkeys get a callback that drops key
        // events and an event poster of their own, so nothing reaches the recording fakes from
        // here.
        microphone = test::makeSimMicrophoneService(
            scheduler_,
            std::make_shared<KeyboardInjectorHotkeys>([](const KeyEvent&) {}, std::make_shared<platform::SimEventPoster>()),
            log_);
        return microphone;
    }

    // These three stay null until the matching make call, and a second call would replace them.
    std::shared_ptr<HostVideoPipeline> pipeline;
    std::shared_ptr<HostMicrophoneService> microphone;
    std::shared_ptr<HostAudioStreamer> streamer;

private:
    std::shared_ptr<test::RecordingHostServiceFactory> others_;
    std::shared_ptr<VirtualScheduler> scheduler_;
    std::shared_ptr<platform::DiagnosticSink> log_;
};

struct DeckRequestFlood : test::ControllerHarness {
    std::shared_ptr<platform::SimDesktop> desktop;
    std::shared_ptr<FloodedServices> flooded;

    // Builds the services in layers: the window focus factory is handed FloodedServices, which in
    // turn falls back on the harness's recording fakes. The layered factory then replaces the one
    // in the base environment.
    HostEnvironment environment() override {
        auto env = ControllerHarness::environment();
        desktop = test::makeEditorDesktop(scheduler->mainQueue(), editorPID);
        // One simulated desktop fills all the focus ports and two of the running-app ports, so
        // what one port changes the others see.
        auto focus = std::make_shared<WindowFocusServiceFactory>(
            FocusPlatform{desktop, desktop, desktop, desktop, desktop},
            RunningAppPorts{desktop, desktop, nullptr, nullptr, nullptr}, scheduler, log,
            flooded = std::make_shared<FloodedServices>(services, scheduler, log));
        focus->usePoster(std::make_shared<platform::SimEventPoster>());
        env.services = focus;
        return env;
    }
};

// One row of the flood table. With an empty setsOff a kind is held only to the general limits on
// the log, not to particular lines.
struct RequestKind {
    // Also becomes part of the test's name, where GoogleTest takes only letters, digits and
    // underscores and refuses duplicates.
    const char* name;
    // The i-th request of the flood (from 1), sent as the session's channel
    // delivers it: to the channel's thread first, then the main thread.
    std::function<void(HostController&, const std::shared_ptr<MessageChannel>&, uint32_t i)> send;
    // Lines the flood sets off, each with how many times (0: some), counted
    // lines included.
    std::vector<std::pair<const char*, size_t>> setsOff;
};

using Channel = std::shared_ptr<MessageChannel>;

// The one way in for all rows; the message type is deduced, so a row only has to build its
// message.
template <class M>
void live(HostController& c, const Channel& channel, const M& message) {
    HostControllerTestPeer::liveMessageOffMain(c, message, channel);
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RequestKind. Without it a failure would show the row as raw bytes.
void PrintTo(const RequestKind& kind, std::ostream* out) { *out << kind.name; }

const RequestKind requestKinds[] = {
    {"ShowAirPlayPicker", [](HostController& c, const Channel& ch, uint32_t i) {
         // Width alternates between 640 (odd i) and 320 (even i), so no request repeats the one
         // before it.
         live(c, ch, ShowAirPlayPicker{uint16_t(320 + i % 2 * 320), 320});
     }, {{"[focus] video transition paused generation=", 0},
         {"[capture] AirPlay picker mode target=", floodSize}}},
    {"WindowFocusMode", [](HostController& c, const Channel& ch, uint32_t i) {
         WindowFocusMode mode;
         // Starts with on at i = 1 and ends with off at i = 20,000.
         mode.enabled = i % 2 == 1;
         mode.targetWidth = 1180;
         mode.targetHeight = 820;
         live(c, ch, mode);
     }, {{"[focus] video transition paused generation=", 0},
         {"[focus] video transition resumed generation=", 0}}},
    {"VideoStreamControl", [](HostController& c, const Channel& ch, uint32_t i) {
         VideoStreamControl control;
         control.enabled = i % 2 == 1;
         live(c, ch, control);
     }, {{"[power] streaming activity acquired;", floodSize / 2},
         {"[power] streaming activity released", floodSize / 2},
         {"[cursor] cursor sampling started", floodSize / 2},
         {"[cursor] cursor sampling paused", floodSize / 2}}},
    {"AudioStreamControl", [](HostController& c, const Channel& ch, uint32_t i) {
         live(c, ch, AudioStreamControl(i % 2 == 1, 100));
     }, {{"[audio] capture starting generation=", floodSize / 2},
         {"[audio] capture stopping reason=", floodSize / 2}}},
    {"SelectDisplay", [](HostController& c, const Channel& ch, uint32_t i) {
         live(c, ch, SelectDisplay{1 + i % 2});
     }, {}},
    {"BitrateHint", [](HostController& c, const Channel& ch, uint32_t i) {
         // Cycles through seven values: 3,000 at i = 1, up to 8,000 at i = 6, then 2,000 at i = 7.
         live(c, ch, BitrateHint{2'000 + i % 7 * 1'000});
     }, {}},
    {"RequestRunningApps", [](HostController& c, const Channel& ch, uint32_t) {
         live(c, ch, RequestRunningApps{});
     }, {}},
    {"ActivateApp", [](HostController& c, const Channel& ch, uint32_t) {
         // Names the process the simulated desktop was made with, so the request has a real target
         // there.
         live(c, ch, ActivateApp{uint32_t(editorPID), "com.example.editor"});
     }, {}},
    {"WindowControl", [](HostController& c, const Channel& ch, uint32_t i) {
         live(c, ch, WindowControl{i % 2 ? WindowControlAction::close : WindowControlAction::minimize});
     }, {}},
    {"RequestAppIcons", [](HostController& c, const Channel& ch, uint32_t) {
         live(c, ch, RequestAppIcons{{"com.example.editor"}});
     }, {}},
    {"DeckAction", [](HostController& c, const Channel& ch, uint32_t i) {
         live(c, ch, DeckAction{HostNoticeAction::openHostSettings, i % 5});
     }, {{"[notice] deck action=", 0}, {"[session] deck request dropped type=", 0}}},
    {"ClipboardCommand", [](HostController& c, const Channel& ch, uint32_t i) {
         const ClipboardCommandAction actions[] = {ClipboardCommandAction::copy, ClipboardCommandAction::paste,
                                                   ClipboardCommandAction::read};
         // Only a paste carries a nonzero second value: i = 1 pastes with 1, i = 2 reads with 0, i
         // = 3 copies with 0, and i = 4 pastes with 4.
         live(c, ch, ClipboardCommand{actions[i % 3], i % 3 == 1 ? i : 0});
     }, {}},
    {"OpenVideoDatagram", [](HostController& c, const Channel& ch, uint32_t) { live(c, ch, OpenVideoDatagram{}); },
     {{"[udp] deck requested reliable video fallback", floodSize}}},
    {"VideoStreamReady", [](HostController& c, const Channel& ch, uint32_t i) {
         live(c, ch, VideoStreamReady{i, i});
     }, {}},
    {"Clipboard", [](HostController& c, const Channel& ch, uint32_t i) {
         live(c, ch, Clipboard{i, "text/plain", Bytes{'a'}});
     }, {}},
    {"RequestKeyframe", [](HostController& c, const Channel& ch, uint32_t i) {
         live(c, ch, RequestKeyframe{i % 2 ? KeyframeRequestReason::loss : KeyframeRequestReason::resync});
     }, {}},
    {"RequestVideoRecovery", [](HostController& c, const Channel& ch, uint32_t) {
         live(c, ch, RequestVideoRecovery{});
     }, {}},
    {"VideoFrameAck", [](HostController& c, const Channel& ch, uint32_t i) { live(c, ch, VideoFrameAck{i}); }, {}},
    {"Heartbeat", [](HostController& c, const Channel& ch, uint32_t i) { live(c, ch, Heartbeat{i, i}); }, {}},
    {"MicControl", [](HostController& c, const Channel& ch, uint32_t i) {
         MicControl control;
         // A start and the stop after it share a session number: i = 1 and 2 both give 1, i = 3
         // and 4 both give 2. Each pair is thus a new session, 10,000 in all.
         control.sessionID = (i + 1) / 2;
         control.action = i % 2 ? MicControlAction::start : MicControlAction::stop;
         control.purpose = MicPurpose::meeting;
         live(c, ch, control);
     }, {{"[microphone] control session=", floodSize}, {"[microphone] playout started", 0}}},
};

// WithParamInterface adds the parameter without a second test base class, which the harness
// already supplies.
class EachRequestKind : public DeckRequestFlood, public ::testing::WithParamInterface<RequestKind> {};

TEST_P(EachRequestKind, TwentyThousandRequestsLeaveAFewLinesOfEachKindAndTheEarlierOnes) {
    const RequestKind& kind = GetParam();
    buildAndStart();
    auto transport = std::make_shared<test::FakeTransport>();
    auto channel = MessageChannel::create(transport, *scheduler);
    auto cipher = std::make_shared<SessionCipher>(Bytes(32, 0x42), false);
    // The channel and the controller's session below are given the same cipher object.
    channel->installCipher(cipher);
    ClientCapabilities capabilities;
    capabilities.insert(ClientCapabilities::audioPlayback);
    capabilities.insert(ClientCapabilities::hostNotices);
    capabilities.insert(ClientCapabilities::localCursor);
    capabilities.insert(ClientCapabilities::microphoneUplink);
    HostControllerTestPeer::setSession(*controller, channel, cipher, capabilities);
    // As the session's start would leave them: the deck named, the cursor
    // channel on and the audio services told.
    controller->updatePublished([](HostPublishedState& s) { s.connectedDevice = "Deck"; });
    flooded->pipeline->startCursorChannelIfSupported(channel, capabilities);
    flooded->streamer->sessionDidBegin(channel, capabilities, false);
    // Read after setSession, so the microphone service is told the generation the controller holds
    // for this session.
    const uint64_t generation = HostControllerTestPeer::generation(*controller);
    flooded->microphone->connectionActivated(generation);
    flooded->microphone->sessionDidBegin(channel, capabilities, generation);
    // Taken after all the setup, so its lines count as earlier ones. An empty log would make the
    // comparison below pass without proving anything.
    const auto before = logLines();
    ASSERT_FALSE(before.empty());

    for (uint32_t i = 1; i <= floodSize; ++i) {
        kind.send(*controller, channel, i);
        // The step is a power of two, which a double holds exactly: 20,000 steps come to
        // 1.220703125 s.
        scheduler->advance(1.0 / 16'384);
    }
    // Gives timed work left by the flood, such as the last counted lines, time to finish before
    // the log is read.
    scheduler->advance(30);

    const auto lines = logLines();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "TaveloHost" / "host.log.1"));
    // Must stop the test on failure: with fewer lines than before, the iterator range below would
    // run past the end.
    ASSERT_GE(lines.size(), before.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(before.size())), before);
    // Each kind of line (numbers aside): a burst of ten, then one a second
    // with its count while the flood lasts (about 1.2 s).
    const std::regex count(" \\([0-9]+ more like this in the last second\\)$");
    const std::regex number("[0-9]+");
    std::map<std::string, size_t> perLine;
    for (size_t i = before.size(); i < lines.size(); ++i) {
        // The count suffix has to go first, as its pattern needs the digits that the second
        // replacement turns into #. A line ending "generation=7 (12 more like this in the last
        // second)" becomes "generation=#", the same key as its uncounted form.
        ++perLine[std::regex_replace(std::regex_replace(lines[i], count, ""), number, "#")];
    }
    // Ten for the burst and one for each of the two seconds the flood touches make 12, leaving
    // room for one more.
    for (const auto& [line, written] : perLine) EXPECT_LE(written, 13u) << line;
    // Catches what the limit per line cannot: a flood whose lines differ in their words, each
    // written only a few times.
    EXPECT_LE(lines.size() - before.size(), 400u);
    for (const auto& [line, times] : kind.setsOff) {
        size_t seen = 0;
        for (const auto& l : lines) {
            // Adds up the occurrences a line stands for, not the lines, so condensed repeats still
            // have to total the exact number. Lines from before the flood are searched too, so
            // setup must not log one that an exact count covers.
            if (l.starts_with(line)) seen += test::repeatsIn(l);
        }
        EXPECT_GT(seen, 0u) << line;
        if (times) {
            EXPECT_EQ(seen, times) << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(DeckRequests, EachRequestKind, ::testing::ValuesIn(requestKinds),
                         [](const ::testing::TestParamInfo<RequestKind>& kind) {
                             return std::string(kind.param.name);
                         });

}  // namespace
}  // namespace tavelo
