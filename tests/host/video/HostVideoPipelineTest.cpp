/*
 * Drives the host's video pipeline on a virtual clock, from capture through encoder and sender to
 * a deck that records every message it gets. The fixture joins a simulated screen, instant encoder
 * sessions, a fake session and a loopback channel, all on one scheduler, so nothing happens until
 * a test advances time or drains the queue. Tests act on the pipeline or change the fakes, advance
 * the clock, then compare the encode log, session calls, deck messages and diagnostic lines. These
 * records grow for the whole test, so many checks take a mark or count first and look at what came
 * after it. Two tests at the start exercise the pacing gate alone, without the fixture.
 */
#include "host/video/HostVideoPipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <mutex>
#include <set>

#include "core/net/LoopbackTransport.h"
#include "base/runtime/VirtualScheduler.h"
#include "host/session/HostNoticeTexts.h"
#include "platform/sim/SimDisplayConfig.h"
#include "platform/sim/SimPermissions.h"
#include "platform/sim/SimScreenCapture.h"
#include "support/RecordingDiagnosticSink.h"

namespace tavelo {
namespace {

using platform::MediaTime;

// A compression session that answers every frame at once, or after
// `encodeSeconds` of virtual time on `answers`: key frames carry parameter
// sets, every frame a long-term-reference token. Records what was asked of it
// and when (virtual uptime).
struct EncodeLog {
    struct Entry {
        double at = 0;
        bool key = false;
    };
    // Guards `entries` between encodeFrame, which appends, and the readers below. It is not
    // recursive, so code that holds it must not call count() or all().
    std::mutex lock;
    std::vector<Entry> entries;
    int sessionsCreated = 0;
    // Values below 6 have no effect: encodeFrame keeps at least the six bytes it starts each
    // sample with.
    size_t unitBytes = 6;  // of every access unit
    // Read anew for every frame, so a test can start with instant answers and slow the encoder
    // down later. Zero means that the output handler runs inside encodeFrame itself.
    double encodeSeconds = 0;
    // Used only when `encodeSeconds` is above zero, but must be set by then; the fixture's SetUp
    // does it, together with `clock`, which every frame needs.
    std::shared_ptr<SerialQueue> answers;
    std::shared_ptr<const Clock> clock;
    // Tests take this as a mark before an action: all()[mark] is then the first frame encoded
    // after it.
    size_t count() {
        std::lock_guard g(lock);
        return entries.size();
    }
    // A copy, so a test can index it freely; frames encoded later do not appear in it, and tests
    // call all() again after advancing the clock.
    std::vector<Entry> all() {
        std::lock_guard g(lock);
        return entries;
    }
};

// One encoder session. The setters accept everything and return 0, so no start fails because of
// the encoder and the tests control failures through the screen capture alone. Frames are not
// queued behind one another: two submitted close together are each answered `encodeSeconds` after
// their own submission.
class InstantSession final : public CompressionSession {
public:
    explicit InstantSession(std::shared_ptr<EncodeLog> log) : log_(std::move(log)) {}
    int setColorTag(ColorTag) override { return 0; }
    int setLongTermReferencesEnabled(bool) override { return 0; }
    int setAverageBitRate(int64_t) override { return 0; }
    int setDataRateLimit(int64_t, int) override { return 0; }
    int setFrameRate(int, int, int) override { return 0; }
    int prepareToEncodeFrames() override { return 0; }
    int encodeFrame(const platform::PixelBuffer&, MediaTime pts, const EncodeFrameOptions& options,
                    OutputHandler handler) override {
        // The first frame of every session is a key frame even when nobody asked for one. A
        // pipeline that replaces its session therefore gets parameter sets with the first frame of
        // the new one.
        const bool key = first_ || options.forceKeyFrame;
        first_ = false;
        {
            // The scope ends before the handler is called. With no encode delay the handler runs
            // on this very call stack, and anything it triggers that reads the log or encodes
            // again would deadlock on the held mutex.
            std::lock_guard g(log_->lock);
            // The time is that of submission, not of the answer. Gaps between entries therefore
            // show when the pipeline handed frames over, which the pacing, keep-alive and
            // slow-encoder tests measure.
            log_->entries.push_back({log_->clock->uptime(), key});
        }
        EncodedSample sample;
        sample.data = Bytes{0, 0, 0, 2, 0x26, 0x01};
        // Pads up to the wanted size, so that 300'000 gives the six bytes above and 299'994 bytes
        // of filler. The max keeps a smaller `unitBytes` from cutting into the head.
        sample.data->resize(std::max(log_->unitBytes, sample.data->size()), 0x5A);
        sample.notSync = !key;
        // Counted per session and incremented first, so tokens run 1, 2, 3 and start at 1 again in
        // a new session.
        sample.ltrToken = ++token_;
        if (key) sample.parameterSets = HEVCParameterSets{{0x40}, {0x42}, {0x44}};
        sample.presentationTime = pts;
        if (log_->encodeSeconds > 0) {
            // The lambda holds its own copies of handler and sample, since both locals are gone
            // when the answer falls due.
            log_->answers->asyncAfter(log_->encodeSeconds, [handler, sample] { handler(sample); });
        } else {
            // The answer arrives before encodeFrame returns its status, so the caller has to cope
            // with output for a frame whose submission has not finished yet.
            handler(std::move(sample));
        }
        return 0;
    }
    void completeFrames() override {}
    void invalidate() override {}

private:
    std::shared_ptr<EncodeLog> log_;
    bool first_ = true;
    int64_t token_ = 0;
};

// All sessions write to the one log, so entries of successive encoders form a single timeline.
// `sessionsCreated` tells a reused encoder from a replaced one: warm reuse leaves it at 1, a
// changed size raises it to 2.
class InstantSessions final : public CompressionSessionFactory {
public:
    explicit InstantSessions(std::shared_ptr<EncodeLog> log) : log_(std::move(log)) {}
    std::unique_ptr<CompressionSession> create(int, int, bool, int& status) override {
        status = 0;
        {
            std::lock_guard g(log_->lock);
            ++log_->sessionsCreated;
        }
        return std::make_unique<InstantSession>(log_);
    }

private:
    std::shared_ptr<EncodeLog> log_;
};

// The session as the controller would show it, with a recording of what
// streaming asked of it.
class FakeSession final : public StreamingSessionContext {
public:
    // Tests put a new channel here to play a deck that reconnects; the pipeline sees it the next
    // time it calls currentChannel().
    std::shared_ptr<MessageChannel> channel;
    // Independent of the ciphers installed on the channel. A test can set this to false while the
    // channel itself stays sealed, to check what the pipeline withholds on the session's word
    // alone.
    bool cipher = true;
    bool connected = true;
    ClientCapabilities capabilities{};
    bool relay = false;
    bool suspending = false;
    bool sessionActive = true;
    bool started = true;
    bool transportRecovery = false;
    bool chinese = false;
    std::string model = "iPad13,4";
    std::shared_ptr<const Clock> clock;
    // In order of arrival across all methods that record here, so calls.back() is the last thing
    // the pipeline asked for.
    std::vector<std::string> calls;
    std::vector<std::pair<double, std::string>> notices;  // (uptime, "code text")
    // The codes now showing: a notice sent twice counts once, and clearing one takes it out.
    // `notices`, by contrast, keeps everything ever sent.
    std::set<int> activeNotices;

    std::shared_ptr<MessageChannel> currentChannel() const override { return channel; }
    bool hasSessionCipher() const override { return cipher; }
    bool deckConnected() const override { return connected; }
    ClientCapabilities clientCapabilities() const override { return capabilities; }
    bool currentSessionIsRelay() const override { return relay; }
    std::string hostName() const override { return "Studio"; }
    bool usesChinese() const override { return chinese; }
    std::string clientModel() const override { return model; }
    bool systemIsSuspending() const override { return suspending; }
    bool workspaceSessionIsActive() const override { return sessionActive; }
    bool hostStarted() const override { return started; }
    bool transportRecoveryPending() const override { return transportRecovery; }
    void setStatus(const std::string& text) override { calls.push_back("status " + text); }
    void setScreenRecordingGranted(bool granted) override {
        calls.push_back(std::string("screenRecordingGranted ") + (granted ? "true" : "false"));
    }
    void refreshPermissionNotices() override { calls.push_back("refreshPermissionNotices"); }
    void refreshSessionSleepActivity() override { calls.push_back("refreshSessionSleepActivity"); }
    void noteRemoteInput(bool) override { calls.push_back("noteRemoteInput"); }
    // Records the notice in three forms: for the order among other calls, with time and severity,
    // and as active. The two texts differ: the same notice reads "notice 6 Restarting..." in
    // `calls` and "6/0 Restarting..." in `notices`, where 0 is the severity.
    void sendHostNotice(HostNoticeCode code, HostNoticeSeverity severity, const std::string& text,
                        HostNoticeAction) override {
        calls.push_back("notice " + std::to_string(static_cast<int>(code)) + " " + text);
        notices.emplace_back(clock ? clock->uptime() : 0,
                             std::to_string(static_cast<int>(code)) + "/" + std::to_string(static_cast<int>(severity)) +
                                 " " + text);
        activeNotices.insert(static_cast<int>(code));
    }
    // Clearing a code that is not active leaves the set as it is, but the call is still recorded.
    void clearHostNotice(HostNoticeCode code) override {
        calls.push_back("clearNotice " + std::to_string(static_cast<int>(code)));
        activeNotices.erase(static_cast<int>(code));
    }
    bool hasActiveHostNotices() const override { return !activeNotices.empty(); }
};

class HostVideoPipelineTest : public ::testing::Test {
protected:
    // Must stay the first member: members are initialized in the order of declaration, and
    // `screen` below is created from it.
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<platform::SimScreenCapture> screen = platform::SimScreenCapture::create(scheduler);
    std::shared_ptr<platform::SimPermissions> permissions = std::make_shared<platform::SimPermissions>();
    std::shared_ptr<EncodeLog> encodes = std::make_shared<EncodeLog>();
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
    std::shared_ptr<MessageChannel> deck;
    // Filled by every channel that makeChannel builds, not just the first. After a reconnect,
    // messages to the old and the new deck stand in one list unless the test clears it.
    std::vector<std::pair<MessageType, Bytes>> deckMessages;
    std::shared_ptr<HostVideoPipeline> pipeline;
    std::shared_ptr<test::RecordingDiagnosticSink> diagnostics = std::make_shared<test::RecordingDiagnosticSink>();
    // One entry per call of the hook, in words: "restart" or "keep" for the first flag, "preserve"
    // or "reset" for the second.
    std::vector<std::string> captureTargetCalls;  // the capture-target stand-in

    // The encode log gets its clock and queue before the pipeline exists, because the first
    // encoded frame reads them. Screen access is granted up front, so a capture start that fails
    // counts as a fault to recover from, unless the test withdraws the grant.
    void SetUp() override {
        encodes->clock = scheduler->clock();
        encodes->answers = scheduler->makeQueue("test.encoder.answers");
        session->clock = scheduler->clock();
        permissions->setScreenCaptureAccess(true);
        session->channel = makeChannel(deck);
        VideoPipelineEnvironment env;
        env.scheduler = scheduler;
        env.screenCapture = screen;
        env.compressionSessions = std::make_shared<InstantSessions>(encodes);
        env.permissions = permissions;
        env.diagnostics = diagnostics;
        // With this hook set, a change of quality is reported here instead of moving the capture
        // target. The last test builds its environment without the hook to see the pipeline's own
        // behaviour.
        env.captureTargetAfterQualityChange = [this](bool restartIfNeeded, bool preserveFocusedViewport) {
            captureTargetCalls.push_back(std::string(restartIfNeeded ? "restart" : "keep") + " " +
                                         (preserveFocusedViewport ? "preserve" : "reset"));
        };
        pipeline = HostVideoPipeline::create(env);
        pipeline->attachSession(session);
        pipeline->setWantedCapture({64, 48}, ScreenCapturer::CaptureTarget::display(1));
        scheduler->advance(10);  // uptime well past zero
    }

    // The stop leaves work on the scheduler. Draining it here runs it while the fixture still
    // exists; the deck's message handler and the capture-target hook both hold `this`.
    void TearDown() override {
        pipeline->stopVideo(true);
        scheduler->runUntilIdle();
    }

    // A sealed channel pair; the deck side records what it receives.
    std::shared_ptr<MessageChannel> makeChannel(std::shared_ptr<MessageChannel>& deckSide) {
        auto [a, b] = LoopbackTransport::pair(*scheduler);
        auto host = MessageChannel::create(a, *scheduler);
        deckSide = MessageChannel::create(b, *scheduler);
        // Reads the rest of the payload into owned bytes, so that the helpers below can decode a
        // message again long after its delivery.
        deckSide->setOnMessage([this](const FrameHeader& header, ByteReader& reader) {
            deckMessages.emplace_back(header.type, reader.getBytes(reader.remaining()));
        });
        const Bytes key(32, 0x5A);
        // Both ends share the key and take opposite roles through the flag. The ciphers go in
        // before start(), so both channels are sealed from their first message.
        host->installCipher(std::make_shared<SessionCipher>(key, false));
        deckSide->installCipher(std::make_shared<SessionCipher>(key, true));
        host->start();
        deckSide->start();
        // Finishes the start of the channels before the host end is returned. Called in the middle
        // of a test, this also runs other work that is waiting on the scheduler.
        scheduler->runUntilIdle();
        return host;
    }

    // Probes repeat the begin message with an unchanged epoch, so this is the first announcement
    // plus its repeats: 3 means one announcement and two further probes.
    long epochCount(uint32_t epoch) const {
        const auto epochs = beginEpochs();
        return std::count(epochs.begin(), epochs.end(), epoch);
    }
    size_t received(MessageType type) const {
        return static_cast<size_t>(std::count_if(deckMessages.begin(), deckMessages.end(),
                                                 [type](const auto& m) { return m.first == type; }));
    }
    // Searches from the newest message back and gives nothing if no geometry arrived. A test that
    // wants the geometry sent after a reconnect clears `deckMessages` first.
    std::optional<DisplayGeometry> lastGeometry() const {
        for (auto m = deckMessages.rbegin(); m != deckMessages.rend(); ++m) {
            if (m->first != MessageType::displayGeometry) continue;
            ByteReader r(m->second);
            return DisplayGeometry::decode(r);
        }
        return std::nullopt;
    }
    // Counts over the whole test, since the recorded lines are not cleared between rounds. Tests
    // that loop compare the count before and after.
    long lineCount(std::string_view fragment) const {
        const auto lines = diagnostics->lines();
        return std::count_if(lines.begin(), lines.end(),
                             [fragment](const auto& line) { return line.message.find(fragment) != std::string::npos; });
    }
    std::vector<uint32_t> beginEpochs() const {
        std::vector<uint32_t> out;
        for (const auto& [type, payload] : deckMessages) {
            if (type != MessageType::videoStreamBegin) continue;
            ByteReader r(payload);
            out.push_back(VideoStreamBegin::decode(r).epoch);
        }
        return out;
    }

    // 0.05 s covers capture start, handshake and first frames, yet is shorter than the 0.35 s
    // before the first recovery attempt. After a failed start a test therefore still finds attempt
    // 1 waiting.
    void startStreaming() {
        pipeline->setVideoStreaming(true);
        scheduler->advance(0.05);
    }

    // The screen goes still: the capturer delivers no more frames.
    void stillScreen() { pipeline->capturer()->setFrameHandler(nullptr); }

    // The deck's requests as the session dispatch hands them over.
    void keyframeRequest(KeyframeRequestReason reason) {
        // The first argument tells the two requests apart: false asks for a key frame, true, as in
        // recoveryRequest below, for recovery. The channel is whichever the session has at the
        // moment of the call.
        pipeline->handleVideoRecoveryRequestOffMain(false, reason, session->channel);
    }
    void recoveryRequest() { pipeline->handleVideoRecoveryRequestOffMain(true, KeyframeRequestReason::loss, session->channel); }
};


// Three quarters of the period worked out: 30 fps is 33.3 ms, giving 25 ms. On the reliable lane,
// targets of 30 and 60 are both capped at 24 fps, 41.67 ms, giving 31.25 ms. A target of 20 lies
// below the cap and keeps its own 50 ms, giving 37.5 ms.
TEST(VideoPacingGate, MinimumIntervalIsThreeQuartersOfTheFramePeriod) {
    struct Case {
        int target;
        bool reliableOnly;
        int64_t intervalNanos;
    };
    const Case cases[] = {
        {30, false, 25'000'000},     // 30 fps
        {60, false, 12'500'000},     // 60 fps
        {30, true, 31'250'000},      // reliable lane: capped at 24 fps
        {60, true, 31'250'000},
        {20, true, 37'500'000},      // below the cap the target holds
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.target) + (c.reliableOnly ? " reliable" : " datagram"));
        VideoPacingGate gate;
        gate.setTargetFPS(c.target);
        const int64_t t0 = 5'000'000'000;
        EXPECT_TRUE(gate.shouldSubmit(MediaTime::fromNanos(t0), c.reliableOnly));
        // One nanosecond short of the interval is refused, while exactly the interval is admitted
        // further down: the bound is inclusive.
        EXPECT_FALSE(gate.shouldSubmit(MediaTime::fromNanos(t0 + c.intervalNanos - 1), c.reliableOnly));
        EXPECT_FALSE(gate.shouldSubmit(MediaTime::fromNanos(t0 - 1), c.reliableOnly));  // earlier
        EXPECT_TRUE(gate.shouldSubmit(MediaTime::invalid(), c.reliableOnly));            // stores nothing
        EXPECT_TRUE(gate.shouldSubmit(MediaTime::fromNanos(t0 + c.intervalNanos), c.reliableOnly));
        EXPECT_EQ(gate.lastSubmitted(), MediaTime::fromNanos(t0 + c.intervalNanos));
        gate.reset();
        // Without the reset this time would be refused, because it lies a whole interval before
        // the last one admitted.
        EXPECT_TRUE(gate.shouldSubmit(MediaTime::fromNanos(t0), c.reliableOnly));  // after a reset: at once
    }
}

// Frames come on a 3 ms grid, so the first one at least 31.25 ms after an admitted frame is 33 ms
// after it. That admits 0, 33, 66 and so on to 990 ms, 31 frames in all. The upper bound of 33 is
// the most a second can hold: 32 intervals of 31.25 ms and the frame at the start.
TEST(VideoPacingGate, ReliableLaneAtThirtyAdmitsAtMostOneFramePer31_25Ms) {
    VideoPacingGate gate;
    std::vector<int64_t> admitted;
    for (int64_t t = 0; t < 1'000'000'000; t += 3'000'000) {  // a frame every 3 ms for a second
        if (gate.shouldSubmit(MediaTime::fromNanos(t), true)) admitted.push_back(t);
    }
    for (size_t i = 1; i < admitted.size(); ++i) EXPECT_GE(admitted[i] - admitted[i - 1], 31'250'000);
    EXPECT_GE(admitted.size(), 24u);
    EXPECT_LE(admitted.size(), 33u);
}

TEST_F(HostVideoPipelineTest, StartRunsCaptureEncoderAndSenderAndSeedsAdvanceByAMillion) {
    startStreaming();
    ASSERT_TRUE(pipeline->videoSender());
    EXPECT_EQ(pipeline->videoSender()->nextFrameID() > 1'000'000u, true);
    // Each start moves the seed on by a million and frame ids count up from it. Ids from before
    // and after a restart therefore lie in separate ranges, and the seed also serves the tests
    // below as a counter of starts.
    EXPECT_EQ(pipeline->videoFormatGenerationSeed(), 1'000'000u);
    EXPECT_EQ(beginEpochs(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(received(MessageType::displayGeometry), 1u);
    EXPECT_GE(received(MessageType::videoSlice), 1u);
    EXPECT_GE(received(MessageType::videoFormat), 1u);

    pipeline->restartVideo(true);
    scheduler->advance(0.05);
    ASSERT_TRUE(pipeline->videoSender());
    EXPECT_EQ(pipeline->videoFormatGenerationSeed(), 2'000'000u);
    EXPECT_GT(pipeline->videoSender()->nextFrameID(), 2'000'000u);
    // Together with the line above, this shows that the ids began again just past the new seed,
    // with far fewer than a thousand used so far.
    EXPECT_LT(pipeline->videoSender()->nextFrameID(), 2'001'000u);
    EXPECT_EQ(beginEpochs(), (std::vector<uint32_t>{1, 2}));
}

// Stops and starts that overtake one another. In each part a start is replaced or abandoned before
// it completes, and what arrives late must leave no sender, no handshake and no recovery attempt
// behind.
TEST_F(HostVideoPipelineTest, GenerationTable) {
    // A second start while the first waits for the previous stop: one start.
    startStreaming();
    // The scheduler does not run between these four calls, so all of them arrive before the stop
    // has finished. They have to merge into one start: the seed goes from one million to two, not
    // further.
    pipeline->setVideoStreaming(false);
    pipeline->setVideoStreaming(true);
    pipeline->startVideoIfNeeded();
    pipeline->setVideoStreaming(true);
    scheduler->advance(0.05);
    EXPECT_EQ(pipeline->videoFormatGenerationSeed(), 2'000'000u);
    EXPECT_EQ(beginEpochs().size(), 2u);

    // Stop during the capture start: the late "capture started" does nothing.
    pipeline->stopVideo(false);
    // Completes the stop before starts are held, so that the start below is a fresh one whose
    // completion is the only thing outstanding.
    scheduler->runUntilIdle();
    screen->setHoldStarts(true);
    pipeline->startVideoIfNeeded();
    scheduler->advance(0.05);
    ASSERT_TRUE(pipeline->videoSender());
    pipeline->setVideoStreaming(false);
    screen->releaseHeldStarts();
    // Two seconds would be enough for the first-frame watchdog and for the first recovery delay of
    // 0.35 s, had the late completion set either of them going.
    scheduler->advance(2);
    EXPECT_FALSE(pipeline->videoSender());
    EXPECT_EQ(beginEpochs().size(), 2u);  // no handshake for the abandoned start
    EXPECT_EQ(pipeline->captureRecoveryAttempt(), 0);
    for (const auto& stream : screen->streams()) EXPECT_FALSE(stream->running());

    // A late "capture start failed" of a replaced start is ignored as well.
    pipeline->setVideoStreaming(true);
    // Starts are still held from the part above, so the failure comes out only with
    // releaseHeldStarts, when stopVideo has already ended this start.
    screen->failNextStart("late failure");
    scheduler->advance(0.01);
    pipeline->stopVideo(false);
    screen->releaseHeldStarts();
    scheduler->advance(2);
    EXPECT_EQ(pipeline->captureRecoveryAttempt(), 0);
    // rfind with position 0 tests for a prefix. The deck must have been sent no notice and the
    // host shown no status, whatever else was called.
    EXPECT_TRUE(session->calls.end() == std::find_if(session->calls.begin(), session->calls.end(), [](auto& c) {
                    return c.rfind("notice", 0) == 0 || c.rfind("status", 0) == 0;
                }));
    screen->setHoldStarts(false);
}

// A failed start splits on the permission. Without it, retrying cannot help: the request is
// dropped, the user is told and no attempt is counted. The next test has the permission and goes
// into recovery instead.
TEST_F(HostVideoPipelineTest, StartFailureWithoutPermissionClearsTheRequestAndTellsTheUser) {
    permissions->setScreenCaptureAccess(false);
    screen->failNextStart("not permitted");
    startStreaming();
    scheduler->advance(0.1);
    EXPECT_FALSE(pipeline->videoRequested());
    EXPECT_FALSE(pipeline->videoSender());
    EXPECT_FALSE(pipeline->submitSnapshot().requested);
    const auto& calls = session->calls;
    EXPECT_NE(std::find(calls.begin(), calls.end(), "screenRecordingGranted false"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "status " + screenRecordingNeededStatus(false)),
              calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "refreshPermissionNotices"), calls.end());
    EXPECT_EQ(pipeline->captureRecoveryAttempt(), 0);

    // A later grant does not restart video until the deck asks again.
    permissions->setScreenCaptureAccess(true);
    // Longer than the first two recovery delays together, 0.35 s and 0.8 s, so a retry left
    // waiting would have shown itself.
    scheduler->advance(3);
    EXPECT_FALSE(pipeline->videoSender());
}

TEST_F(HostVideoPipelineTest, StartFailureWithPermissionEntersCaptureRecovery) {
    screen->failNextStart("stream refused");
    startStreaming();
    EXPECT_TRUE(pipeline->videoRequested());
    EXPECT_EQ(pipeline->captureRecoveryAttempt(), 1);
    // Relies on the notice being the last call of the failure path; a session call added after it
    // would break this line, though not the behaviour.
    EXPECT_EQ(session->calls.back(),
              "notice 6 Restarting screen capture on Studio (attempt 1 of 4); the picture pauses briefly.");
    scheduler->advance(0.4);  // the 0.35 s attempt restarts, the first frame resets the budget
    EXPECT_TRUE(pipeline->videoSender());
    EXPECT_EQ(pipeline->captureRecoveryAttempt(), 0);
}

TEST_F(HostVideoPipelineTest, ATransportRebuildStartsCaptureRecoveryAfresh) {
    screen->failNextStart("stream refused");
    startStreaming();
    ASSERT_EQ(pipeline->captureRecoveryAttempt(), 1);
    // Takes effect at once: the scheduler does not run between this call and the check.
    pipeline->resetCaptureRecoveryAttempt();
    EXPECT_EQ(pipeline->captureRecoveryAttempt(), 0);
}

TEST_F(HostVideoPipelineTest, HandshakeEpochsProbesAndAnswers) {
    pipeline->setVideoStreamEpochForTesting(UINT32_MAX);
    startStreaming();
    EXPECT_EQ(beginEpochs(), (std::vector<uint32_t>{1}));  // 0 is skipped

    // Ten probes at most, 0.65 s apart; each forces a key frame.
    scheduler->advance(0.65 * 12);
    EXPECT_EQ(beginEpochs(), std::vector<uint32_t>(10, 1));
    EXPECT_EQ(pipeline->videoReadyRetryAttempt(), 10);
    ASSERT_EQ(pipeline->awaitingVideoReadyEpoch(), 1u);
    // A late answer still ends it.
    pipeline->acknowledgeVideoStreamReady({1, 0});
    EXPECT_FALSE(pipeline->awaitingVideoReadyEpoch());

    // An old epoch's answer does not stop the probing of a newer one.
    pipeline->restartVideo(true);
    scheduler->advance(0.05);
    ASSERT_EQ(pipeline->awaitingVideoReadyEpoch(), 2u);
    pipeline->acknowledgeVideoStreamReady({1, 0});
    // The restart announced epoch 2 once, and 1.3 s adds two probes, hence a count of 3. Had the
    // answer for epoch 1 been taken for epoch 2, the count would have stayed at 1.
    scheduler->advance(0.65 * 2);
    EXPECT_EQ(epochCount(2), 3);
    // The answer to the current epoch ends it.
    pipeline->acknowledgeVideoStreamReady({2, 7});
    // Time for three more probes, so an unchanged count of 3 shows that the answer ended them.
    scheduler->advance(2);
    EXPECT_FALSE(pipeline->awaitingVideoReadyEpoch());
    EXPECT_EQ(epochCount(2), 3);
}

// Narrows down the watchdog from both sides: quiet 1.1 s after the held start is released, and one
// recovery attempt counted by 1.3 s. Where frames came, 1.5 s pass without an attempt.
TEST_F(HostVideoPipelineTest, FirstFrameWatchdogActsOnlyWhenNoFrameCame) {
    startStreaming();
    scheduler->advance(1.5);
    EXPECT_EQ(pipeline->captureRecoveryAttempt(), 0);  // frames came

    // Holding the start opens a gap between the restart and its first frame. The frame handler has
    // to be removed in that gap: earlier, the restart would not have set up its capturer yet, and
    // later a frame could already have arrived and satisfied the watchdog.
    screen->setHoldStarts(true);
    pipeline->restartVideo(false);
    scheduler->advance(0.01);
    stillScreen();  // the new stream delivers nothing
    screen->releaseHeldStarts();
    scheduler->advance(1.1);
    EXPECT_EQ(pipeline->captureRecoveryAttempt(), 0);
    scheduler->advance(0.2);
    EXPECT_EQ(pipeline->captureRecoveryAttempt(), 1);
    screen->setHoldStarts(false);
}

TEST_F(HostVideoPipelineTest, StillScreenRefinesOnceThenKeepsAliveAboutEveryPointEightSeconds) {
    startStreaming();
    // Ends the probing of the handshake. Probes force key frames, and those would turn up among
    // the encodes that are timed below.
    pipeline->acknowledgeVideoStreamReady({1, 0});
    scheduler->advance(0.3);
    stillScreen();
    const double stillAt = scheduler->uptime();
    const size_t before = encodes->count();
    scheduler->advance(3.0);
    std::vector<double> offsets;
    auto all = encodes->all();
    for (size_t i = before; i < all.size(); ++i) offsets.push_back(all[i].at - stillAt);
    ASSERT_GE(offsets.size(), 4u);
    EXPECT_GE(offsets[0], 0.08);
    EXPECT_LE(offsets[0], 0.15);  // the refinement about 0.1 s after the last frame
    for (size_t i = 1; i < offsets.size(); ++i) {
        // A keep-alive is due once 0.75 s have passed without an encode, but this is looked at on
        // 0.4 s ticks, so it can come up to a tick late. The tolerance is that one tick plus a
        // little.
        EXPECT_NEAR(offsets[i] - offsets[i - 1], 0.8, 0.41);  // keep-alive on 0.4 s ticks after 0.75 s
    }
    // In 3 s: the refinement at about 0.1 s, then keep-alives near 0.9, 1.7 and 2.5 s. That makes
    // four, with one to spare for the position of the ticks.
    EXPECT_LE(offsets.size(), 5u);

    // During a focus-layout transition: keep-alives, no refinement.
    pipeline->restartVideo(true);
    scheduler->advance(0.3);
    pipeline->acknowledgeVideoStreamReady({2, 0});
    pipeline->setFocusLayoutTransitionPending(true);
    scheduler->advance(0.3);
    stillScreen();
    const double secondStill = scheduler->uptime();
    const size_t mark = encodes->count();
    scheduler->advance(2.0);
    all = encodes->all();
    ASSERT_GT(all.size(), mark);
    // The first encode after the screen went still is already a keep-alive. A refinement would
    // have come within 0.15 s, as in the first half.
    EXPECT_GE(all[mark].at - secondStill, 0.75);
}

// Frames large enough that the pacer is still sending one when the next is
// captured: the newest frame that came meanwhile is encoded as soon as the
// pacer is idle, not at the capture after that.
TEST_F(HostVideoPipelineTest, AFrameCapturedWhileThePacerIsBusyIsEncodedOnceItIsIdle) {
    encodes->unitBytes = 300'000;
    startStreaming();
    pipeline->acknowledgeVideoStreamReady({1, 0});
    scheduler->advance(1.0);
    const auto all = encodes->all();
    ASSERT_GE(all.size(), 10u);
    const double capturePeriod = 1.0 / pipeline->pacing().rates().targetFPS;
    std::vector<double> gaps;
    // The last eight gaps, when the stream has settled. The check for at least ten entries above
    // also keeps both indices in range.
    for (size_t i = all.size() - 8; i < all.size(); ++i) gaps.push_back(all[i].at - all[i - 1].at);
    for (double gap : gaps) {
        // Held back only by the pacer: more than a capture period apart, but
        // not by two of them, as when each such frame was dropped.
        EXPECT_GT(gap, capturePeriod) << testing::PrintToString(gaps);
        // A dropped frame would make the encoder wait for the next capture, which puts encodes two
        // whole periods apart. At 30 fps, for example, that is 66.7 ms, and the bound is 64.7 ms.
        EXPECT_LT(gap, 2 * capturePeriod - 0.002) << testing::PrintToString(gaps);
    }
}

// An encoder slower than the capture: the frame captured while it works is
// held, not handed to the busy encoder and lost, and is encoded as soon as the
// frame before has left the encoder and the pacer.
TEST_F(HostVideoPipelineTest, AFrameCapturedWhileTheEncoderWorksIsEncodedOnceTheFrameBeforeIsSent) {
    startStreaming();
    pipeline->acknowledgeVideoStreamReady({1, 0});
    scheduler->runUntilIdle();
    const double capturePeriod = 1.0 / pipeline->pacing().rates().targetFPS;
    // Set after the start, so that the handshake and first frames are not slowed. At 30 fps the
    // period is 33.3 ms and an encode takes 40 ms; one frame is then always captured while another
    // is being encoded.
    encodes->encodeSeconds = 1.2 * capturePeriod;
    scheduler->advance(1.0);
    const auto all = encodes->all();
    ASSERT_GE(all.size(), 10u);
    std::vector<double> gaps;
    for (size_t i = all.size() - 8; i < all.size(); ++i) gaps.push_back(all[i].at - all[i - 1].at);
    for (double gap : gaps) {
        // One encode apart, not the two capture periods of a lost frame.
        EXPECT_GT(gap, 1.2 * capturePeriod - 1e-6) << testing::PrintToString(gaps);
        // At 30 fps the bound is 50 ms: above the 40 ms of one encode, and well below the 66.7 ms
        // that result if the frame captured meanwhile is lost.
        EXPECT_LT(gap, 1.5 * capturePeriod) << testing::PrintToString(gaps);
    }
}

TEST_F(HostVideoPipelineTest, FeedbackThrottleTable) {
    // With this capability the parity group size shows from outside whether a loss was noted: it
    // stays at 0 until then and becomes 8 afterwards. The checks below use it to tell a dropped
    // request from one that was merely not encoded.
    session->capabilities = ClientCapabilities::videoParityFEC;
    startStreaming();
    pipeline->acknowledgeVideoStreamReady({1, 0});
    scheduler->advance(0.5);

    // Two key-frame requests 0.2 s apart: only the first acts.
    size_t mark = encodes->count();
    keyframeRequest(KeyframeRequestReason::resync);
    scheduler->runUntilIdle();
    EXPECT_EQ(encodes->count(), mark + 1);
    EXPECT_TRUE(encodes->all().back().key);
    EXPECT_EQ(pipeline->parityGroupSize(), 0);  // resync: no loss note
    scheduler->advance(0.2);
    mark = encodes->count();
    const bool keyRequested = pipeline->encoder()->keyframeRequested();
    keyframeRequest(KeyframeRequestReason::loss);
    // Compared with its earlier value because a throttled request must leave the flag as it found
    // it. The check stands before the scheduler runs, so no frame can have used the flag up in
    // between.
    EXPECT_EQ(pipeline->encoder()->keyframeRequested(), keyRequested);
    scheduler->runUntilIdle();
    EXPECT_EQ(pipeline->parityGroupSize(), 0);  // not even a loss note

    // Recovery, then a key-frame request 0.1 s later: the second is dropped.
    scheduler->advance(0.5);
    recoveryRequest();
    scheduler->runUntilIdle();
    EXPECT_EQ(pipeline->parityGroupSize(), 8);  // a recovery request reports a loss
    scheduler->advance(0.1);
    mark = encodes->count();
    keyframeRequest(KeyframeRequestReason::loss);
    scheduler->runUntilIdle();
    EXPECT_EQ(encodes->count(), mark);

    // No retained frame, reason resync: the flag is set, nothing is encoded.
    scheduler->advance(0.5);
    // With neither a retained frame nor new ones there is nothing to encode. The request must then
    // survive as a flag for the next frame instead of being lost.
    pipeline->clearRetainedCaptureFrame("test");
    stillScreen();
    mark = encodes->count();
    keyframeRequest(KeyframeRequestReason::resync);
    EXPECT_TRUE(pipeline->encoder()->keyframeRequested());
    scheduler->runUntilIdle();
    EXPECT_EQ(encodes->count(), mark);

    // An acknowledgement counts only on the pipeline's channel.
    std::shared_ptr<MessageChannel> otherDeck;
    auto other = makeChannel(otherDeck);
    // nextFrameID is the id the next frame will get, so one less is the newest frame already
    // numbered.
    const uint32_t ackedId = pipeline->videoSender()->nextFrameID() - 1;
    pipeline->acknowledgeVideoFrameOffMain(ackedId, other);
    EXPECT_TRUE(pipeline->encoder()->recentLTRAcks().empty());
    pipeline->acknowledgeVideoFrameOffMain(ackedId, session->channel);
    EXPECT_EQ(pipeline->encoder()->recentLTRAcks().size(), 1u);

    // No sender: a key-frame request starts video, a recovery request does nothing.
    pipeline->stopVideo(false);
    scheduler->runUntilIdle();
    recoveryRequest();
    scheduler->runUntilIdle();
    EXPECT_FALSE(pipeline->videoSender());
    keyframeRequest(KeyframeRequestReason::loss);
    scheduler->advance(0.05);
    EXPECT_TRUE(pipeline->videoSender());
}

// The displays are the ones the capture facility lists: the count for
// HelloAck, the list for the deck, a selection that moves the capture, and an
// unknown identifier that changes nothing but still answers the deck.
TEST_F(HostVideoPipelineTest, DisplaysFollowTheCaptureFacility) {
    // The second display stands to the right of the first, its origin at x = 1920 where the first
    // one ends.
    screen->setDisplays({{1, {0, 0, 1920, 1080}}, {2, {1920, 0, 1280, 800}}});
    pipeline->buildDisplayControllers();
    scheduler->runUntilIdle();
    EXPECT_EQ(pipeline->activeDisplayCount(), 2);

    auto lastDisplayList = [this] {
        for (auto it = deckMessages.rbegin(); it != deckMessages.rend(); ++it) {
            if (it->first != MessageType::displayList) continue;
            ByteReader r(it->second);
            return DisplayList::decode(r);
        }
        return DisplayList{};
    };

    // No list before the session is sealed on the controller's side.
    session->cipher = false;
    pipeline->sendDisplayList();
    scheduler->runUntilIdle();
    EXPECT_EQ(received(MessageType::displayList), 0u);
    session->cipher = true;

    startStreaming();
    pipeline->acknowledgeVideoStreamReady({1, 0});
    ASSERT_FALSE(screen->streams().empty());
    EXPECT_EQ(screen->streams().back()->filter().id, 1u);

    pipeline->selectDisplay(2);
    scheduler->advance(0.05);
    EXPECT_EQ(pipeline->selectedDisplayID(), 2u);
    EXPECT_EQ(pipeline->pointerDisplayID(), 2u);
    ASSERT_FALSE(screen->streams().empty());
    // Kept so that the unknown identifier below can be shown to leave this very stream in place,
    // rather than to start an equal one.
    const auto second = screen->streams().back();
    EXPECT_EQ(second->filter().id, 2u);
    EXPECT_TRUE(second->running());
    auto list = lastDisplayList();
    ASSERT_EQ(list.displays.size(), 2u);
    EXPECT_EQ(list.displays[0].displayID, 1u);
    // Being primary and being captured are separate: display 1 stays primary while the selection
    // moves the active mark to display 2.
    EXPECT_TRUE(list.displays[0].isPrimary);
    EXPECT_FALSE(list.displays[0].isActive);
    EXPECT_TRUE(list.displays[1].isActive);
    EXPECT_EQ(list.displays[1].width, 1280);

    const size_t lists = received(MessageType::displayList);
    const size_t geometries = received(MessageType::displayGeometry);
    pipeline->selectDisplay(7);
    scheduler->advance(0.05);
    EXPECT_EQ(pipeline->selectedDisplayID(), 2u);
    EXPECT_EQ(screen->streams().back(), second);
    EXPECT_EQ(received(MessageType::displayList), lists + 1);
    EXPECT_EQ(received(MessageType::displayGeometry), geometries + 1);
}

// A key-frame request replayed from before authentication acts only on a
// running sender.
TEST_F(HostVideoPipelineTest, KeyframeIfStreamingNeedsASender) {
    // Without a sender the request is neither acted on nor taken as a wish for video.
    pipeline->requestKeyframeIfStreaming();
    EXPECT_FALSE(pipeline->hasVideoSender());
    startStreaming();
    pipeline->acknowledgeVideoStreamReady({1, 0});
    ASSERT_TRUE(pipeline->hasVideoSender());
    scheduler->advance(0.5);
    const size_t mark = encodes->count();
    pipeline->requestKeyframeIfStreaming();
    scheduler->advance(0.2);
    auto all = encodes->all();
    ASSERT_GT(all.size(), mark);
    EXPECT_TRUE(all[mark].key);
    // The request counts for one frame. A second frame may not have come within the 0.2 s, so it
    // is checked only if present.
    if (all.size() > mark + 1) {
        EXPECT_FALSE(all[mark + 1].key);
    }
}

// MARK: - Capture recovery

TEST_F(HostVideoPipelineTest, RecoveryLadderNoticesDelaysExhaustionAndWake) {
    // Walks through the whole recovery budget: four attempts after growing delays, then an error
    // notice and silence, until a wake gives a fresh budget. The session's recorded uptimes supply
    // the timing, the seed the number of starts.
    startStreaming();
    scheduler->advance(0.5);
    const uint32_t seedBefore = pipeline->videoFormatGenerationSeed();
    // Starts since `seedBefore`, counted from the seed, which grows by a million with each.
    auto starts = [&] { return (pipeline->videoFormatGenerationSeed() - seedBefore) / 1'000'000u; };

    // The stream delivers nothing more and every restart fails to start, so
    // no frame ever resets the budget.
    stillScreen();
    screen->failNextStart("refused");
    pipeline->scheduleCaptureRecovery("stream stopped");
    pipeline->scheduleCaptureRecovery("stream stopped");  // merged into the pending attempt
    size_t seen = session->notices.size();
    for (int step = 0; step < 200; ++step) {
        scheduler->advance(0.05);
        // failNextStart spoils a single start, so it is armed again whenever a new notice shows
        // that the last attempt has failed. The limit of 5 leaves nothing armed after the final
        // notice; otherwise the restart after the wake would fail as well.
        if (session->notices.size() != seen && session->notices.size() < 5) screen->failNextStart("refused");
        seen = session->notices.size();
    }
    const double delays[] = {0.35, 0.8, 1.6, 3.2};
    ASSERT_EQ(session->notices.size(), 5u);
    for (int n = 1; n <= 4; ++n) {
        EXPECT_EQ(session->notices[n - 1].second, "6/0 Restarting screen capture on Studio (attempt " +
                                                      std::to_string(n) + " of 4); the picture pauses briefly.");
        // A refused start fails at once, so the time between two notices is the delay of the
        // attempt the first one announced. The 200 steps above make 10 s, enough for the sum of
        // the delays, 5.95 s.
        EXPECT_NEAR(session->notices[n].first - session->notices[n - 1].first, delays[n - 1], 0.02);
    }
    EXPECT_EQ(session->notices[4].second,
              "7/2 Screen capture on Studio failed repeatedly and retries have stopped. Wake or unlock the Mac, "
              "then reconnect.");
    EXPECT_EQ(starts(), 4u);
    // One more than the four attempts allowed: the fifth request found the budget spent, which is
    // why it gave the error notice and no start.
    EXPECT_EQ(pipeline->captureRecoveryAttempt(), 5);
    const auto& calls = session->calls;
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        "status Screen capture is unavailable; unlock or wake this Mac to retry."),
              calls.end());
    EXPECT_EQ(session->activeNotices, (std::set<int>{7}));  // the attempt notice is withdrawn
    EXPECT_TRUE(diagnostics->contains("recovery scheduled attempt=1/4 delay=0.35 reason=stream stopped"));
    EXPECT_TRUE(diagnostics->contains("recovery budget exhausted reason=capture start failed"));

    // A sixth request does nothing.
    pipeline->scheduleCaptureRecovery("stream stopped");
    scheduler->advance(5);
    EXPECT_EQ(session->notices.size(), 5u);
    EXPECT_EQ(starts(), 4u);

    // The screens wake: 0.35 s later the pipeline restarts with a fresh budget,
    // and its first frame withdraws the error notice.
    pipeline->scheduleCaptureRefresh("screens woke", 0.35);
    // 0.01 s short of the delay, so nothing may have started yet; the next step crosses it and
    // leaves time for the first frame.
    scheduler->advance(0.34);
    EXPECT_EQ(starts(), 4u);
    scheduler->advance(0.2);
    EXPECT_EQ(starts(), 5u);
    EXPECT_TRUE(pipeline->videoSender());
    EXPECT_EQ(pipeline->captureRecoveryAttempt(), 0);
    EXPECT_TRUE(session->activeNotices.empty());
    EXPECT_TRUE(diagnostics->contains("refresh after screens woke"));
}

TEST_F(HostVideoPipelineTest, RecoveryNoticeInChineseAndFirstFrameWithdrawsIt) {
    session->chinese = true;
    startStreaming();
    // Armed after the first start has succeeded, so it is the restart that fails. The 0.05 s that
    // follow end before the attempt at 0.35 s, hence exactly one notice.
    screen->failNextStart("refused");
    pipeline->restartVideo(false);
    scheduler->advance(0.05);
    ASSERT_EQ(session->notices.size(), 1u);
    EXPECT_EQ(session->notices[0].second,
              "6/0 \u6B63\u5728\u91CD\u542F Studio \u7684\u753B\u9762\u91C7\u96C6\uFF08\u7B2C 1/4 "
              "\u6B21\uFF09\uFF0C\u753B\u9762\u4F1A\u77ED\u6682\u505C\u987F\u3002");
    scheduler->advance(0.5);  // the attempt runs and frames come
    EXPECT_EQ(pipeline->captureRecoveryAttempt(), 0);
    EXPECT_TRUE(session->activeNotices.empty());
    EXPECT_TRUE(diagnostics->contains("frame received after recovery attempts=1"));
}

// Going to sleep or switching the login session away defers recovery: nothing
// is counted, scheduled or told to the deck, a failed start included.
TEST_F(HostVideoPipelineTest, RecoveryIsDeferredWhileAsleepOrInactive) {
    struct Case {
        bool suspending;
        bool active;
    };
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        session->suspending = c.suspending;
        session->sessionActive = c.active;
        pipeline->setVideoStreaming(true);
        scheduler->advance(0.3);
        const uint32_t seed = pipeline->videoFormatGenerationSeed();
        pipeline->scheduleCaptureRecovery("stream suspended");
        screen->failNextStart("asleep");
        pipeline->restartVideo(false);
        // Without the deferral this would be time for three attempts, at 0.35, 1.15 and 2.75 s,
        // each with a notice and a higher seed.
        scheduler->advance(5);
        EXPECT_TRUE(diagnostics->contains("recovery deferred reason=stream suspended sessionInactiveOrSleeping=true"));
        EXPECT_TRUE(
            diagnostics->contains("recovery deferred reason=capture start failed sessionInactiveOrSleeping=true"));
        EXPECT_EQ(pipeline->captureRecoveryAttempt(), 0);
        EXPECT_TRUE(session->notices.empty());
        EXPECT_EQ(pipeline->videoFormatGenerationSeed(), seed + 1'000'000u);  // only the restart asked for here
        pipeline->stopVideo(true);
        scheduler->runUntilIdle();
    }
}

TEST_F(HostVideoPipelineTest, BlankSurfaceClearsTheRetainedFrameAndRestartsNothing) {
    startStreaming();
    scheduler->advance(0.3);
    ASSERT_TRUE(pipeline->hasRetainedFrame());
    const uint32_t seed = pipeline->videoFormatGenerationSeed();
    // Must come before the blank status: another complete frame would be retained again and hide
    // that the blank surface cleared the old one.
    stillScreen();
    screen->streams().back()->inject(static_cast<int>(platform::CaptureFrameStatus::blank), false);
    scheduler->advance(0.01);
    EXPECT_FALSE(pipeline->hasRetainedFrame());
    EXPECT_TRUE(diagnostics->contains("stream state=blank; waiting for screen/session wake"));
    scheduler->advance(5);
    EXPECT_EQ(pipeline->videoFormatGenerationSeed(), seed);
    EXPECT_EQ(pipeline->captureRecoveryAttempt(), 0);
    EXPECT_TRUE(session->notices.empty());
}

// A capture refresh needs the host running and awake, no transport rebuild
// waiting, video wanted and a deck with a channel: when it is asked for and
// again when it runs 0.35 s later.
TEST_F(HostVideoPipelineTest, CaptureRefreshRunsOnlyWhileItsConditionsHold) {
    struct Case {
        const char* name;
        std::function<void()> change;  // nullptr: nothing changes
    };
    const Case cases[] = {
        {"nothing changes", nullptr},
        {"host stopped", [this] { session->started = false; }},
        {"going to sleep", [this] { session->suspending = true; }},
        {"transport rebuild pending", [this] { session->transportRecovery = true; }},
        {"deck gone", [this] { session->connected = false; }},
    };
    for (const bool withinTheDelay : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (withinTheDelay ? " within the delay" : " when asked"));
            startStreaming();
            scheduler->advance(0.5);
            const uint32_t seed = pipeline->videoFormatGenerationSeed();
            const long refreshes = lineCount("refresh after screens woke");
            // The same change is made at two moments: before the refresh is asked for, or 0.2 s
            // into its 0.35 s delay. A condition looked at only once would let one of the two
            // rounds through.
            if (c.change && !withinTheDelay) c.change();
            pipeline->scheduleCaptureRefresh("screens woke", 0.35);
            scheduler->advance(0.2);
            if (c.change && withinTheDelay) c.change();
            scheduler->advance(0.5);
            const bool runs = c.change == nullptr;
            EXPECT_EQ(lineCount("refresh after screens woke"), refreshes + (runs ? 1 : 0));
            // The seed shows that no start took place at all, which the missing diagnostic line
            // alone would not prove.
            EXPECT_EQ(pipeline->videoFormatGenerationSeed(), runs ? seed + 1'000'000u : seed);
            // Puts back every condition a case may have changed, since the fake session is shared
            // by all rounds.
            session->started = true;
            session->suspending = false;
            session->transportRecovery = false;
            session->connected = true;
            pipeline->stopVideo(true);
            scheduler->runUntilIdle();
        }
    }
}

// MARK: - Warm hold, restart and in-place resize

TEST_F(HostVideoPipelineTest, WarmHoldReusedByADeckBackWithTheSameGeometry) {
    session->relay = true;
    startStreaming();
    pipeline->acknowledgeVideoStreamReady({1, 0});
    scheduler->advance(0.5);
    const auto stream = screen->streams().back();
    // Reuse keeps this generation, because capture and encoder carry on. The format seed still
    // moves on by a million, so frames for the returning deck get ids of their own.
    const uint64_t generation = pipeline->videoControlGeneration();

    pipeline->holdVideoWarm();
    EXPECT_FALSE(pipeline->videoSender());
    EXPECT_TRUE(pipeline->warmHoldPending());
    scheduler->advance(3);
    EXPECT_TRUE(stream->running());

    // The deck comes back on a new channel and asks again.
    std::shared_ptr<MessageChannel> nextDeck;
    session->channel = makeChannel(nextDeck);
    pipeline->setVideoStreaming(true);
    scheduler->advance(0.3);
    ASSERT_TRUE(pipeline->videoSender());
    EXPECT_EQ(screen->streams().back(), stream);
    EXPECT_TRUE(stream->running());
    EXPECT_EQ(encodes->sessionsCreated, 1);
    EXPECT_EQ(pipeline->videoControlGeneration(), generation);
    EXPECT_EQ(pipeline->videoFormatGenerationSeed(), 2'000'000u);
    EXPECT_TRUE(diagnostics->contains("warm pipeline reuse"));
    EXPECT_FALSE(pipeline->warmHoldPending());
    // The hold would have run out about 12 s after it began, and by now more than 15 s have
    // passed. The expiry must notice that the hold was taken up and leave the running video alone.
    scheduler->advance(12);
    EXPECT_TRUE(pipeline->videoSender());  // the old expiry did nothing
    EXPECT_TRUE(stream->running());
}

TEST_F(HostVideoPipelineTest, WarmHoldWithChangedGeometryStopsTheHeldCaptureFirst) {
    session->relay = true;
    startStreaming();
    scheduler->advance(0.5);
    const auto held = screen->streams().back();
    pipeline->holdVideoWarm();
    // Changed during the hold, so the held stream no longer fits: it has to stop, and a new stream
    // and a second encoder session take over at the new size.
    pipeline->setWantedCapture({32, 24}, ScreenCapturer::CaptureTarget::display(1));
    std::shared_ptr<MessageChannel> nextDeck;
    session->channel = makeChannel(nextDeck);
    pipeline->setVideoStreaming(true);
    scheduler->advance(0.3);
    ASSERT_TRUE(pipeline->videoSender());
    EXPECT_FALSE(held->running());
    EXPECT_NE(screen->streams().back(), held);
    EXPECT_EQ(screen->streams().back()->configuration().width, 32);
    EXPECT_EQ(encodes->sessionsCreated, 2);
}

// The expiry of a hold stops capture and encoder even while a deck is
// connected that never asked for video; that deck's key-frame request then
// starts nothing.
TEST_F(HostVideoPipelineTest, WarmHoldExpiresForADeckThatNeverAsks) {
    session->relay = true;
    startStreaming();
    scheduler->advance(0.5);
    const auto held = screen->streams().back();
    pipeline->holdVideoWarm();
    std::shared_ptr<MessageChannel> nextDeck;
    session->channel = makeChannel(nextDeck);
    // The expiry is pinned between 11.9 s and 12.1 s after the hold began; making the new channel
    // in between does not extend it.
    scheduler->advance(11.9);
    EXPECT_TRUE(held->running());
    scheduler->advance(0.2);
    EXPECT_FALSE(held->running());
    EXPECT_FALSE(pipeline->videoRequested());
    EXPECT_FALSE(pipeline->encoder()->hasSession());
    keyframeRequest(KeyframeRequestReason::loss);
    scheduler->advance(0.5);
    EXPECT_FALSE(pipeline->videoSender());
    EXPECT_FALSE(screen->streams().back()->running());
}

TEST_F(HostVideoPipelineTest, RestartCancelsAWarmHoldAndStartsNormally) {
    session->relay = true;
    startStreaming();
    scheduler->advance(0.5);
    pipeline->holdVideoWarm();
    std::shared_ptr<MessageChannel> nextDeck;
    session->channel = makeChannel(nextDeck);
    pipeline->restartVideo(true);
    EXPECT_FALSE(pipeline->warmHoldPending());
    scheduler->advance(0.3);
    ASSERT_TRUE(pipeline->videoSender());
    EXPECT_EQ(encodes->sessionsCreated, 2);
    // Longer than the 12 s of a hold, so an expiry the restart failed to cancel would have stopped
    // the new video by now.
    scheduler->advance(13);
    EXPECT_TRUE(pipeline->videoSender());
}

TEST_F(HostVideoPipelineTest, InPlaceResizeKeepsTheCaptureStream) {
    startStreaming();
    scheduler->advance(0.5);
    const auto stream = screen->streams().back();
    const uint32_t seed = pipeline->videoFormatGenerationSeed();

    pipeline->setWantedCapture({32, 24}, ScreenCapturer::CaptureTarget::display(1));
    pipeline->resizeRunningVideo();
    EXPECT_TRUE(pipeline->restartPending());
    scheduler->advance(0.3);
    EXPECT_FALSE(pipeline->restartPending());
    EXPECT_EQ(screen->streams().back(), stream);
    ASSERT_FALSE(stream->appliedUpdates().empty());
    EXPECT_EQ(stream->appliedUpdates().back().width, 32);
    EXPECT_EQ(pipeline->runningStreamSize(), (StreamSize{32, 24}));
    EXPECT_EQ(pipeline->submitSnapshot().width, 32);
    ASSERT_TRUE(pipeline->videoSender());
    EXPECT_EQ(pipeline->videoFormatGenerationSeed(), seed + 1'000'000u);
    // The capture stream survives the resize but the encoder does not: the new size needs a second
    // session and, as the seed shows, a new range of ids.
    EXPECT_EQ(encodes->sessionsCreated, 2);
    EXPECT_TRUE(diagnostics->contains("stream resized in place to 32x24 region=display in 0ms"));

    // A source rectangle is named in whole numbers.
    pipeline->setWantedCaptureRects(platform::CaptureRect{10.2, 20, 640.4, 479.6}, std::nullopt);
    pipeline->resizeRunningVideo();
    scheduler->advance(0.3);
    EXPECT_TRUE(diagnostics->contains("stream resized in place to 32x24 region=10,20 640x480 in 0ms"));

    // A refused update restarts the capture with a fresh budget.
    screen->failNextUpdate("refused");
    pipeline->setWantedCapture({48, 36}, ScreenCapturer::CaptureTarget::display(1));
    pipeline->resizeRunningVideo();
    scheduler->advance(0.3);
    EXPECT_NE(screen->streams().back(), stream);
    EXPECT_EQ(screen->streams().back()->configuration().width, 48);
    EXPECT_TRUE(diagnostics->contains("in-place resize failed error=refused; restarting capture"));
}

// A stop or a warm hold ends a pending focus-layout transition with its
// time-out: the deck that comes back gets a display geometry without the
// transition's fields, and the next transition has a new identifier.
TEST_F(HostVideoPipelineTest, StopAndWarmHoldEndAPendingFocusTransition) {
    // The plain stop has to come first. The diagnostics are not cleared between rounds, and the
    // line about warm reuse left by the second case would make the check in the first one fail.
    for (const bool warmHold : {false, true}) {
        SCOPED_TRACE(warmHold ? "warm hold" : "stop");
        session->relay = true;
        startStreaming();
        scheduler->advance(0.5);
        auto& targets = pipeline->captureTargets();
        targets.beginFocusLayoutVideoTransition(1);
        // Remembered across the stop or hold: ending a transition does not reset the counter, and
        // the next one must get this value plus one, so that the two cannot be confused.
        const uint32_t id = targets.focusLayoutVideoTransitionID();
        if (warmHold) {
            pipeline->holdVideoWarm();
        } else {
            pipeline->stopVideo(false);
        }
        EXPECT_FALSE(targets.focusLayoutVideoTransitionGeneration());

        std::shared_ptr<MessageChannel> nextDeck;
        session->channel = makeChannel(nextDeck);
        deckMessages.clear();
        pipeline->setVideoStreaming(true);
        scheduler->advance(0.5);
        ASSERT_TRUE(pipeline->videoSender());
        EXPECT_EQ(diagnostics->contains("warm pipeline reuse"), warmHold);
        const auto geometry = lastGeometry();
        ASSERT_TRUE(geometry);
        EXPECT_EQ(geometry->videoEpoch, 0u);
        EXPECT_EQ(geometry->viewportTransitionID, 0u);
        EXPECT_EQ(geometry->minimumFrameID, 0u);

        targets.beginFocusLayoutVideoTransition(1);
        EXPECT_EQ(targets.focusLayoutVideoTransitionID(), id + 1);
        // Ends the transition begun just for its identifier, so that the next round starts without
        // one.
        targets.finishFocusLayoutVideoTransition(1);
        pipeline->stopVideo(true);
        scheduler->runUntilIdle();
    }
}

// A source rectangle that changes while an in-place resize runs is applied
// after it as an in-place move of the capture region: one resize, one encoder
// session more, and the region the capture ends with is the last one wished.
TEST_F(HostVideoPipelineTest, RegionChangedDuringAnInPlaceResizeMovesInPlaceAfterIt) {
    using Rect = platform::CaptureRect;
    struct Case {
        const char* name;
        std::optional<Rect> resizedTo;
        std::optional<Rect> thenWished;
        const char* movedTo;
    };
    const Case cases[] = {
        {"whole display, then a region", std::nullopt, Rect{8, 6, 16, 12}, "8,6 16x12"},
        {"a region, then another", Rect{0, 0, 16, 12}, Rect{8, 6, 16, 12}, "8,6 16x12"},
        {"a region, then the whole display", Rect{8, 6, 16, 12}, std::nullopt, "display"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startStreaming();
        scheduler->advance(0.5);
        const auto stream = screen->streams().back();
        const int sessions = encodes->sessionsCreated;
        const long resizes = lineCount("stream resized in place");
        auto& targets = pipeline->captureTargets();
        const auto display = ScreenCapturer::CaptureTarget::display(1);
        // The first call changes the size and so begins the in-place resize; the second keeps the
        // size and changes only the region. The scheduler does not run between them, so the second
        // is certain to arrive while the resize is under way, which the assertion confirms.
        targets.setCaptureTarget(display, {32, 24}, c.resizedTo, VideoViewport::fullscreen, true);
        ASSERT_TRUE(pipeline->restartPending());
        targets.setCaptureTarget(display, {32, 24}, c.thenWished, VideoViewport::fullscreen, true);
        scheduler->advance(0.5);

        EXPECT_EQ(screen->streams().back(), stream);
        EXPECT_EQ(lineCount("stream resized in place"), resizes + 1);
        // The resize accounts for the one new session. Moving the region afterwards leaves the
        // encoded size as it was, so it needs none.
        EXPECT_EQ(encodes->sessionsCreated, sessions + 1);
        EXPECT_TRUE(diagnostics->contains(std::string("capture region moved in place to ") + c.movedTo));
        ASSERT_FALSE(stream->appliedUpdates().empty());
        EXPECT_EQ(stream->appliedUpdates().back().sourceRect, c.thenWished);
        EXPECT_TRUE(pipeline->videoSender());
        pipeline->stopVideo(true);
        // Back to the size of the fixture while video is stopped. Otherwise the next round would
        // start at 32x24 already, and its first call would have no resize to make.
        targets.setCaptureTarget(display, {64, 48}, std::nullopt, VideoViewport::fullscreen, false);
        scheduler->runUntilIdle();
    }
}

TEST_F(HostVideoPipelineTest, ResizeWhileARestartIsPendingRestarts) {
    startStreaming();
    scheduler->advance(0.5);
    screen->failNextStart("refused");
    pipeline->restartVideo(false);
    scheduler->advance(0.05);
    ASSERT_EQ(pipeline->captureRecoveryAttempt(), 1);
    // Holds the restart of the recovery attempt half way, its capture not yet started. The further
    // restart then stays pending, which is the state the resize must meet.
    screen->setHoldStarts(true);
    scheduler->advance(0.35);  // the attempt's restart waits for its start
    pipeline->restartVideo(false);
    ASSERT_TRUE(pipeline->restartPending());
    // Read with the restart already pending. The final value lies one million above it, so the
    // restart and the resize together led to a single start, made at the new size.
    const uint32_t seed = pipeline->videoFormatGenerationSeed();
    pipeline->setWantedCapture({32, 24}, ScreenCapturer::CaptureTarget::display(1));
    pipeline->resizeRunningVideo();
    EXPECT_EQ(pipeline->captureRecoveryAttempt(), 0);  // restarted with a fresh budget
    screen->setHoldStarts(false);
    screen->releaseHeldStarts();
    scheduler->advance(0.3);
    ASSERT_TRUE(pipeline->videoSender());
    EXPECT_EQ(pipeline->videoFormatGenerationSeed(), seed + 1'000'000u);
    EXPECT_EQ(screen->streams().back()->configuration().width, 32);
    EXPECT_FALSE(diagnostics->contains("stream resized in place"));
}

// MARK: - Stream quality in the pipeline

TEST_F(HostVideoPipelineTest, HintMovesTheCaptureTargetAndAsksForAKeyFrame) {
    startStreaming();
    pipeline->acknowledgeVideoStreamReady({1, 0});
    scheduler->advance(0.5);
    pipeline->setVideoPerformanceTarget(20'000);
    EXPECT_TRUE(captureTargetCalls.empty());  // decided on the main queue afterwards
    scheduler->runUntilIdle();
    EXPECT_EQ(captureTargetCalls, (std::vector<std::string>{"restart preserve"}));
    EXPECT_EQ(pipeline->quality().streamQuality(), StreamQuality::sharp);
    EXPECT_EQ(pipeline->encoder()->targets().bitrateKbps, 20'000);

    // A session end restores native; a new session keeps the frame rate until its first hint.
    pipeline->resetStreamForSessionEnd(true);
    EXPECT_EQ(pipeline->quality().streamQuality(), StreamQuality::native);
    EXPECT_EQ(pipeline->videoBitrateHintKbps(), 0u);
}

// A frame-rate change made while the capture is starting is applied in place
// once the start completes.
TEST_F(HostVideoPipelineTest, FrameRateChangedDuringTheStartIsAppliedAfterIt) {
    session->capabilities = ClientCapabilities::highFrameRate;
    // Keeps the capture start open while the hint raises the target to 60 fps, so the stream was
    // begun with the earlier rate. The diagnostic line at the end shows an update of the same
    // stream, not a restart.
    screen->setHoldStarts(true);
    pipeline->setVideoStreaming(true);
    scheduler->advance(0.05);
    pipeline->setVideoPerformanceTarget(20'000);
    scheduler->runUntilIdle();
    EXPECT_EQ(pipeline->pacing().rates().targetFPS, 60);
    screen->setHoldStarts(false);
    screen->releaseHeldStarts();
    scheduler->advance(0.1);
    const auto stream = screen->streams().back();
    EXPECT_EQ(stream->configuration().minimumFrameIntervalTimescale, 60);
    EXPECT_TRUE(diagnostics->contains("stream re-timed in place to 60 fps"));
}

// Without a capture-target seam the pipeline's own display target follows the
// quality: the stream size of the display's mode, applied to the running
// capture in place, and shown in the status line.
TEST_F(HostVideoPipelineTest, QualityTierSetsTheStreamSizeOfTheDisplayMode) {
    // The fixture's pipeline shares screen and encoder log with the one built below, so it is
    // stopped and drained before being replaced. TearDown then stops the new one.
    pipeline->stopVideo(true);
    scheduler->runUntilIdle();
    auto modes = std::make_shared<platform::SimDisplayConfig>();
    // The odd height shows the rounding: 201 gives a native stream height of 200, the next even
    // number down, while 402 is even already and is used as it is.
    modes->setScaledDisplay(1, 320, 201, 640, 402);
    VideoPipelineEnvironment env;
    env.scheduler = scheduler;
    env.screenCapture = screen;
    env.compressionSessions = std::make_shared<InstantSessions>(encodes);
    env.permissions = permissions;
    env.diagnostics = diagnostics;
    env.displayConfig = modes;
    pipeline = HostVideoPipeline::create(env);
    pipeline->attachSession(session);
    pipeline->setDisplayCaptureTarget(false, false);
    EXPECT_EQ(pipeline->streamSize(), (StreamSize{320, 200}));
    EXPECT_EQ(pipeline->connectedStatus("iPad"), "Connected to iPad \u00B7 stream 320\u00D7200");

    startStreaming();
    scheduler->advance(0.5);
    const auto stream = screen->streams().back();
    pipeline->setVideoPerformanceTarget(20'000);
    scheduler->advance(0.3);
    EXPECT_EQ(pipeline->quality().streamQuality(), StreamQuality::sharp);
    EXPECT_EQ(pipeline->streamSize(), (StreamSize{640, 402}));  // the backing size
    EXPECT_EQ(pipeline->runningStreamSize(), (StreamSize{640, 402}));
    EXPECT_EQ(screen->streams().back(), stream);
    EXPECT_TRUE(diagnostics->contains("stream resized in place to 640x402 region=display"));
    EXPECT_EQ(pipeline->connectedStatus("iPad"), "Connected to iPad \u00B7 stream 640\u00D7402");
}

}  // namespace
}  // namespace tavelo
