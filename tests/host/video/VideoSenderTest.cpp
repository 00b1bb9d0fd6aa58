#include "host/video/VideoSender.h"

#include <gtest/gtest.h>

#include <random>

#include "core/deck/VideoReassembler.h"
#include "base/runtime/VirtualScheduler.h"

namespace tavelo {
namespace {

// Records what the sender hands to the link, decoded, with the virtual time.
class RecordingLink : public VideoLink {
public:
    explicit RecordingLink(std::shared_ptr<VirtualScheduler> scheduler) : scheduler_(std::move(scheduler)) {}

    struct Send {
        double time = 0;
        std::vector<VideoDatagram> datagrams;
    };

    bool datagrams = true;
    int64_t backlog = 0;
    std::vector<VideoFormat> formats;
    std::vector<Send> sends;
    // Formats and frames in the order they were sent: 'F' or the frame id's slices.
    std::vector<std::string> order;

    bool supportsDatagrams() const override { return datagrams; }
    int64_t reliableBacklogBytes() const override { return backlog; }
    void sendFormat(const VideoFormat& format) override {
        formats.push_back(format);
        order.push_back("F" + std::to_string(format.generation));
    }
    void sendSlices(const EncodedVideoFrame& frame, size_t first, size_t count) override {
        Send send{scheduler_->uptime(), {}};
        for (size_t i = first; i < first + count; ++i) {
            ByteReader reader(frame.datagram(i));
            send.datagrams.push_back(VideoDatagram::decode(reader));
        }
        sends.push_back(std::move(send));
        order.push_back("S" + std::to_string(sends.back().datagrams.front().frameId));
    }

    std::vector<VideoDatagram> all() const {
        std::vector<VideoDatagram> out;
        for (const auto& s : sends) out.insert(out.end(), s.datagrams.begin(), s.datagrams.end());
        return out;
    }
    // Distinct frame ids in sending order.
    std::vector<uint32_t> frameIds() const {
        std::vector<uint32_t> out;
        for (const auto& d : all()) {
            if (out.empty() || out.back() != d.frameId) out.push_back(d.frameId);
        }
        return out;
    }

private:
    std::shared_ptr<VirtualScheduler> scheduler_;
};

class FakeEncoder : public VideoSenderEncoder {
public:
    FormatHandler onFormat;
    AccessUnitHandler onAccessUnit;
    std::vector<std::string> calls;
    std::vector<int64_t> acknowledged;
    int keyframeRequests = 0;
    int recoveryRequests = 0;

    void bindOutput(FormatHandler format, AccessUnitHandler unit) override {
        onFormat = std::move(format);
        onAccessUnit = std::move(unit);
        calls.push_back("bind");
    }
    void forgetLTRAcknowledgements() override { calls.push_back("forget"); }
    void acknowledgeLTR(int64_t token) override { acknowledged.push_back(token); }
    void requestKeyframe() override { ++keyframeRequests; }
    void requestRecovery() override { ++recoveryRequests; }
};

const Bytes vps{1, 2}, sps{3, 4}, pps{5, 6};

class VideoSenderTest : public ::testing::Test {
protected:
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>(scheduler);
    std::shared_ptr<FakeEncoder> encoder = std::make_shared<FakeEncoder>();
    std::shared_ptr<VideoSender> sender;

    void make(uint32_t generation = 1'000'000) { sender = VideoSender::create(link, encoder, generation, *scheduler); }

    platform::MediaTime now() const { return platform::MediaTime::fromNanos(scheduler->clock()->uptimeNanos()); }

    // A frame of `slices` full 1,200-byte slices, through the encoder's handlers.
    void emit(bool isKey, size_t slices = 3, std::optional<int64_t> token = {}, bool recoveryPoint = false,
              std::optional<platform::MediaTime> pts = {}) {
        if (isKey) encoder->onFormat(vps, sps, pps);
        encoder->onAccessUnit(Bytes(slices * 1200, static_cast<uint8_t>(slices)), pts.value_or(now()),
                              EncodedFrameInfo{isKey, token, recoveryPoint});
    }
};

TEST_F(VideoSenderTest, BindsAfterForgettingAcknowledgementsAndHoldsItselfWeakly) {
    make();
    EXPECT_EQ(encoder->calls, (std::vector<std::string>{"forget", "bind"}));
    sender.reset();
    emit(true);  // a gone sender ignores late output
    scheduler->runUntilIdle();
    EXPECT_TRUE(link->formats.empty());
    EXPECT_TRUE(link->sends.empty());
}

TEST_F(VideoSenderTest, GenerationChangesOnlyWithTheParameterSets) {
    make(1'000'000);
    emit(true);
    scheduler->runUntilIdle();
    ASSERT_EQ(link->formats.size(), 1u);
    EXPECT_EQ(link->formats[0], (VideoFormat{VideoCodec::hevc, 1'000'001, vps, sps, pps, 0}));
    EXPECT_EQ(link->frameIds(), std::vector<uint32_t>{1'000'001});
    emit(false);
    scheduler->runUntilIdle();
    emit(true);  // same sets: same generation, announced again
    scheduler->runUntilIdle();
    encoder->onFormat(vps, Bytes{9}, pps);
    encoder->onAccessUnit(Bytes(10, 1), now(), EncodedFrameInfo{true, {}, false});
    scheduler->runUntilIdle();
    ASSERT_EQ(link->formats.size(), 3u);
    EXPECT_EQ(link->formats[1].generation, 1'000'001u);
    EXPECT_EQ(link->formats[2].generation, 1'000'002u);
    EXPECT_EQ(link->order, (std::vector<std::string>{"F1000001", "S1000001", "S1000002", "F1000001", "S1000003",
                                                     "F1000002", "S1000004"}));
}

TEST_F(VideoSenderTest, FlagsTypesAndTimestamps) {
    make(0);
    struct Case {
        bool key;
        std::optional<int> token;
        bool recoveryPoint;
        VideoFrameType type;
        uint8_t flags;
    };
    const Case cases[] = {
        {true, {}, false, VideoFrameType::key, 0},
        {false, 7, false, VideoFrameType::delta, VideoSliceFlags::ltrCandidate},
        {false, {}, true, VideoFrameType::delta, VideoSliceFlags::recoveryPoint},
        {false, 8, true, VideoFrameType::delta, VideoSliceFlags::ltrCandidate | VideoSliceFlags::recoveryPoint},
    };
    sender->setParityGroupSize(2);
    uint32_t id = 0;
    for (const auto& c : cases) {
        link->sends.clear();
        emit(c.key, 3, c.token, c.recoveryPoint, platform::MediaTime::fromNanos(1'500'000'000 + id));
        scheduler->runUntilIdle();
        ++id;
        const auto all = link->all();
        ASSERT_EQ(all.size(), 5u);
        for (const auto& d : all) {
            EXPECT_EQ(d.frameId, id);
            EXPECT_EQ(d.frameType, c.type);
            EXPECT_EQ(d.captureTimestampNanos, 1'500'000'000u + id - 1);
            const bool parity = &d >= &all[3];
            EXPECT_EQ(d.flags, parity ? c.flags | VideoSliceFlags::parity : c.flags);
        }
    }
    // Negative and invalid times count as 0.
    for (platform::MediaTime pts : {platform::MediaTime::fromNanos(-5), platform::MediaTime::invalid()}) {
        link->sends.clear();
        encoder->onAccessUnit(Bytes(10, 1), pts, EncodedFrameInfo{false, {}, false});
        scheduler->runUntilIdle();
        ASSERT_EQ(link->all().size(), 2u);  // one slice and its parity
        for (const auto& d : link->all()) EXPECT_EQ(d.captureTimestampNanos, 0u);
    }
}

TEST_F(VideoSenderTest, ParityFollowsTheDataSlicesOnTheDatagramLaneOnly) {
    struct Case {
        bool datagrams;
        int group;
        size_t parity;
    };
    const Case cases[] = {{true, 8, 3}, {true, 0, 0}, {true, -2, 0}, {true, 1, 20}, {false, 8, 0}};
    for (const auto& c : cases) {
        link = std::make_shared<RecordingLink>(scheduler);
        link->datagrams = c.datagrams;
        make();
        sender->setParityGroupSize(c.group);
        emit(true, 20);
        scheduler->advance(1);
        const auto all = link->all();
        ASSERT_EQ(all.size(), 20 + c.parity) << c.group;
        for (size_t i = 0; i < all.size(); ++i) {
            EXPECT_EQ((all[i].flags & VideoSliceFlags::parity) != 0, i >= 20);
            EXPECT_EQ(all[i].sliceIndex, i < 20 ? i : i - 20);
        }
    }
}

TEST_F(VideoSenderTest, ChunkSizeFromBitrate) {
    const std::pair<uint32_t, int> cases[] = {{0, 2},       {1'200, 2},  {3'072, 2},  {3'073, 3}, {6'000, 4},
                                              {23'040, 15}, {23'041, 16}, {60'000, 16}, {0xFFFF'FFFF, 16}};
    for (const auto& [kbps, chunk] : cases) EXPECT_EQ(VideoSender::sliceChunkCountForBitrate(kbps), chunk) << kbps;
}

TEST_F(VideoSenderTest, PacerSpreadsAFrameOverChunks) {
    struct Case {
        std::optional<uint32_t> kbps;
        size_t slices;
        std::vector<size_t> chunks;
    };
    const Case cases[] = {
        {6'000, 40, std::vector<size_t>(10, 4)},
        {std::nullopt, 40, {16, 16, 8}},
        {1'200, 5, {2, 2, 1}},
        {60'000, 16, {16}},
    };
    for (const auto& c : cases) {
        link = std::make_shared<RecordingLink>(scheduler);
        make();
        if (c.kbps) sender->setTargetBitrate(*c.kbps);
        scheduler->runUntilIdle();
        const double start = scheduler->uptime();
        emit(true, c.slices);
        EXPECT_TRUE(sender->pacerBusy());  // on its way to the pacer
        scheduler->runUntilIdle();
        EXPECT_TRUE(c.chunks.size() == 1 || sender->pacerBusy());
        scheduler->advance(1);
        EXPECT_FALSE(sender->pacerBusy());
        ASSERT_EQ(link->sends.size(), c.chunks.size());
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            EXPECT_EQ(link->sends[i].datagrams.size(), c.chunks[i]);
            EXPECT_NEAR(link->sends[i].time - start, 0.0025 * static_cast<double>(i), 1e-9);
        }
    }
    // The 40-slice key frame at a chunk of 4 took 22.5 ms from first to last send.
}

TEST_F(VideoSenderTest, BusyPacerDropsDeltasAndThrottlesRecovery) {
    make();
    sender->setTargetBitrate(6'000);
    emit(true, 40);
    scheduler->runUntilIdle();
    EXPECT_TRUE(sender->pacerBusy());
    scheduler->advance(0.001);
    emit(false);  // meets the busy pacer: dropped, recovery asked
    emit(false);
    scheduler->runUntilIdle();
    EXPECT_EQ(encoder->recoveryRequests, 1);
    scheduler->advance(0.05);  // the key frame is out
    EXPECT_FALSE(sender->pacerBusy());
    emit(false);  // still waiting for a resync frame
    scheduler->runUntilIdle();
    EXPECT_EQ(encoder->recoveryRequests, 1);  // within 0.25 s of the last request
    scheduler->advance(0.25);
    emit(false);
    scheduler->runUntilIdle();
    EXPECT_EQ(encoder->recoveryRequests, 2);
    emit(false, 3, {}, true);  // a recovery point resyncs
    scheduler->advance(0.01);
    emit(false);
    scheduler->advance(0.01);
    const auto ids = link->frameIds();
    ASSERT_EQ(ids.size(), 3u);
    // Dropped deltas took frame ids too: the deck sees the gap.
    EXPECT_EQ(ids[0], 1'000'001u);
    EXPECT_EQ(ids[1], 1'000'006u);
    EXPECT_EQ(ids[2], 1'000'007u);
}

TEST_F(VideoSenderTest, AKeyFrameReplacesThePendingOne) {
    make();
    sender->setTargetBitrate(6'000);
    emit(true, 40);  // 1'000'001 being sent
    scheduler->runUntilIdle();
    emit(true, 8);  // 1'000'002 pending
    emit(false);    // dropped
    emit(true, 8);  // 1'000'004 replaces 1'000'002
    scheduler->advance(1);
    EXPECT_EQ(link->frameIds(), (std::vector<uint32_t>{1'000'001, 1'000'004}));
    // The replacement starts together with the last chunk of the first frame.
    const auto& sends = link->sends;
    ASSERT_EQ(sends.size(), 12u);
    EXPECT_NEAR(sends[9].time, 0.0225, 1e-9);
    EXPECT_EQ(sends[10].time, sends[9].time);
    EXPECT_NEAR(sends[11].time - sends[10].time, 0.0025, 1e-9);
}

TEST_F(VideoSenderTest, ReliableGateAtItsThresholds) {
    link->datagrams = false;
    make();
    struct Step {
        int64_t backlog;
        bool key;
        double advance;
        bool admitted;
        int recoveryRequests;  // total so far
    };
    const Step steps[] = {
        {262'144, false, 0, true, 0},   // at the threshold: admitted
        {262'145, true, 0, false, 0},   // just above: refused, awaiting a key frame
        {100'000, true, 0, false, 0},   // still above 49,152: even a key frame is refused
        {49'153, false, 0.6, false, 0}, // above the low mark: no recovery request
        {49'152, false, 0, false, 1},   // at the low mark, a delta: refused, recovery asked
        {0, false, 0.4, false, 1},       // throttled: 0.4 s since the request
        {0, false, 0.2, false, 2},       // 0.6 s: asked again
        {49'152, true, 0, true, 2},      // a key frame at the low mark clears the state
        {200'000, false, 0, true, 2},    // below the high mark again: deltas pass
    };
    size_t expectedFrames = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        const auto& s = steps[i];
        scheduler->advance(s.advance);
        link->backlog = s.backlog;
        const size_t before = link->sends.size();
        emit(s.key, 1);
        scheduler->runUntilIdle();
        EXPECT_EQ(link->sends.size() > before, s.admitted) << "step " << i;
        EXPECT_EQ(encoder->recoveryRequests, s.recoveryRequests) << "step " << i;
        if (s.admitted) ++expectedFrames;
    }
    EXPECT_EQ(link->frameIds().size(), expectedFrames);
    // Refused frames took no frame id.
    EXPECT_EQ(link->frameIds().back(), 1'000'000u + expectedFrames);
}

TEST_F(VideoSenderTest, ReliableLaneSendsEverySliceAtOnce) {
    link->datagrams = false;
    make();
    sender->setParityGroupSize(4);
    emit(true, 40);
    EXPECT_EQ(link->sends.size(), 40u);  // no pacing, no parity, on the caller's thread
    EXPECT_FALSE(sender->pacerBusy());
}

TEST_F(VideoSenderTest, PauseAndResume) {
    make();
    emit(true);
    scheduler->runUntilIdle();
    EXPECT_EQ(sender->nextFrameID(), 1'000'002u);

    sender->setTransmissionPaused(false);  // no change: nothing happens
    EXPECT_EQ(encoder->keyframeRequests, 0);

    sender->setTransmissionPaused(true);
    emit(true);
    emit(false);
    scheduler->runUntilIdle();
    EXPECT_EQ(link->formats.size(), 1u);  // no format while paused
    EXPECT_EQ(sender->nextFrameID(), 1'000'002u);
    EXPECT_EQ(encoder->keyframeRequests, 0);

    scheduler->advance(1);
    const platform::MediaTime before = now();
    scheduler->advance(0.001);
    sender->setTransmissionPaused(false);
    EXPECT_EQ(encoder->keyframeRequests, 1);
    emit(false);  // a delta before the resume key frame
    emit(true, 3, {}, false, before);  // a key frame captured before the resume moment
    scheduler->runUntilIdle();
    EXPECT_EQ(encoder->keyframeRequests, 2);
    EXPECT_EQ(sender->nextFrameID(), 1'000'002u);
    emit(true);  // stamped at the resume moment: admitted
    scheduler->advance(0.1);
    emit(false);
    scheduler->advance(0.1);
    EXPECT_EQ(link->frameIds(), (std::vector<uint32_t>{1'000'001, 1'000'002, 1'000'003}));
}

TEST_F(VideoSenderTest, PauseAbandonsTheFrameBeingPaced) {
    make();
    sender->setTargetBitrate(6'000);
    emit(true, 40);
    scheduler->advance(0.004);  // two chunks out
    sender->setTransmissionPaused(true);
    EXPECT_FALSE(sender->pacerBusy());
    scheduler->advance(1);
    EXPECT_EQ(link->sends.size(), 2u);
    sender->setTransmissionPaused(false);
    emit(true, 2);
    scheduler->advance(1);
    EXPECT_EQ(link->sends.size(), 3u);
}

TEST_F(VideoSenderTest, StopIsFinal) {
    make();
    sender->setTargetBitrate(6'000);
    emit(true, 40);
    scheduler->advance(0.001);
    sender->stop();
    emit(true);
    sender->setTransmissionPaused(true);
    sender->setTransmissionPaused(false);
    emit(true);
    scheduler->advance(1);
    EXPECT_EQ(link->sends.size(), 1u);
    EXPECT_EQ(link->formats.size(), 1u);
    EXPECT_FALSE(sender->pacerBusy());
    EXPECT_EQ(encoder->keyframeRequests, 0);
}

// Video switched off mid-frame: the sender does not finish the access unit it
// began. The frame being paced ends after the chunks already out, in slice
// order, and the frame waiting behind it is never begun; the deck gives up the
// cut frame as it does any incomplete one.
TEST_F(VideoSenderTest, StopCutsTheFrameBeingPacedAndNeverBeginsThePendingOne) {
    struct Case {
        double pacedFor;  // virtual seconds of pacing before the stop; < 0: the frames reach the pacer after it
        size_t chunks;    // chunks of four slices out before the stop
    };
    const Case cases[] = {{-1, 0}, {0, 1}, {0.001, 1}, {0.006, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pacedFor);
        scheduler = VirtualScheduler::create();
        link = std::make_shared<RecordingLink>(scheduler);
        make();
        sender->setTargetBitrate(6'000);
        emit(true, 40);  // 1'000'001: ten chunks of four
        if (c.pacedFor >= 0) scheduler->runUntilIdle();
        emit(true, 8);  // 1'000'002: pending behind it
        if (c.pacedFor >= 0) {
            scheduler->runUntilIdle();
            scheduler->advance(c.pacedFor);
        }
        sender->stop();
        scheduler->advance(1);
        EXPECT_FALSE(sender->pacerBusy());
        ASSERT_EQ(link->sends.size(), c.chunks);
        const auto slices = link->all();
        ASSERT_EQ(slices.size(), 4 * c.chunks);
        for (size_t i = 0; i < slices.size(); ++i) {
            EXPECT_EQ(slices[i].frameId, 1'000'001u);
            EXPECT_EQ(slices[i].sliceIndex, i);
            EXPECT_EQ(slices[i].sliceCount, 40u);
        }
    }
}

TEST_F(VideoSenderTest, AcknowledgementsMapToTokens) {
    make(0);
    for (int i = 0; i < 65; ++i) emit(i == 0, 1, 100 + i);
    emit(false, 1);  // frame 66 carries no token
    scheduler->runUntilIdle();
    sender->acknowledgeFrame(1);   // pushed out by the 65th token
    sender->acknowledgeFrame(66);  // never flagged
    sender->acknowledgeFrame(999);
    EXPECT_TRUE(encoder->acknowledged.empty());
    sender->acknowledgeFrame(2);
    sender->acknowledgeFrame(65);
    sender->acknowledgeFrame(2);  // the entry stays
    EXPECT_EQ(encoder->acknowledged, (std::vector<int64_t>{101, 164, 101}));
}

TEST_F(VideoSenderTest, RequestKeyframeReachesTheEncoder) {
    make();
    sender->requestKeyframe();
    EXPECT_EQ(encoder->keyframeRequests, 1);
}

// A sender seeded just below 2^32 streams through the reassembler across the
// wrap of its frame ids; its generation wraps too.
TEST_F(VideoSenderTest, SeedNearTheWrapStreamsWithoutAFreeze) {
    make(0xFFFF'FFFBu);
    sender->setParityGroupSize(4);
    VideoReassembler reassembler(8, 16, 0.1);
    std::vector<uint32_t> released;
    std::mt19937 rng(3);
    std::vector<Bytes> units;
    for (int i = 0; i < 12; ++i) {
        Bytes unit(2'000 + rng() % 20'000);
        for (auto& b : unit) b = static_cast<uint8_t>(rng());
        units.push_back(unit);
        if (i % 6 == 0) encoder->onFormat(vps, sps, pps);
        encoder->onAccessUnit(unit, now(), EncodedFrameInfo{i % 6 == 0, {}, false});
        scheduler->advance(1.0 / 60);
        for (const auto& send : link->sends) {
            for (const auto& d : send.datagrams) {
                if (d.sliceIndex == 1 && !(d.flags & VideoSliceFlags::parity)) continue;  // one loss per frame
                for (auto& f : reassembler.add(d, scheduler->uptime())) {
                    EXPECT_EQ(f.data, units[released.size()]);
                    released.push_back(f.frameId);
                }
            }
        }
        link->sends.clear();
    }
    ASSERT_EQ(link->formats.size(), 2u);
    EXPECT_EQ(link->formats[0].generation, 0xFFFF'FFFCu);
    const std::vector<uint32_t> expected = {0xFFFF'FFFC, 0xFFFF'FFFD, 0xFFFF'FFFE, 0xFFFF'FFFF, 0, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(released, expected);
    EXPECT_FALSE(reassembler.needsKeyframe());
    EXPECT_EQ(sender->nextFrameID(), 8u);

    // Generation wrap: a sender seeded at 2^32 - 1 announces generation 0.
    link = std::make_shared<RecordingLink>(scheduler);
    make(0xFFFF'FFFFu);
    emit(true);
    ASSERT_EQ(link->formats.size(), 1u);
    EXPECT_EQ(link->formats[0].generation, 0u);
}

}  // namespace
}  // namespace tavelo
