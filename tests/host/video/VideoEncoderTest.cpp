// The encoder's bookkeeping over a scripted compression session whose outputs
// come only when the test says so.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/runtime/VirtualScheduler.h"
#include "host/video/VideoEncoder.h"
#include "support/RecordingDiagnosticSink.h"

namespace tavelo {
namespace {

using platform::MediaTime;
using platform::NV12Frame;

// What one fake session was told, kept apart from the session itself. The factory's list holds it
// too, so a test can still read it, or deliver a late output, after the encoder has dropped the
// session.
struct FakeSessionRecord {
    struct Submission {
        MediaTime pts;
        EncodeFrameOptions options;
        // Kept instead of called, so a frame stays in flight until the test runs its handler.
        CompressionSession::OutputHandler handler;
    };
    int width = 0;
    int height = 0;
    bool lowLatency = false;
    // Copied from the factory when the session is created, so a test must set the factory's value
    // before setup.
    int ltrStatus = compression_status::ok;
    std::vector<ColorTag> colorTags;
    bool ltrAsked = false;
    std::vector<int64_t> averageBitRates;
    std::vector<std::pair<int64_t, int>> dataRateLimits;
    struct FrameRate {
        int fps, maxInterval, maxSeconds;
        bool operator==(const FrameRate&) const = default;
    };
    std::vector<FrameRate> frameRates;
    int completeCalls = 0;
    bool prepared = false;
    bool invalidated = false;
    std::vector<Submission> submissions;
};

// Accepts the calls and writes them to the shared record. The one answer a test can change is the
// long-term reference status.
class FakeSession : public CompressionSession {
public:
    explicit FakeSession(std::shared_ptr<FakeSessionRecord> record) : record_(std::move(record)) {}
    int setColorTag(ColorTag tag) override {
        record_->colorTags.push_back(tag);
        return compression_status::ok;
    }
    int setLongTermReferencesEnabled(bool) override {
        record_->ltrAsked = true;
        return record_->ltrStatus;
    }
    int setAverageBitRate(int64_t bps) override {
        record_->averageBitRates.push_back(bps);
        return 0;
    }
    int setDataRateLimit(int64_t bytes, int seconds) override {
        record_->dataRateLimits.emplace_back(bytes, seconds);
        return 0;
    }
    int setFrameRate(int fps, int maxInterval, int maxSeconds) override {
        record_->frameRates.push_back({fps, maxInterval, maxSeconds});
        return 0;
    }
    int prepareToEncodeFrames() override {
        record_->prepared = true;
        return 0;
    }
    int encodeFrame(const platform::PixelBuffer&, MediaTime pts, const EncodeFrameOptions& options,
                    OutputHandler handler) override {
        record_->submissions.push_back({pts, options, std::move(handler)});
        // Reports the frame as accepted although no output has come yet.
        return 0;
    }
    // Counts the flush without delivering the held outputs. That lets a test bring out a flushed
    // frame later.
    void completeFrames() override { ++record_->completeCalls; }
    void invalidate() override { record_->invalidated = true; }

private:
    std::shared_ptr<FakeSessionRecord> record_;
};

class FakeFactory : public CompressionSessionFactory {
public:
    std::unique_ptr<CompressionSession> create(int width, int height, bool lowLatency, int& status) override {
        ++attempts;
        // failLowLatency refuses just the low-latency attempt, so a retry without it succeeds;
        // failAll refuses both.
        if ((lowLatency && failLowLatency) || failAll) {
            status = -12915;
            return nullptr;
        }
        auto record = std::make_shared<FakeSessionRecord>();
        record->width = width;
        record->height = height;
        record->lowLatency = lowLatency;
        record->ltrStatus = ltrStatus;
        // Refused attempts leave no record, so the size of this list is the number of sessions
        // really built.
        sessions.push_back(record);
        status = 0;
        return std::make_unique<FakeSession>(record);
    }
    std::vector<std::shared_ptr<FakeSessionRecord>> sessions;
    int attempts = 0;
    bool failLowLatency = false;
    bool failAll = false;
    int ltrStatus = compression_status::ok;
};

// A sync sample, as notSync keeps its default. Its parameter sets are what make the encoder
// announce a format, and the value marks both the data and the presentation time.
EncodedSample keySample(int64_t value = 1) {
    EncodedSample sample;
    sample.data = Bytes{0, 0, 0, 3, 0x26, 0x01, static_cast<uint8_t>(value)};
    sample.parameterSets = HEVCParameterSets{{0x40, 0x01}, {0x42, 0x01}, {0x44, 0x01}};
    sample.presentationTime = MediaTime::fromNanos(value);
    return sample;
}

// A token marks the frame as a long-term reference that the deck could acknowledge; without one it
// is a plain delta.
EncodedSample deltaSample(std::optional<int64_t> token = std::nullopt) {
    EncodedSample sample;
    sample.data = Bytes{0, 0, 0, 3, 0x02, 0x01, 0x07};
    sample.notSync = true;
    sample.ltrToken = token;
    return sample;
}

// Drives the encoder by hand: setUpSession builds a session, submit hands over a frame and
// complete delivers its output. Handler calls are logged in events in the order they come, so a
// test can check that a format precedes its key frame.
class VideoEncoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        encoder = VideoEncoder::create(*scheduler, factory, diagnostics);
        bind();
    }

    void bind() {
        encoder->bindOutput(
            [this](const Bytes& vps, const Bytes& sps, const Bytes& pps) {
                events.push_back("format");
                formats.push_back({vps, sps, pps});
            },
            [this](const Bytes&, MediaTime, const VideoEncoder::EncodedFrameInfo& info) {
                events.push_back(info.isKeyframe ? "key" : "delta");
                infos.push_back(info);
            });
    }

    void setUpSession() {
        encoder->setup(64, 64);
        // Setup does its work on the scheduler, so the session can be looked at after this drain
        // and not before.
        scheduler->runUntilIdle();
    }

    // The newest session built, even after a teardown. At least one must exist, because back() on
    // an empty list is undefined.
    std::shared_ptr<FakeSessionRecord> session() const { return factory->sessions.back(); }

    // Without an expected epoch the frame is not tied to any earlier state; with one, it is
    // dropped if the epoch has moved on.
    void submit(std::optional<uint64_t> expectedEpoch = std::nullopt) {
        encoder->encode(frame, MediaTime::fromSeconds(scheduler->uptime()), expectedEpoch);
        scheduler->runUntilIdle();
    }

    void complete(size_t index, EncodedSample sample, std::shared_ptr<FakeSessionRecord> record = nullptr) {
        // Defaults to the newest session. A test that replaces the session must pass the old
        // record, or the index would refer to the wrong submissions.
        if (!record) record = session();
        record->submissions.at(index).handler(std::move(sample));
        scheduler->runUntilIdle();
    }

    // Submits a frame, completes it as a delta and returns its options.
    EncodeFrameOptions encodeOne(EncodedSample sample = deltaSample()) {
        size_t before = session()->submissions.size();
        submit();
        // Fails if the frame was dropped, for example because an earlier one still holds the
        // in-flight slot.
        EXPECT_EQ(session()->submissions.size(), before + 1);
        // Copied before the output is delivered, so the caller sees the flags as they were at
        // submission.
        auto options = session()->submissions.back().options;
        complete(before, std::move(sample));
        return options;
    }

    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
    std::shared_ptr<test::RecordingDiagnosticSink> diagnostics = std::make_shared<test::RecordingDiagnosticSink>();
    std::shared_ptr<VideoEncoder> encoder;
    platform::PixelBuffer frame = NV12Frame::make(64, 64);
    std::vector<std::string> events;
    std::vector<HEVCParameterSets> formats;
    std::vector<VideoEncoder::EncodedFrameInfo> infos;
};

TEST_F(VideoEncoderTest, SessionIsBuiltLowLatencyWithRatesAndCadence) {
    setUpSession();
    auto record = session();
    EXPECT_TRUE(record->lowLatency);
    EXPECT_EQ(record->width, 64);
    // The order of the tags is checked as well as their presence.
    EXPECT_EQ(record->colorTags,
              (std::vector<ColorTag>{ColorTag::primaries, ColorTag::transferFunction, ColorTag::matrix}));
    EXPECT_EQ(record->averageBitRates, std::vector<int64_t>{6'000'000});
    // 6000 kbps = 750,000 bytes/s; the limit allows 1.25 times that per second.
    EXPECT_EQ(record->dataRateLimits, (std::vector<std::pair<int64_t, int>>{{937'500, 1}}));
    // The longest key-frame distance is given both ways: 2 s, and 30 fps * 2 s = 60 frames.
    EXPECT_EQ(record->frameRates, (std::vector<FakeSessionRecord::FrameRate>{{30, 60, 2}}));
    EXPECT_TRUE(record->prepared);
}

// A frame whose expected epoch predates setup, bindOutput or teardown never
// reaches the session; a frame in flight across any of them reaches no handler.
TEST_F(VideoEncoderTest, EpochTable) {
    enum class Change { setup, bindOutput, teardown };
    for (Change change : {Change::setup, Change::bindOutput, Change::teardown}) {
        SCOPED_TRACE(static_cast<int>(change));
        setUpSession();
        auto apply = [&] {
            if (change == Change::setup) encoder->setup(64, 64);
            if (change == Change::bindOutput) bind();
            if (change == Change::teardown) encoder->teardown();
            scheduler->runUntilIdle();
        };

        // In flight across the change.
        auto record = session();
        size_t before = record->submissions.size();
        submit(encoder->outputEpoch());
        ASSERT_EQ(record->submissions.size(), before + 1);
        apply();
        events.clear();
        complete(before, keySample(), record);
        EXPECT_TRUE(events.empty());

        // Captured before the change, submitted after it.
        setUpSession();
        uint64_t stale = encoder->outputEpoch();
        apply();
        // Teardown leaves no session, which would drop the frame anyway. A new one makes sure that
        // the stale epoch is what stops it.
        if (change == Change::teardown) setUpSession();
        size_t count = session()->submissions.size();
        // After setup or teardown the newest session is a fresh one and must have received
        // nothing. Rebinding the output keeps the session, so its earlier count stands.
        if (change == Change::setup || change == Change::teardown) count = 0;
        submit(stale);
        EXPECT_EQ(session()->submissions.size(), count);
        EXPECT_TRUE(events.empty());
        encoder->teardown();
        scheduler->runUntilIdle();
    }
}

TEST_F(VideoEncoderTest, SecondSubmissionWhileOneIsInFlightIsDropped) {
    setUpSession();
    submit();
    // The first frame has no output yet, so the slot is taken and this one does not reach the
    // session.
    submit();
    EXPECT_EQ(session()->submissions.size(), 1u);
    complete(0, keySample());
    EXPECT_EQ(events, (std::vector<std::string>{"format", "key"}));
    submit();
    EXPECT_EQ(session()->submissions.size(), 2u);
}

TEST_F(VideoEncoderTest, LateOutputOfAFlushedFrameLeavesTheBookkeepingAlone) {
    setUpSession();
    submit();  // A
    // The value must differ from the stored 6000, because an unchanged bitrate leaves the session
    // alone and would not flush.
    encoder->setTargetBitrate(8000);  // flushes and clears the in-flight slot
    scheduler->runUntilIdle();
    EXPECT_GE(session()->completeCalls, 1);
    submit();  // B, now in flight
    ASSERT_EQ(session()->submissions.size(), 2u);
    // A no longer owns the slot, so its output must not free it while B is being encoded.
    complete(0, deltaSample());  // A comes out late
    submit();  // C: B is still in flight
    EXPECT_EQ(session()->submissions.size(), 2u);
    // B's own output frees the slot, which is why D gets through.
    complete(1, deltaSample());
    submit();  // D
    EXPECT_EQ(session()->submissions.size(), 3u);
}

TEST_F(VideoEncoderTest, WithoutASessionFramesAreDroppedAndSettingsKept) {
    // Encoding does not build a session by itself; the frame is simply lost.
    submit();
    EXPECT_TRUE(factory->sessions.empty());
    encoder->setTargetBitrate(3000);
    encoder->setTargetFrameRate(60);
    scheduler->runUntilIdle();
    setUpSession();
    EXPECT_EQ(session()->averageBitRates, std::vector<int64_t>{3'000'000});
    // The stored 60 fps is used when the session is built, and the 2 s key-frame interval becomes
    // 120 frames.
    EXPECT_EQ(session()->frameRates.back(), (FakeSessionRecord::FrameRate{60, 120, 2}));
}

TEST_F(VideoEncoderTest, ClampsAndUnchangedValues) {
    setUpSession();
    struct Case {
        uint32_t kbps;
        int stored;
    };
    // The range is 1200 to 60000 kbps. The last row returns to 6000, the value that the unchanged
    // check below sets again.
    for (auto c : {Case{500, 1200}, Case{80000, 60000}, Case{6000, 6000}}) {
        encoder->setTargetBitrate(c.kbps);
        scheduler->runUntilIdle();
        EXPECT_EQ(encoder->targets().bitrateKbps, c.stored) << c.kbps;
    }
    // The range is 24 to 60 fps. It ends on 60, which the later check also repeats.
    for (auto [fps, stored] : {std::pair{10, 24}, std::pair{120, 60}}) {
        encoder->setTargetFrameRate(fps);
        scheduler->runUntilIdle();
        EXPECT_EQ(encoder->targets().frameRate, stored) << fps;
    }
    // Zero is raised to the shortest interval, 1 s.
    encoder->setPeriodicKeyframeInterval(0);
    scheduler->runUntilIdle();
    EXPECT_EQ(encoder->targets().keyframeIntervalSeconds, 1);

    // Setting what is stored changes nothing on the session.
    auto calls = session()->averageBitRates.size();
    auto rateCalls = session()->frameRates.size();
    encoder->setTargetBitrate(6000);
    encoder->setTargetFrameRate(60);
    encoder->setPeriodicKeyframeInterval(1);
    scheduler->runUntilIdle();
    EXPECT_EQ(session()->averageBitRates.size(), calls);
    EXPECT_EQ(session()->frameRates.size(), rateCalls);

    encoder->setTargetFrameRate(30);
    encoder->setPeriodicKeyframeInterval(60);
    scheduler->runUntilIdle();
    // The frame count follows both settings: 30 fps * 60 s = 1800.
    EXPECT_EQ(session()->frameRates.back(), (FakeSessionRecord::FrameRate{30, 1800, 60}));
}

// Recovery uses a refresh if long-term references are on and an acknowledgement is recent enough,
// and a key frame otherwise. The ages 3.9 and 4.1 lie on either side of a 4 s limit.
TEST_F(VideoEncoderTest, RequestFlagTable) {
    struct Case {
        const char* name;
        bool ltr;
        int acks;
        double ageSeconds;
        bool expectRefresh;
    };
    const Case cases[] = {
        {"recent acknowledgement", true, 2, 3.9, true},
        {"stale acknowledgement", true, 2, 4.1, false},
        {"no acknowledgement", true, 0, 0, false},
        {"long-term references off", false, 2, 1.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before setup, which is when the session is asked for long-term references.
        encoder->setLTREnabled(c.ltr);
        setUpSession();
        encodeOne(keySample());
        for (int i = 0; i < c.acks; ++i) encoder->acknowledgeLTR(100 + i);
        encodeOne();  // carries the pending acknowledgements once
        // Virtual time stands still while frames are encoded, so this is the exact age of the
        // acknowledgements at the recovery request.
        scheduler->advance(c.ageSeconds);
        encoder->requestRecovery();
        auto options = encodeOne();
        EXPECT_EQ(options.forceLTRRefresh, c.expectRefresh);
        EXPECT_EQ(options.forceKeyFrame, !c.expectRefresh);
        if (c.expectRefresh) {
            // The tokens already went out with the previous frame. The refresh repeats them from
            // the recent list, so that the session knows which references the deck holds.
            EXPECT_EQ(options.acknowledgedLTRTokens, (std::vector<int64_t>{100, 101}));
        }
        // The rows share one encoder, so the next must not start with these tokens.
        encoder->forgetLTRAcknowledgements();
    }
}

TEST_F(VideoEncoderTest, KeyFrameRequestWinsOverRefresh) {
    encoder->setLTREnabled(true);
    setUpSession();
    encodeOne(keySample());
    encoder->acknowledgeLTR(7);
    encoder->requestRecovery();
    EXPECT_TRUE(encoder->ltrRefreshRequested());
    // Made after the refresh request and before any frame, so both are waiting when the next frame
    // is submitted.
    encoder->requestKeyframe();
    auto options = encodeOne();
    EXPECT_TRUE(options.forceKeyFrame);
    EXPECT_FALSE(options.forceLTRRefresh);
    EXPECT_EQ(options.acknowledgedLTRTokens, std::vector<int64_t>{7});  // the pending ones
    // The key frame also uses up the refresh request; otherwise the following frame would carry a
    // refresh that is no longer needed.
    EXPECT_FALSE(encoder->ltrRefreshRequested());
    auto next = encodeOne();
    EXPECT_FALSE(next.forceKeyFrame || next.forceLTRRefresh);
    EXPECT_TRUE(next.acknowledgedLTRTokens.empty());
}

TEST_F(VideoEncoderTest, RefreshThatCameOutAsKeyFrameForcesACleanKeyFrame) {
    encoder->setLTREnabled(true);
    setUpSession();
    encodeOne(keySample());
    encoder->acknowledgeLTR(3);
    encodeOne();
    encoder->requestRecovery();
    // A sync sample in answer to a refresh counts as a failed refresh: the acknowledgements are
    // forgotten, the frame is not marked as a recovery point, and a key frame is requested for the
    // next submission.
    auto refresh = encodeOne(keySample(9));  // the session answered with a sync sample
    EXPECT_TRUE(refresh.forceLTRRefresh);
    EXPECT_TRUE(diagnostics->contains("LTR refresh fell back to a key frame; forcing a clean one"));
    EXPECT_TRUE(encoder->recentLTRAcks().empty());
    EXPECT_FALSE(infos.back().isRecoveryPoint);
    auto next = encodeOne();
    EXPECT_TRUE(next.forceKeyFrame);
}

TEST_F(VideoEncoderTest, RefreshThatCameOutAsDeltaIsARecoveryPointWithItsToken) {
    encoder->setLTREnabled(true);
    setUpSession();
    encodeOne(keySample());
    encoder->acknowledgeLTR(3);
    encoder->requestRecovery();
    encodeOne(deltaSample(42));
    // Not a key frame, token 42, and a recovery point: the refresh did its job, so no key frame is
    // requested.
    EXPECT_EQ(infos.back(), (VideoEncoder::EncodedFrameInfo{false, 42, true}));
    EXPECT_FALSE(encoder->keyframeRequested());
}

TEST_F(VideoEncoderTest, NinthAcknowledgementEvictsTheOldestAndRepeatsCountOnce) {
    encoder->setLTREnabled(true);
    setUpSession();
    for (int token = 1; token <= 9; ++token) encoder->acknowledgeLTR(token);
    // The recent list holds eight tokens, so the ninth pushes out token 1.
    EXPECT_EQ(encoder->recentLTRAcks(), (std::vector<int64_t>{2, 3, 4, 5, 6, 7, 8, 9}));
    encoder->acknowledgeLTR(9);  // the deck acknowledged the same frame again
    EXPECT_EQ(encoder->recentLTRAcks(), (std::vector<int64_t>{2, 3, 4, 5, 6, 7, 8, 9}));
    // The pending list is separate and not cut to eight, so token 1 is still sent although it has
    // left the recent list. The repeated 9 appears once.
    EXPECT_EQ(encodeOne().acknowledgedLTRTokens, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(encodeOne().acknowledgedLTRTokens.empty());
}

TEST_F(VideoEncoderTest, SetupEmptiesAcknowledgementsOfTheOldStream) {
    encoder->setLTREnabled(true);
    setUpSession();
    // No frame follows, so the token is in both the recent and the pending list when the second
    // setup empties them.
    encoder->acknowledgeLTR(5);
    setUpSession();
    EXPECT_TRUE(encoder->recentLTRAcks().empty());
    EXPECT_TRUE(encoder->pendingLTRAcks().empty());
}

TEST_F(VideoEncoderTest, RefusedLongTermReferencesLeaveKeyFrameRecoveryOnly) {
    factory->ltrStatus = compression_status::propertyNotSupported;
    encoder->setLTREnabled(true);
    setUpSession();
    EXPECT_TRUE(session()->ltrAsked);
    // The refusal turns the encoder's own flag off, though the test had enabled it. The
    // acknowledgement below therefore cannot lead to a refresh.
    EXPECT_FALSE(encoder->ltrEnabled());
    EXPECT_TRUE(diagnostics->contains(
        "encoder refused long-term references status=-12900; key-frame recovery only"));
    encodeOne(keySample());
    encoder->acknowledgeLTR(1);
    encoder->requestRecovery();
    EXPECT_TRUE(encodeOne().forceKeyFrame);
}

TEST_F(VideoEncoderTest, CreationFallsBackWithoutLowLatencyThenGivesUp) {
    factory->failLowLatency = true;
    setUpSession();
    EXPECT_TRUE(diagnostics->contains("encoder create failed status=-12915 size=64x64; retrying without low-latency spec"));
    // The failed low-latency attempt left no record, so this one session is the retry.
    ASSERT_EQ(factory->sessions.size(), 1u);
    EXPECT_FALSE(session()->lowLatency);

    factory->failAll = true;
    setUpSession();
    EXPECT_TRUE(diagnostics->contains("encoder unavailable status=-12915 size=64x64"));
    // The session from the first setup is not kept when its replacement cannot be built, so the
    // frame submitted next has nowhere to go.
    EXPECT_FALSE(encoder->hasSession());
    submit();
    EXPECT_TRUE(events.empty());
}

TEST_F(VideoEncoderTest, KeyFrameSendsFormatBeforeUnitAndFailedOutputsFreeTheSlot) {
    setUpSession();
    encodeOne(keySample());
    EncodedSample failed;
    failed.status = compression_status::encodeFailed;
    // The failed output reaches no handler but must free the slot, or the next encodeOne would
    // find its frame dropped.
    encodeOne(failed);
    EncodedSample noSets = keySample();
    noSets.parameterSets->pps.clear();  // a key frame with a missing set sends no format
    encodeOne(noSets);
    // One format for two key frames: the second is still delivered, but its empty picture
    // parameter set holds back the format. The failed output adds nothing.
    EXPECT_EQ(events, (std::vector<std::string>{"format", "key", "key"}));
    EXPECT_EQ(formats.front().vps, (Bytes{0x40, 0x01}));
}

}  // namespace
}  // namespace tavelo
