/*
 * Turns bitrate hints, link state and elapsed virtual time into expected encoder, sender, parity,
 * frame-rate and quality-tier decisions, and display modes into expected stream sizes. A test sets
 * fields on the fake host, sends a hint through the fixture, lets the queue drain and reads back
 * what the control asked the host to do. The host and the control share one virtual scheduler, so
 * the hold-off times between tier changes are checked without real waiting. The display size test
 * needs neither the host nor the scheduler.
 */
#include "host/video/StreamQualityControl.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/runtime/VirtualScheduler.h"
#include "platform/sim/SimDisplayConfig.h"

namespace tavelo {
namespace {

// The pipeline as the control sees it, recording what it is asked to do.
class RecordingPipeline final : public StreamQualityControl::Host {
public:
    // From here down to fps the fields are inputs, which the control reads through the getters
    // below. A test may change them between hints, because the control asks again instead of
    // keeping a copy.
    VideoClientClass client = VideoClientClass::modernTablet;
    bool parityDeck = false;
    bool relay = false;
    bool datagrams = true;
    std::optional<uint8_t> mask;
    bool hfr = false;
    bool connected = true;
    bool senderRuns = true;
    int fps = 30;

    uint32_t encoderKbps = 0;
    int encoderFPS = 0;
    uint32_t senderKbps = 0;
    // Starts at -1 because 0 is a real value here: the control sends it when parity is off.
    int senderParity = -1;
    std::vector<int> retimes;
    std::vector<std::pair<double, StreamQuality>> qualityChanges;
    std::vector<std::string> lines;
    std::shared_ptr<VirtualScheduler> scheduler;

    VideoClientClass videoClientClass() const override { return client; }
    bool deckAcceptsParity() const override { return parityDeck; }
    bool relaySession() const override { return relay; }
    bool channelHasDatagrams() const override { return datagrams; }
    std::optional<uint8_t> networkInterfaceMask() const override { return mask; }
    bool highFrameRateAgreed() const override { return hfr; }
    bool deckConnected() const override { return connected; }
    int targetFPS() const override { return fps; }
    // Writes the field that targetFPS() reads, so the next hint starts from the rate the control
    // chose last.
    void setPacing(int target, int) override { fps = target; }
    void setEncoderTargets(uint32_t kbps, int rate) override {
        encoderKbps = kbps;
        encoderFPS = rate;
    }
    void setSenderBitrate(uint32_t kbps) override {
        if (senderRuns) senderKbps = kbps;
    }
    void setSenderParity(int groupSize) override {
        if (senderRuns) senderParity = groupSize;
    }
    void applyRunningCaptureFrameRate(int rate) override { retimes.push_back(rate); }
    void streamQualityChanged(StreamQuality quality) override {
        // Stamps the change with virtual uptime, so the tests can measure the gap between two
        // changes. The scheduler must be set before the first hint.
        qualityChanges.emplace_back(scheduler->uptime(), quality);
    }
    void recordDiagnostic(const std::string& category, const std::string& message) override {
        lines.push_back(category + ": " + message);
    }
};

// Members are destroyed in reverse order, so the fixture lets go of the control before the
// pipeline that it calls into.
class StreamQualityControlTest : public ::testing::Test {
protected:
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    RecordingPipeline pipeline;
    std::shared_ptr<StreamQualityControl> control;

    void SetUp() override {
        pipeline.scheduler = scheduler;
        control = std::make_shared<StreamQualityControl>(scheduler->mainQueue(), scheduler->clock(), pipeline);
        scheduler->advance(100);
    }
    void hint(uint32_t kbps) {
        control->setVideoPerformanceTarget(kbps);
        // Runs the work that is due now, but a delayed re-evaluation stays pending until a test
        // advances the clock.
        scheduler->runUntilIdle();
    }
};

TEST_F(StreamQualityControlTest, LegacyTabletHintIsCutToItsCeilingAndNeverAboveBalanced) {
    pipeline.client = VideoClientClass::legacyTablet;
    hint(40'000);
    EXPECT_EQ(pipeline.encoderKbps, 16'000u);
    EXPECT_EQ(pipeline.senderKbps, 16'000u);
    // The stored hint is the capped value, not the 40,000 that was asked for.
    EXPECT_EQ(control->lastVideoBitrateHintKbps(), 16'000u);
    EXPECT_EQ(control->streamQuality(), StreamQuality::balanced);
    // 30 s is well past the 6 s wait for a higher tier, so what holds the tier at balanced is the
    // client class and not the timer.
    scheduler->advance(30);
    hint(60'000);
    EXPECT_EQ(control->streamQuality(), StreamQuality::balanced);
}

TEST_F(StreamQualityControlTest, ParityShareOfTheRateFollowsTheDatagramLane) {
    struct Case {
        const char* name;
        bool relay;
        bool datagrams;
        // With one parity unit for eight data units the encoder gets 8/9 of the hint: 9,000 * 8 /
        // 9 = 8,000. The sender keeps the full 9,000, since it carries both.
        uint32_t encoder;
        int parity;
    };
    const Case cases[] = {
        {"relay over UDP", true, true, 8'000, 8},
        // Parity is never sent without a datagram lane: the encoder gets the whole hint.
        {"relay over WebSocket", true, false, 9'000, 0},
        {"LAN without loss", false, true, 9'000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pipeline.parityDeck = true;
        pipeline.relay = c.relay;
        pipeline.datagrams = c.datagrams;
        // The same number is sent for each row, so the control must apply a repeated hint again
        // when the link has changed.
        hint(9'000);
        EXPECT_EQ(pipeline.encoderKbps, c.encoder);
        EXPECT_EQ(pipeline.senderKbps, 9'000u);
        EXPECT_EQ(pipeline.senderParity, c.parity);
        EXPECT_EQ(control->parityGroupSize(), c.parity);
    }
    // Datagrams are still on from the last row and the relay is switched on, so the deck's refusal
    // alone keeps parity off. No hint is needed, as the size is worked out when asked.
    pipeline.parityDeck = false;
    pipeline.relay = true;
    EXPECT_EQ(control->parityGroupSize(), 0);
}

TEST_F(StreamQualityControlTest, LanLossReportsTurnParityOnThenTightenThenExpire) {
    pipeline.parityDeck = true;
    hint(20'000);
    EXPECT_EQ(control->parityGroupSize(), 0);
    control->noteVideoLossReported();
    // The group size changes at once, while the sender and encoder hear of it after the queue has
    // run.
    EXPECT_EQ(control->parityGroupSize(), 8);
    scheduler->runUntilIdle();
    EXPECT_EQ(pipeline.senderParity, 8);
    // Integer division: 160,000 / 9 gives 17,777.
    EXPECT_EQ(pipeline.encoderKbps, 20'000u * 8 / 9);  // the hint re-applied with the parity share
    scheduler->advance(4);
    control->noteVideoLossReported();
    EXPECT_EQ(control->parityGroupSize(), 8);
    scheduler->advance(4);
    control->noteVideoLossReported();  // the third within 10 s
    EXPECT_EQ(control->parityGroupSize(), 4);
    scheduler->runUntilIdle();
    EXPECT_EQ(pipeline.senderParity, 4);
    EXPECT_NE(std::find(pipeline.lines.begin(), pipeline.lines.end(), "video: loss reported; parity group size 8 -> 4"),
              pipeline.lines.end());
    // The last report came 8 s after the first and is now 11 s old, so the 10 s window is empty.
    // Parity falls back to 8 instead of 0 because the 90 s limit has not passed.
    scheduler->advance(11);
    EXPECT_EQ(control->parityGroupSize(), 8);  // older reports leave the window
    // 11 + 79 is exactly 90 s, so parity is already off at the limit itself.
    scheduler->advance(79);
    EXPECT_EQ(control->parityGroupSize(), 0);  // 90 s after the last report
}

TEST_F(StreamQualityControlTest, LinkKindAndFrameRate) {
    struct Case {
        bool relay;
        bool datagrams;
        std::optional<uint8_t> mask;
        VideoLinkKind expected;
    };
    // The relay flag is looked at before the mask: the second row has the wired mask and is still
    // a relay. On a LAN just 0x01 alone counts as wired; 0x03, 0x02 and a missing mask count as
    // wireless.
    const Case cases[] = {
        {true, true, std::nullopt, VideoLinkKind::relayUDP},
        {true, false, 0x01, VideoLinkKind::relayWebSocket},
        {false, true, 0x01, VideoLinkKind::lanWired},
        {false, true, 0x03, VideoLinkKind::lanWireless},
        {false, true, 0x02, VideoLinkKind::lanWireless},
        {false, true, std::nullopt, VideoLinkKind::lanWireless},
    };
    for (const auto& c : cases) {
        pipeline.relay = c.relay;
        pipeline.datagrams = c.datagrams;
        pipeline.mask = c.mask;
        EXPECT_EQ(control->currentVideoLinkKind(), c.expected) << toString(c.expected);
    }

    // A WebSocket relay never reaches 60 fps; a wired LAN does, and the capture is re-timed.
    pipeline.hfr = true;
    pipeline.relay = true;
    pipeline.datagrams = false;
    // High frame rate is agreed and the hint is large, so the link kind is what holds the rate at
    // 30. An unchanged rate must not re-time the capture.
    hint(50'000);
    EXPECT_EQ(pipeline.fps, 30);
    EXPECT_TRUE(pipeline.retimes.empty());
    pipeline.relay = false;
    pipeline.datagrams = true;
    pipeline.mask = 0x01;
    hint(16'000);
    EXPECT_EQ(pipeline.fps, 60);
    EXPECT_EQ(pipeline.encoderFPS, 60);
    EXPECT_EQ(pipeline.retimes, (std::vector<int>{60}));
    EXPECT_NE(std::find(pipeline.lines.begin(), pipeline.lines.end(),
                        "video: frame rate 30 -> 60 fps link=lanWired client=modernTablet kbps=16000 "
                        "highFrameRate=true"),
              pipeline.lines.end());
    // No virtual time has passed since the step to 60, so frame-rate changes have no hold-off like
    // that of the tiers.
    hint(7'000);
    EXPECT_EQ(pipeline.fps, 24);
    EXPECT_EQ(pipeline.retimes, (std::vector<int>{60, 24}));
}

TEST_F(StreamQualityControlTest, TierChangesWaitOneSecondDownAndSixUpAndTheLastHintWins) {
    // native -> sharp needs 6 s after the last change; the distant past allows it at once.
    hint(20'000);
    ASSERT_EQ(pipeline.qualityChanges.size(), 1u);
    EXPECT_EQ(pipeline.qualityChanges[0].second, StreamQuality::sharp);
    const double t0 = pipeline.qualityChanges[0].first;

    // Down at once is too soon: one re-evaluation 1 s + 0.1 s after the change.
    scheduler->advance(0.2);
    hint(10'000);
    EXPECT_EQ(control->streamQuality(), StreamQuality::sharp);
    EXPECT_TRUE(control->reevaluationPending());
    // Alternating hints keep one pending item; the last one decides.
    scheduler->advance(0.3);
    hint(20'000);
    scheduler->advance(0.1);
    hint(10'000);
    scheduler->advance(0.3);
    hint(12'000);
    // 0.9 s after the first change, still inside the one-second wait.
    EXPECT_EQ(pipeline.qualityChanges.size(), 1u);
    scheduler->advance(1.2);
    ASSERT_EQ(pipeline.qualityChanges.size(), 2u);
    EXPECT_EQ(pipeline.qualityChanges[1].second, StreamQuality::native);
    // The change comes at 1.1 s, counted from the previous change and not from the latest hint, so
    // repeated hints cannot push it back.
    EXPECT_NEAR(pipeline.qualityChanges[1].first - t0, 1.1, 1e-6);

    // Up again needs 6 s after that change.
    hint(25'000);
    scheduler->advance(5.0);
    EXPECT_EQ(pipeline.qualityChanges.size(), 2u);
    scheduler->advance(0.5);
    ASSERT_EQ(pipeline.qualityChanges.size(), 3u);
    EXPECT_EQ(pipeline.qualityChanges[2].second, StreamQuality::sharp);
    EXPECT_NEAR(pipeline.qualityChanges[2].first - pipeline.qualityChanges[1].first, 6.1, 1e-6);

    // Without a connected deck the re-evaluation does nothing; session end restores native.
    hint(1'000);  // 0.4 s after the change
    // The hint has already asked for a lower tier, so the 3 s would bring a change if the deck
    // were still connected.
    pipeline.connected = false;
    scheduler->advance(3);
    EXPECT_EQ(control->streamQuality(), StreamQuality::sharp);
    control->resetForSessionEnd();
    EXPECT_EQ(control->streamQuality(), StreamQuality::native);
    EXPECT_EQ(control->lastVideoBitrateHintKbps(), 0u);
    EXPECT_FALSE(control->reevaluationPending());
}

TEST(DisplayModeController, StreamSizesFromDisplayModes) {
    auto displays = std::make_shared<platform::SimDisplayConfig>();
    // 1512 points backed by 3024 pixels gives a backing factor of 2, which the region sizes below
    // rely on.
    displays->setScaledDisplay(1, 1512, 982, 3024, 1964);
    // A zero width makes the mode unusable, so this display gets 1920x1080, the same as the
    // unknown display 9.
    displays->setDisplay(2, 0, 900);
    displays->setDisplay(3, 1280, 721);
    displays->setDisplay(4, 5120, 2880);
    const DisplayModeController modes(displays);
    struct Case {
        uint32_t display;
        StreamQuality quality;
        StreamSize expected;
    };
    // Balanced fits display 1 to 900 lines: 1512 * 900 / 982 is about 1385.7, giving 1386.
    // Constrained fits it to 720: about 1108.6, giving 1108, as sizes come out even. Display 3
    // loses its odd line for the same reason, and display 4 shrinks by 0.4 to 2048x1152.
    const Case cases[] = {
        {1, StreamQuality::sharp, {2752, 1786}},   {1, StreamQuality::native, {1512, 982}},
        {1, StreamQuality::balanced, {1386, 900}}, {1, StreamQuality::constrained, {1108, 720}},
        {2, StreamQuality::native, {1920, 1080}},  {9, StreamQuality::sharp, {1920, 1080}},
        {3, StreamQuality::native, {1280, 720}},   {4, StreamQuality::native, {2048, 1152}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.display) + " " + toString(c.quality));
        EXPECT_EQ(modes.preferredStreamSize(c.display, c.quality), c.expected);
    }
    // Regions scale by the backing factor; sharp takes no backing rule of its own.
    EXPECT_EQ(modes.preferredRegionStreamSize(800, 600, 1, StreamQuality::sharp), (StreamSize{1600, 1200}));
    EXPECT_EQ(modes.preferredRegionStreamSize(800, 600, 1, StreamQuality::native), (StreamSize{1600, 1200}));
    EXPECT_EQ(modes.preferredRegionStreamSize(800, 600, 3, StreamQuality::native), (StreamSize{800, 600}));
    // A region narrower than one point falls back to 1920x1080, as does one on the display with no
    // usable mode in the next check.
    EXPECT_EQ(modes.preferredRegionStreamSize(0.5, 600, 1, StreamQuality::native), (StreamSize{1920, 1080}));
    EXPECT_EQ(modes.preferredRegionStreamSize(800, 600, 2, StreamQuality::native), (StreamSize{1920, 1080}));
    // A sliver is at least 2 pixels.
    EXPECT_EQ(modes.preferredRegionStreamSize(1, 500, 3, StreamQuality::native), (StreamSize{2, 500}));

    EXPECT_EQ(resolutionTierOf(StreamQuality::sharp), VideoResolutionTier::sharp);
    EXPECT_EQ(resolutionTierOf(StreamQuality::constrained), VideoResolutionTier::constrained);
    EXPECT_EQ(streamQualityOf(VideoResolutionTier::balanced), StreamQuality::balanced);
}

}  // namespace
}  // namespace tavelo
