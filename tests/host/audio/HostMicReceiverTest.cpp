/*
 * Sends microphone formats, frames and controls to the receiver and checks what reaches the jitter
 * buffer, the statistics and the callbacks. A format opens a generation, and frames of that
 * generation are decoded and pushed; frames that arrive ahead of their format wait in a stash.
 * Routed messages are handled on the receiver's own queue, which runs on virtual time, so the
 * fixture drains it after each send. The playout buffer is shared with the receiver, which is why
 * tests can read playout state from it directly.
 */
#include "host/audio/HostMicReceiver.h"

#include <gtest/gtest.h>

#include "base/runtime/VirtualScheduler.h"
#include "MicTestSupport.h"
#include "support/RecordingDiagnosticSink.h"

namespace tavelo::test {
namespace {

// The callbacks append to vectors in order, so tests can check how often something was reported as
// well as what. Session 7 has begun by the time the constructor returns.
struct ReceiverFixture {
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<MicPlayoutBuffer> buffer = std::make_shared<MicPlayoutBuffer>();
    std::shared_ptr<RecordingDiagnosticSink> log = std::make_shared<RecordingDiagnosticSink>();
    std::vector<uint64_t> flowing;
    std::vector<std::pair<bool, uint64_t>> activeChanges;
    std::vector<std::pair<MicControl, std::optional<uint32_t>>> controls;
    std::shared_ptr<HostMicReceiver> receiver;

    static constexpr uint64_t session = 7;

    ReceiverFixture() {
        HostMicReceiver::Options options;
        options.buffer = buffer;
        options.queue = scheduler->makeQueue(HostMicReceiver::queueLabel);
        options.clock = scheduler->clock();
        options.diagnostics = log;
        options.onFramesFlowing = [this](uint64_t s) { flowing.push_back(s); };
        options.onDeckActiveChanged = [this](bool a, uint64_t s) { activeChanges.emplace_back(a, s); };
        options.onControl = [this](const MicControl& c, std::optional<uint32_t> g, uint64_t) {
            controls.emplace_back(c, g);
        };
        receiver = HostMicReceiver::create(std::move(options));
        receiver->beginSession(session);
        scheduler->runUntilIdle();
    }
    // The session argument imitates the connection a message came in on, so a foreign one can be
    // passed to show that it is dropped.
    template <typename M>
    void send(const M& message, uint64_t s = session) {
        routeTo(*receiver, message, s);
        scheduler->runUntilIdle();
    }
    MicJitterBuffer::Statistics jitter() {
        return buffer->withState([](MicJitterBuffer& b) { return b.statistics(); });
    }
};

TEST(HostMicReceiver, StashesFramesBeforeTheirFormatAndReplaysOrOrphansThem) {
    struct Case {
        const char* name;
        int framesOfFive;
        bool formatFive;        // the format of generation 5 follows
        bool frameOfSix;        // a frame of generation 6 follows instead
        // Values stand in the order of the summary line: frames, late, undecodable, stashed,
        // orphaned, formats.
        HostMicReceiver::Statistics expected;
        int64_t pushed;
    };
    // The stash holds 32 frames of one generation. Of 33 early frames, 32 are stashed and replayed
    // and one is orphaned. When generation 6 shows up, the three waiting frames of generation 5
    // are orphaned and the new one is stashed, giving 4 stashed and 3 orphaned.
    const Case cases[] = {
        {"one frame then its format", 1, true, false, {1, 0, 0, 1, 0, 1}, 1},
        {"33 frames then their format", 33, true, false, {33, 0, 0, 32, 1, 1}, 32},
        {"a newer generation takes the stash", 3, false, true, {4, 0, 0, 4, 3, 0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverFixture f;
        for (int i = 0; i < c.framesOfFive; ++i) f.send(pcmFrame(5, static_cast<uint32_t>(i + 1)));
        if (c.frameOfSix) f.send(pcmFrame(6, 1));
        if (c.formatFive) f.send(pcmFormat(5));
        EXPECT_EQ(f.receiver->statistics(), c.expected);
        EXPECT_EQ(f.jitter().framesPushed, c.pushed);
    }
}

TEST(HostMicReceiver, TheStashOfGenerationSixIsReplayedByItsFormat) {
    ReceiverFixture f;
    f.send(pcmFrame(5, 1));
    f.send(pcmFrame(6, 1));
    f.send(pcmFrame(6, 2));
    f.send(pcmFormat(6));
    // All three frames were stashed, but the one of generation 5 was orphaned when generation 6
    // began, so the format replays two.
    EXPECT_EQ(f.receiver->statistics(), (HostMicReceiver::Statistics{3, 0, 0, 3, 1, 1}));
    EXPECT_EQ(f.jitter().framesPushed, 2);
}

TEST(HostMicReceiver, FramesFlowAfterASecondOfSilenceOnly) {
    ReceiverFixture f;
    f.send(pcmFormat(1));
    f.send(pcmFrame(1, 1));
    EXPECT_EQ(f.flowing.size(), 1U);
    // The gap of 0.9 s stays under the limit and the next one, 1.2 s, passes it, so the callback
    // comes for the first and third frames but not the second.
    f.scheduler->advance(0.9);
    f.send(pcmFrame(1, 2));
    EXPECT_EQ(f.flowing.size(), 1U);
    f.scheduler->advance(1.2);
    f.send(pcmFrame(1, 3));
    EXPECT_EQ(f.flowing, (std::vector<uint64_t>{7, 7}));
    // The frame clock holds the arrival time of the latest frame: 0.9 + 1.2 = 2.1 s.
    EXPECT_EQ(f.buffer->frameClock(), 2.1);
}

TEST(HostMicReceiver, ConcealsLostFramesAtTheDecodedRate) {
    ReceiverFixture f;
    f.send(pcmFormat(1, 16'000, 480));
    f.send(pcmFrame(1, 7, 480, 440, 16'000));
    f.send(pcmFrame(1, 10, 480, 440, 16'000));
    // Sequences 8 and 9 are missing. Two frames of 480 samples at 16 kHz last 60 ms, which is 2880
    // samples at 48 kHz, so concealment is counted at the decoded rate and not at the source rate.
    EXPECT_EQ(f.jitter().concealedSamples, 2880);
    // Its gap is already concealed, so the real frame 9 comes too late and must not be played on
    // top.
    f.send(pcmFrame(1, 9, 480, 440, 16'000));
    EXPECT_EQ(f.receiver->statistics().late, 1);
}

TEST(HostMicReceiver, AnIdenticalFormatOnlyRenamesTheSource) {
    ReceiverFixture f;
    auto format = pcmFormat(1);
    format.sourceName = "iPad Microphone";
    format.deckActive = true;
    f.send(format);
    f.send(pcmFrame(1, 1));
    format.sourceName = "Headset";
    f.send(format);
    // Had the repeated format reset the stream, this frame would pass as new. It counts as late
    // because sequence 1 was already seen.
    f.send(pcmFrame(1, 1));  // the gate still knows sequence 1
    EXPECT_EQ(f.receiver->statistics().formats, 1);
    EXPECT_EQ(f.receiver->statistics().late, 1);
    EXPECT_EQ(f.receiver->telemetry().sourceName, "Headset");
    format.deckActive = false;
    // Sent twice to show that the activity callback fires on a change and not on each format.
    f.send(format);
    f.send(format);
    EXPECT_EQ(f.activeChanges, (std::vector<std::pair<bool, uint64_t>>{{true, 7}, {false, 7}}));
}

TEST(HostMicReceiver, UndecodableFramesBecomeSilenceAndFailuresShow) {
    ReceiverFixture f;
    f.send(pcmFormat(1));
    f.send(pcmFrame(1, 1));
    auto telemetry = f.receiver->telemetry();
    EXPECT_FALSE(telemetry.decodingFailed);
    // A sine with peak 0.25 has an RMS of 0.25 / sqrt(2), about 0.177, and 20 * log10(0.177) is
    // about -15 dBFS.
    EXPECT_NEAR(telemetry.rms, 0.25 / std::sqrt(2.0), 0.01);
    EXPECT_NEAR(telemetry.level(f.scheduler->uptime()), 0.75, 0.01);  // -15 dBFS
    // The level depends on the time asked for, so a meter falls to zero when frames stop coming,
    // without a further message.
    EXPECT_EQ(telemetry.level(f.scheduler->uptime() + 0.5), 0);

    MicFrame odd = pcmFrame(1, 2);
    odd.payload.push_back(0);  // half a sample: not PCM
    f.send(odd);
    telemetry = f.receiver->telemetry();
    EXPECT_TRUE(telemetry.decodingFailed);
    EXPECT_EQ(telemetry.rms, 0);
    EXPECT_EQ(f.receiver->statistics().undecodable, 1);
    // The bad frame is still pushed, as silence, which keeps its place in the playout timeline.
    EXPECT_EQ(f.jitter().framesPushed, 2);
    EXPECT_EQ(f.buffer->withState([](MicJitterBuffer& b) { return b.bufferedSamples(); }), 960);
}

TEST(HostMicReceiver, IgnoresOtherSessionsAndBadRecordsAndPassesControlsOn) {
    ReceiverFixture f;
    f.send(pcmFormat(1), 8);
    f.send(pcmFrame(1, 1), 8);
    f.receiver->route(FrameHeader{MicFrame::channel, MessageType::micFrame, 0}, Bytes{1, 2}, ReceiverFixture::session);
    f.scheduler->runUntilIdle();
    // The two-byte record belongs to the right session but is too short to parse. It leaves no
    // trace in the counters, not even as undecodable.
    EXPECT_EQ(f.receiver->statistics(), HostMicReceiver::Statistics{});
    MicControl control;
    // This differs from the session the control is routed under and it still gets through, so the
    // routing session is what decides.
    control.sessionID = 3;
    f.send(control);
    f.send(pcmFormat(4));
    f.send(control);
    ASSERT_EQ(f.controls.size(), 2U);
    // A control is passed on before any format is known, with no generation. After a format it
    // carries that format's generation.
    EXPECT_EQ(f.controls[0].second, std::nullopt);
    EXPECT_EQ(f.controls[1].second, 4U);
}

TEST(HostMicReceiver, EndingASessionLogsItsSummaryOnlyWhenSomethingHappened) {
    ReceiverFixture f;
    f.receiver->endSession();
    f.scheduler->runUntilIdle();
    EXPECT_TRUE(f.log->lines().empty());

    f.receiver->beginSession(9);
    f.scheduler->runUntilIdle();
    routeTo(*f.receiver, pcmFormat(1), 9);
    routeTo(*f.receiver, pcmFrame(1, 1), 9);
    // Draining first matters: without it both messages would still be queued when the session
    // ends, and the summary would have nothing to report.
    f.scheduler->runUntilIdle();  // what still waits at the end is dropped
    f.receiver->endSession();
    f.scheduler->runUntilIdle();
    EXPECT_TRUE(f.log->contains("session ended frames=1 late=0 undecodable=0 stashed=0 orphaned=0 formats=1 "
                                "underruns=0 concealed=0 trimmed=0 overflow=0 heldOverflow=0 declinedHolds=0 "
                                "compacted=0 compressed=0"));
    // The shared buffer object stays the same, but its counters and frame clock start over, so
    // nothing of the old session leaks into the next.
    EXPECT_EQ(f.jitter().framesPushed, 0);  // a fresh buffer
    EXPECT_EQ(f.buffer->frameClock(), std::nullopt);
}

}  // namespace
}  // namespace tavelo::test
