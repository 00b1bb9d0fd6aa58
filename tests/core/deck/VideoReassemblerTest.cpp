#include "core/deck/VideoReassembler.h"

#include <gtest/gtest.h>

#include <random>

#include "core/video/VideoSlicer.h"

namespace tavelo {
namespace {

using Frame = VideoReassembler::Frame;

struct TestFrame {
    uint32_t id = 0;
    VideoFrameType type = VideoFrameType::delta;
    uint8_t flags = 0;
    Bytes unit;
    std::vector<VideoDatagram> data;
    std::vector<VideoDatagram> parity;
};

TestFrame makeFrame(uint32_t id, VideoFrameType type, size_t bytes, int group = 0, uint8_t flags = 0,
                    int maxPayload = 10) {
    TestFrame f;
    f.id = id;
    f.type = type;
    f.flags = flags;
    std::mt19937 rng(id * 7919u + static_cast<uint32_t>(bytes));
    f.unit.resize(bytes);
    for (auto& b : f.unit) b = static_cast<uint8_t>(rng());
    const VideoSlicer slicer(maxPayload);
    f.data = slicer.slice(f.unit, id, type, uint64_t{id} * 1000, flags);
    if (group > 0) f.parity = slicer.parity(f.data, group);
    return f;
}

TestFrame key(uint32_t id, size_t bytes = 30) { return makeFrame(id, VideoFrameType::key, bytes); }
TestFrame delta(uint32_t id, size_t bytes = 30) { return makeFrame(id, VideoFrameType::delta, bytes); }

std::vector<uint32_t> ids(const std::vector<Frame>& frames) {
    std::vector<uint32_t> out;
    for (const auto& f : frames) out.push_back(f.frameId);
    return out;
}

// Feeds every data slice of each frame in order; returns the ids released.
std::vector<uint32_t> feed(VideoReassembler& r, std::initializer_list<const TestFrame*> frames, double now = 0) {
    std::vector<uint32_t> out;
    for (const TestFrame* f : frames) {
        for (const auto& d : f->data) {
            for (const auto& released : r.add(d, now)) out.push_back(released.frameId);
        }
    }
    return out;
}

using Ids = std::vector<uint32_t>;

TEST(VideoReassembler, InterleavedFramesAreReleasedInIdOrder) {
    VideoReassembler r(8, 8, 0.1);
    const auto f5 = delta(5);
    const auto f6 = delta(6);
    EXPECT_TRUE(r.add(f5.data[0], 0).empty());
    for (const auto& d : f6.data) EXPECT_TRUE(r.add(d, 0).empty());
    EXPECT_TRUE(r.hasHeldFrames());
    EXPECT_TRUE(r.add(f5.data[1], 0).empty());
    const auto released = r.add(f5.data[2], 0);
    ASSERT_EQ(ids(released), (Ids{5, 6}));
    EXPECT_EQ(released[0].data, f5.unit);
    EXPECT_EQ(released[1].data, f6.unit);
    EXPECT_EQ(released[0].captureTimestampNanos, 5000u);
    EXPECT_FALSE(r.hasHeldFrames());
    EXPECT_FALSE(r.needsKeyframe());
}

TEST(VideoReassembler, ParityRebuildsOneLostSliceInAnyPlace) {
    // 95 bytes in slices of 10: nine full slices and a short last one of 5; groups of 4 -> 3 groups.
    for (size_t lost = 0; lost < 10; ++lost) {
        VideoReassembler r(8, 8, 0.1);
        const auto f = makeFrame(1, VideoFrameType::key, 95, 4);
        std::vector<Frame> released;
        for (const auto& d : f.data) {
            if (d.sliceIndex == lost) continue;
            for (auto& x : r.add(d, 0)) released.push_back(std::move(x));
        }
        EXPECT_TRUE(released.empty());
        for (const auto& p : f.parity) {
            for (auto& x : r.add(p, 0)) released.push_back(std::move(x));
        }
        ASSERT_EQ(released.size(), 1u) << lost;
        EXPECT_EQ(released[0].data, f.unit) << lost;
    }
}

TEST(VideoReassembler, ParityBeforeDataCreatesTheFrameAndRebuildsTheShortLastSlice) {
    VideoReassembler r(8, 8, 0.1);
    const auto f = makeFrame(3, VideoFrameType::delta, 23, 8,
                             VideoSliceFlags::ltrCandidate | VideoSliceFlags::recoveryPoint);
    ASSERT_EQ(f.parity.size(), 1u);
    EXPECT_TRUE(r.add(f.parity[0], 0).empty());
    EXPECT_TRUE(r.add(f.data[0], 0).empty());
    const auto released = r.add(f.data[1], 0);  // the 3-byte last slice comes from parity
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].data, f.unit);
    EXPECT_EQ(released[0].frameType, VideoFrameType::delta);
    EXPECT_EQ(released[0].captureTimestampNanos, 3000u);
    EXPECT_EQ(released[0].flags, VideoSliceFlags::ltrCandidate | VideoSliceFlags::recoveryPoint);
    EXPECT_TRUE(released[0].isLTRCandidate());
}

TEST(VideoReassembler, TwoLossesInOneGroupGiveTheFrameUpAtEachLimit) {
    // Frame 2 loses slices 0 and 2 of group 0 (two groups), frame 1 is a clean key frame.
    struct Case {
        const char* name;
        uint32_t reorderWindow;
        int maxFrames;
        uint32_t newerFrames;  // complete deltas 3, 4, ... after frame 2
        double expireAt;       // then the timer runs at this time (negative: not at all)
        bool givenUp;
    };
    const Case cases[] = {
        {"inside every limit", 8, 8, 3, 0.05, false},
        {"reorder window reached", 4, 64, 4, 0.05, true},
        {"reorder window not yet", 4, 64, 3, 0.05, false},
        {"too many frames", 64, 3, 3, 0.05, true},
        {"complete frame held too long", 64, 64, 2, 0.1, true},
    };
    for (const auto& c : cases) {
        VideoReassembler r(c.reorderWindow, c.maxFrames, 0.1);
        const auto k1 = makeFrame(1, VideoFrameType::key, 40, 2);
        const auto f2 = makeFrame(2, VideoFrameType::delta, 40, 2);
        EXPECT_EQ(feed(r, {&k1}), Ids{1}) << c.name;
        for (const auto& d : f2.data) {
            if (d.sliceIndex != 0 && d.sliceIndex != 2) r.add(d, 0);
        }
        for (const auto& p : f2.parity) r.add(p, 0);
        std::vector<uint32_t> released;
        std::vector<TestFrame> newer;
        for (uint32_t i = 0; i < c.newerFrames; ++i) newer.push_back(delta(3 + i));
        for (const auto& f : newer) {
            for (auto id : feed(r, {&f})) released.push_back(id);
        }
        for (const auto& f : r.expire(c.expireAt)) released.push_back(f.frameId);
        EXPECT_EQ(r.needsKeyframe(), c.givenUp) << c.name;
        // Given up: the deltas after it are dropped until a key frame; else all wait.
        EXPECT_TRUE(released.empty()) << c.name;
        const auto k = key(100);
        EXPECT_EQ(feed(r, {&k}), Ids{100}) << c.name;
        EXPECT_FALSE(r.needsKeyframe());
    }
}

TEST(VideoReassembler, WhileDamagedOnlyKeyFramesAndRecoveryPointsPass) {
    VideoReassembler r(2, 8, 0.1);
    const auto k1 = key(1);
    const auto lost = delta(2);
    const auto d3 = delta(3);
    const auto d4 = delta(4);
    EXPECT_EQ(feed(r, {&k1}), Ids{1});
    r.add(lost.data[0], 0);  // frame 2 never completes
    EXPECT_EQ(feed(r, {&d3, &d4}), Ids{});
    EXPECT_TRUE(r.needsKeyframe());
    const auto d5 = delta(5);
    EXPECT_EQ(feed(r, {&d5}), Ids{});
    const auto rp = makeFrame(6, VideoFrameType::delta, 30, 0, VideoSliceFlags::recoveryPoint);
    const auto d7 = delta(7);
    EXPECT_EQ(feed(r, {&rp, &d7}), (Ids{6, 7}));
    EXPECT_FALSE(r.needsKeyframe());
}

TEST(VideoReassembler, CompleteKeyFrameFarAheadIsReleasedAtOnce) {
    VideoReassembler r(64, 64, 10);
    const auto d2 = delta(2);
    const auto d3 = delta(3);
    r.add(d2.data[0], 0);
    r.add(d3.data[0], 0);
    const auto k9 = key(9);
    EXPECT_EQ(feed(r, {&k9}), Ids{9});
    EXPECT_EQ(r.heldFrameCount(), 0u);
    // The frames below are gone for good: their slices change nothing.
    EXPECT_EQ(feed(r, {&d3}), Ids{});
    EXPECT_EQ(r.heldFrameCount(), 0u);
}

TEST(VideoReassembler, DatagramsAtOrBelowTheFloorAreIgnored) {
    VideoReassembler r(8, 8, 0.1);
    const auto k5 = key(5);
    EXPECT_EQ(feed(r, {&k5}), Ids{5});
    const auto old = delta(4);
    const auto again = key(5);
    EXPECT_EQ(feed(r, {&old, &again}), Ids{});
    EXPECT_EQ(r.heldFrameCount(), 0u);
    EXPECT_FALSE(r.needsKeyframe());
}

TEST(VideoReassembler, DuplicatesAndMalformedDatagramsChangeNothing) {
    VideoReassembler r(8, 8, 0.1);
    const auto f = makeFrame(1, VideoFrameType::key, 40, 2);  // 4 slices, 2 groups
    r.add(f.data[0], 0);
    r.add(f.data[0], 0);
    VideoDatagram wrongCount = f.data[1];
    wrongCount.sliceCount = 5;
    r.add(wrongCount, 0);
    VideoDatagram noSlices = f.data[1];
    noSlices.sliceCount = 0;
    noSlices.frameId = 2;
    r.add(noSlices, 0);
    VideoDatagram outside = f.data[1];
    outside.sliceIndex = 9;
    r.add(outside, 0);
    // Parity entries that cannot apply: too short, group count 0, index beyond
    // the groups, and a claimed slice longer than its XOR bytes.
    VideoDatagram shortParity = f.parity[0];
    shortParity.payload.resize(7);
    r.add(shortParity, 0);
    VideoDatagram zeroGroups = f.parity[1];
    zeroGroups.payload[0] = zeroGroups.payload[1] = 0;
    r.add(zeroGroups, 0);
    EXPECT_EQ(r.heldFrameCount(), 1u);
    EXPECT_FALSE(r.hasHeldFrames());
    // The real parity of group 1 was shadowed by the zero-group copy under the same index;
    // group 0's parity is still accepted, but two members of group 1 are missing.
    r.add(f.parity[0], 0);
    EXPECT_FALSE(r.hasHeldFrames());
    const auto released = r.add(f.data[3], 0);  // group 1 now misses only slice 1 and has no usable parity
    EXPECT_TRUE(released.empty());
    const auto done = r.add(f.data[1], 0);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].data, f.unit);

    VideoReassembler r2(8, 8, 0.1);
    const auto g = makeFrame(1, VideoFrameType::key, 40, 2);
    VideoDatagram tooLong = g.parity[0];
    tooLong.payload.resize(8 + 3);  // claims 10-byte slices but carries 3 XOR bytes
    r2.add(g.data[0], 0);
    r2.add(g.data[1], 0);
    r2.add(g.data[3], 0);
    r2.add(tooLong, 0);
    EXPECT_FALSE(r2.hasHeldFrames());
}

TEST(VideoReassembler, CompleteDeltaAfterAGapWaitsForTheHoldLimit) {
    VideoReassembler r(64, 64, 0.1);
    const auto k1 = key(1);
    const auto d3 = delta(3);
    EXPECT_EQ(feed(r, {&k1}), Ids{1});
    EXPECT_EQ(feed(r, {&d3}, 1.0), Ids{});
    EXPECT_TRUE(r.hasHeldFrames());
    EXPECT_TRUE(r.expire(1.099).empty());
    EXPECT_FALSE(r.needsKeyframe());
    EXPECT_TRUE(r.expire(1.1).empty());  // gap confirmed: the delta is dropped
    EXPECT_TRUE(r.needsKeyframe());
    EXPECT_EQ(r.heldFrameCount(), 0u);
}

TEST(VideoReassembler, FrameIdsWrapWithoutFreezing) {
    VideoReassembler r(8, 8, 0.1);
    const auto a = key(0xFFFF'FFFE);
    const auto b = delta(0xFFFF'FFFF);
    const auto c = delta(0);
    const auto d = delta(1);
    EXPECT_EQ(feed(r, {&a}), Ids{0xFFFF'FFFE});
    // Frame 0 completes before 0xFFFFFFFF and waits for it.
    EXPECT_EQ(feed(r, {&c}), Ids{});
    EXPECT_EQ(feed(r, {&b}), (Ids{0xFFFF'FFFF, 0}));
    EXPECT_EQ(feed(r, {&d}), Ids{1});
    EXPECT_FALSE(r.needsKeyframe());
    // The frames just before the wrap are now below the floor.
    EXPECT_EQ(feed(r, {&a, &b}), Ids{});
    EXPECT_EQ(r.heldFrameCount(), 0u);
}

TEST(VideoReassembler, LimitsAreClamped) {
    VideoReassembler r(0, 0, 0.1);
    EXPECT_EQ(r.reorderWindow(), 1u);
    EXPECT_EQ(r.maxFrames(), 1);
}

}  // namespace
}  // namespace tavelo
