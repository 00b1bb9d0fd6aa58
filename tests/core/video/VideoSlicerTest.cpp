/*
 * Checks how an encoded frame is cut into slices and how parity slices are built from them, first
 * with bytes worked out by hand and then against a plain reference computation. Slicing comes
 * first; parity takes the finished slices, spreads them over interleaved groups and XORs each
 * group into one payload behind an 8-byte header. A separate path writes data and parity datagrams
 * straight into a reusable frame buffer, and it must give the same bytes as encoding the two
 * lists. Size limits are tested last.
 */
#include "core/video/VideoSlicer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <stdexcept>

namespace tavelo {
namespace {

// The values wrap after 255, since the counter is a uint8_t.
Bytes counting(size_t n, uint8_t first = 1) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

// The standard fixes the output of mt19937, so a seed gives the same bytes on every platform and a
// failure can be repeated.
Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b) v = static_cast<uint8_t>(rng());
    return b;
}

Bytes encoded(const VideoDatagram& d) { return encodedPayload(d); }

// The parity payload computed the plain way: header, then slices k, k+G, ...
// XORed byte by byte with zero extension.
Bytes expectedParityPayload(const std::vector<VideoDatagram>& slices, size_t groups, size_t k, int sliceBytes) {
    // The total goes into the header because zero extension hides the length of the short last
    // slice. With 10 bytes in slices of 4, the last slice is 10 - 2 x 4 = 2 bytes long.
    size_t frameBytes = 0;
    for (const auto& s : slices) frameBytes += s.payload.size();
    Bytes x;
    for (size_t i = k; i < slices.size(); i += groups) {
        const Bytes& p = slices[i].payload;
        // The payload grows to the longest member only, so a group holding just the short last
        // slice gets a short parity payload.
        if (x.size() < p.size()) x.resize(p.size(), 0);
        for (size_t j = 0; j < p.size(); ++j) x[j] ^= p[j];
    }
    ByteWriter w;
    w.putU16(static_cast<uint16_t>(groups));
    w.putU16(static_cast<uint16_t>(sliceBytes));
    w.putU32(static_cast<uint32_t>(frameBytes));
    w.putData(x);
    return std::move(w).data();
}

TEST(VideoSlicer, WorkedByteExample) {
    const VideoSlicer slicer(4);
    const Bytes unit = counting(10);  // 01 ... 0A
    const auto slices = slicer.slice(unit, 7, VideoFrameType::delta, 99, 0);
    ASSERT_EQ(slices.size(), 3u);
    EXPECT_EQ(slices[0].payload, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(slices[1].payload, (Bytes{5, 6, 7, 8}));
    EXPECT_EQ(slices[2].payload, (Bytes{9, 10}));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(slices[i].sliceIndex, i);
        EXPECT_EQ(slices[i].sliceCount, 3);
        EXPECT_EQ(slices[i].frameId, 7u);
        EXPECT_EQ(slices[i].captureTimestampNanos, 99u);
    }
    // The second argument is the number of slices per group, not the number of groups: 3 slices at
    // 2 per group round up to 2 groups.
    const auto parity = slicer.parity(slices, 2);
    ASSERT_EQ(parity.size(), 2u);
    // Group 0: slices 0 and 2; 01 02 03 04 XOR 09 0A 00 00.
    EXPECT_EQ(parity[0].payload, (Bytes{0x00, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x0A, 0x01 ^ 0x09, 0x02 ^ 0x0A, 3, 4}));
    // Group 1: slice 1 alone, copied.
    EXPECT_EQ(parity[1].payload, (Bytes{0x00, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x0A, 5, 6, 7, 8}));
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(parity[k].sliceIndex, k);
        // The count on a parity slice is that of the data slices, 3, while sliceIndex is the group
        // number.
        EXPECT_EQ(parity[k].sliceCount, 3);
        EXPECT_EQ(parity[k].flags, VideoSliceFlags::parity);
    }
}

TEST(VideoSlicer, SliceCountsAndLengths) {
    struct Case {
        size_t bytes;
        std::vector<size_t> lengths;
    };
    // Only the last slice may be short, and an exact multiple adds no empty one: 2400 gives two
    // slices. An empty unit still gives one empty slice, so a frame never has a slice count of
    // zero.
    const Case cases[] = {
        {0, {0}},
        {1, {1}},
        {1199, {1199}},
        {1200, {1200}},
        {1201, {1200, 1}},
        {2400, {1200, 1200}},
        {2401, {1200, 1200, 1}},
    };
    const VideoSlicer slicer;
    for (const auto& c : cases) {
        const Bytes unit = randomBytes(c.bytes, 1);
        const auto slices = slicer.slice(unit, 1, VideoFrameType::key, 0, 0);
        ASSERT_EQ(slices.size(), c.lengths.size()) << c.bytes;
        Bytes joined;
        for (size_t i = 0; i < slices.size(); ++i) {
            EXPECT_EQ(slices[i].payload.size(), c.lengths[i]) << c.bytes;
            EXPECT_EQ(slices[i].sliceCount, c.lengths.size()) << c.bytes;
            EXPECT_EQ(slices[i].frameType, VideoFrameType::key);
            joined.insert(joined.end(), slices[i].payload.begin(), slices[i].payload.end());
        }
        EXPECT_EQ(joined, unit) << c.bytes;
    }
}

TEST(VideoSlicer, DataSlicesNeverCarryTheParityFlag) {
    const VideoSlicer slicer;
    // The caller passes the parity bit on purpose. The slicer must clear it and keep the rest,
    // since that bit is what marks a slice as parity.
    const auto flags = static_cast<uint8_t>(VideoSliceFlags::parity | VideoSliceFlags::ltrCandidate);
    for (const auto& s : slicer.slice(randomBytes(3000, 2), 1, VideoFrameType::delta, 0, flags)) {
        EXPECT_EQ(s.flags, VideoSliceFlags::ltrCandidate);
    }
}

// 17 slices at 8 per group round up to 3 groups, and slice i belongs to group i mod 3.
// Neighbouring slices thus fall into different groups, so losing up to three in a row costs each
// group at most one member, which the XOR can restore.
TEST(VideoSlicer, SeventeenSlicesInThreeInterleavedGroups) {
    // Slice i is all zero except byte i, so a parity payload shows its members.
    const VideoSlicer slicer(24);
    Bytes unit(17 * 24, 0);
    for (size_t i = 0; i < 17; ++i) unit[i * 24 + i] = 1;
    const auto slices = slicer.slice(unit, 1, VideoFrameType::delta, 0, 0);
    const auto parity = slicer.parity(slices, 8);
    ASSERT_EQ(parity.size(), 3u);
    const std::vector<std::vector<size_t>> members = {
        {0, 3, 6, 9, 12, 15}, {1, 4, 7, 10, 13, 16}, {2, 5, 8, 11, 14}};
    for (size_t k = 0; k < 3; ++k) {
        // The first 8 bytes are the header: group count, slice size and frame length.
        Bytes x(parity[k].payload.begin() + 8, parity[k].payload.end());
        Bytes want(24, 0);
        for (size_t m : members[k]) want[m] = 1;
        EXPECT_EQ(x, want) << "group " << k;
        // The group count is big-endian, so its low byte is at index 1.
        EXPECT_EQ(parity[k].payload[1], 3);  // groupCount
    }
}

TEST(VideoSlicer, GroupSizeZeroBehavesAsOne) {
    const VideoSlicer slicer(100);
    const auto slices = slicer.slice(randomBytes(250, 3), 1, VideoFrameType::delta, 0, 0);
    // Zero and negative sizes are raised to 1, which makes each parity payload a copy of its
    // slice. The last one stays at 50 bytes without padding.
    for (int g : {0, -3, 1}) {
        const auto parity = slicer.parity(slices, g);
        ASSERT_EQ(parity.size(), 3u) << g;
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(Bytes(parity[k].payload.begin() + 8, parity[k].payload.end()), slices[k].payload);
        }
    }
    EXPECT_TRUE(slicer.parity({}, 4).empty());
}

TEST(VideoSlicer, ParityOfAKeyFrameKeepsItsTypeAndFlags) {
    const VideoSlicer slicer;
    // 5000 bytes at the default 1200 make five slices, and the parity slices must repeat that
    // count.
    const auto slices = slicer.slice(randomBytes(5000, 4), 9, VideoFrameType::key, 1234, VideoSliceFlags::ltrCandidate);
    for (const auto& p : slicer.parity(slices, 4)) {
        EXPECT_EQ(p.frameType, VideoFrameType::key);
        EXPECT_EQ(p.flags, VideoSliceFlags::parity | VideoSliceFlags::ltrCandidate);
        EXPECT_EQ(p.frameId, 9u);
        EXPECT_EQ(p.captureTimestampNanos, 1234u);
        EXPECT_EQ(p.sliceCount, 5);
    }
}

TEST(VideoSlicer, ParityMatchesThePlainComputation) {
    const VideoSlicer slicer;
    for (size_t bytes : {size_t{0}, size_t{1}, size_t{1200}, size_t{1201}, size_t{9601}, size_t{20'000}, size_t{125'000}}) {
        const auto slices = slicer.slice(randomBytes(bytes, 5), 1, VideoFrameType::delta, 0, 0);
        for (int g : {1, 2, 4, 8}) {
            const auto parity = slicer.parity(slices, g);
            // Rounds up, so a partly filled group still counts: 9601 bytes make 9 slices, and at 8
            // per group that is 2 groups.
            const size_t groups = (slices.size() + static_cast<size_t>(g) - 1) / static_cast<size_t>(g);
            ASSERT_EQ(parity.size(), groups);
            for (size_t k = 0; k < groups; ++k) {
                EXPECT_EQ(parity[k].payload, expectedParityPayload(slices, groups, k, 1200)) << bytes << "/" << g;
            }
        }
    }
}

TEST(VideoSlicer, EncodedFrameEqualsTheEncodedLists) {
    const uint8_t flagsList[] = {0, VideoSliceFlags::recoveryPoint | VideoSliceFlags::ltrCandidate};
    // Large and small frames follow each other in the same buffer, so anything left over from a
    // longer frame would show up in the count or the bytes.
    EncodedVideoFrame frame;  // reused across cases, as the sender's path may
    for (int maxPayload : {4, 1200}) {
        const VideoSlicer slicer(maxPayload);
        for (size_t bytes : {size_t{0}, size_t{3}, size_t{4}, size_t{10}, size_t{1201}, size_t{4799}, size_t{50'000}}) {
            // At 4 bytes a slice the 50'000-byte unit would make 12'500 slices, compared one by
            // one for each group size and flag set.
            if (maxPayload == 4 && bytes > 5000) continue;
            for (int g : {0, 1, 2, 4, 8}) {
                for (uint8_t flags : flagsList) {
                    const Bytes unit = randomBytes(bytes, static_cast<uint32_t>(bytes));
                    const VideoSlicer::FrameFields fields{0xFFFF'FFFE, VideoFrameType::key, 77, flags};
                    slicer.encodeFrame(unit, fields, g, frame);
                    auto want = slicer.slice(unit, fields.frameId, fields.frameType, 77, flags);
                    // Taken before the parity slices are appended, because dataSliceCount marks
                    // where data ends and parity begins.
                    const size_t dataCount = want.size();
                    // Here a group size of 0 means no parity at all, unlike in parity(), which
                    // treats 0 as 1.
                    if (g >= 1) {
                        auto parity = slicer.parity(want, g);
                        want.insert(want.end(), parity.begin(), parity.end());
                    }
                    ASSERT_EQ(frame.count(), want.size()) << bytes << "/" << g;
                    EXPECT_EQ(frame.dataSliceCount, dataCount);
                    for (size_t i = 0; i < want.size(); ++i) {
                        EXPECT_EQ(Bytes(frame.datagram(i).begin(), frame.datagram(i).end()), encoded(want[i]))
                            << maxPayload << "/" << bytes << "/" << g << " datagram " << i;
                    }
                }
            }
        }
    }
}

TEST(VideoSlicer, RefusesUnusableSizes) {
    EXPECT_THROW(VideoSlicer(0), std::invalid_argument);
    EXPECT_THROW(VideoSlicer(-1), std::invalid_argument);
    // The slice size must fit the 16-bit field of the parity header, so 65'535 is the upper bound.
    EXPECT_THROW(VideoSlicer(65'536), std::invalid_argument);
    const VideoSlicer tiny(1);
    // With one byte per slice the unit length is the slice count, which puts the limit of 65'535
    // slices within easy reach. One more byte is refused by both slice and encodeFrame.
    EXPECT_EQ(tiny.slice(Bytes(65'535, 1), 1, VideoFrameType::delta, 0, 0).size(), 65'535u);
    EXPECT_THROW(tiny.slice(Bytes(65'536, 1), 1, VideoFrameType::delta, 0, 0), std::length_error);
    EncodedVideoFrame frame;
    EXPECT_THROW(tiny.encodeFrame(Bytes(65'536, 1), {}, 0, frame), std::length_error);
}

}  // namespace
}  // namespace tavelo
