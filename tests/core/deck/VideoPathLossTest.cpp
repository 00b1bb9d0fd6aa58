// The host's video path end to end without a network: slicer with parity,
// datagram framing sealed by the session cipher, a lossy or reordering link,
// opening on the deck, decoding and reassembly. Released frames must carry the
// very bytes of the access units that went in.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "core/deck/VideoReassembler.h"
#include "core/secure/SessionCipher.h"
#include "core/video/VideoSlicer.h"
#include "core/wire/Framing.h"

namespace tavelo {
namespace {

// Seconds between frames on the simulated clock. A packet's time is its frame's position times
// this, so frame 2 arrives at 0.06.
constexpr double frameInterval = 0.03;

// A frame as it goes into the slicer, kept so that the released frames can be compared with it
// afterwards.
struct SourceFrame {
    uint32_t id = 0;
    VideoFrameType type = VideoFrameType::delta;
    Bytes unit;
};

// One datagram on its way: which frame, which datagram of it, and its plaintext.
struct Packet {
    // This is the position in the frame list, not the frame id. index counts all datagrams of the
    // frame, data first and then parity, while sliceIndex starts again at 0 for parity and is then
    // the group number. With 11 data slices, index 12 is parity with sliceIndex 1.
    size_t frame = 0;
    size_t index = 0;
    bool parity = false;
    uint16_t sliceIndex = 0;
    Bytes plaintext;
};

using Transform = std::function<std::vector<Packet>(std::vector<Packet>)>;

// Makes one frame per letter of the pattern, K for a key frame and anything else for a delta, with
// consecutive ids. The same seed gives the same sizes and bytes on each run.
std::vector<SourceFrame> makeFrames(const std::string& pattern, uint32_t firstId, uint32_t seed,
                                    size_t minBytes, size_t maxBytes) {
    std::mt19937 rng(seed);
    std::vector<SourceFrame> frames;
    for (size_t i = 0; i < pattern.size(); ++i) {
        SourceFrame f;
        f.id = firstId + static_cast<uint32_t>(i);
        f.type = pattern[i] == 'K' ? VideoFrameType::key : VideoFrameType::delta;
        // Equal bounds are handled apart because the remainder would otherwise divide by zero.
        // With different bounds maxBytes itself is not reached: 1,500 and 40,000 give at most
        // 39,999.
        f.unit.resize(minBytes == maxBytes ? minBytes : minBytes + rng() % (maxBytes - minBytes));
        for (auto& b : f.unit) b = static_cast<uint8_t>(rng());
        frames.push_back(std::move(f));
    }
    return frames;
}

std::vector<Packet> slicePackets(const std::vector<SourceFrame>& frames, int parity) {
    const VideoSlicer slicer;
    std::vector<Packet> packets;
    // Reused for each frame, so the datagram views into it do not outlast the next call. That is
    // why every packet below gets its own copy of the bytes.
    EncodedVideoFrame encoded;
    for (size_t f = 0; f < frames.size(); ++f) {
        // The capture time is computed from the id, so that expectReleased can work it out again
        // without storing it.
        const VideoSlicer::FrameFields fields{frames[f].id, frames[f].type, uint64_t{frames[f].id} * 1'000'000, 0};
        slicer.encodeFrame(frames[f].unit, fields, parity, encoded);
        for (size_t i = 0; i < encoded.count(); ++i) {
            const ByteView d = encoded.datagram(i);
            const bool isParity = i >= encoded.dataSliceCount;
            packets.push_back({f, i, isParity, static_cast<uint16_t>(isParity ? i - encoded.dataSliceCount : i),
                               Bytes(d.begin(), d.end())});
        }
    }
    return packets;
}

// What the deck's side shows after a run: the frames in the order they were released, and whether
// it was asking for a key frame at certain moments.
struct Outcome {
    std::vector<VideoReassembler::Frame> released;
    std::map<uint32_t, bool> needsKeyframeBefore;  // frame id -> state before its first packet
    bool needsKeyframeAtEnd = false;
};

// Seals each packet in delivery order, opens, decodes and reassembles it at the
// time of its frame; the timer runs once more well after the last frame.
Outcome deliver(const std::vector<SourceFrame>& frames, const std::vector<Packet>& packets) {
    const Bytes sessionKey(32, 0x5A);
    // Both ends get the same key and differ in the flag.
    SessionCipher host(sessionKey, false);
    SessionCipher deck(sessionKey, true);
    VideoReassembler reassembler(32, 32, 0.1);
    Outcome outcome;
    double lastTime = 0;
    for (const Packet& p : packets) {
        const uint32_t id = frames[p.frame].id;
        // Recorded for the first packet of a frame alone, since later ones would overwrite the
        // state with one the frame itself has influenced. A frame that lost all its packets has no
        // entry.
        if (!outcome.needsKeyframeBefore.contains(id)) outcome.needsKeyframeBefore[id] = reassembler.needsKeyframe();
        Bytes wire{rawValue(VideoDatagram::channel), rawValue(VideoDatagram::messageType)};
        // Loss, reordering and duplication have already been applied to the plaintext, so the
        // ciphers see an unbroken sequence. A duplicate is sealed a second time and reaches the
        // reassembler as a valid datagram of its own.
        host.sealAppending(p.plaintext, SessionCipher::Stream::datagram, wire);

        ParsedFrame parsed = Framing::parseDatagram(std::move(wire));
        EXPECT_EQ(parsed.header.type, MessageType::videoSlice);
        ByteReader reader(deck.open(parsed.reader.unread(), SessionCipher::Stream::datagram));
        VideoDatagram datagram = VideoDatagram::decode(reader);
        const double now = static_cast<double>(p.frame) * frameInterval;
        // When frames are interleaved, the time steps back from 0.12 to 0.09 and forward again, so
        // the latest one is remembered for the final timer run.
        lastTime = std::max(lastTime, now);
        for (auto& f : reassembler.add(std::move(datagram), now)) outcome.released.push_back(std::move(f));
    }
    // The timer can release frames as well, so its result is collected too. The key frame state is
    // read after it, once nothing is pending.
    for (auto& f : reassembler.expire(lastTime + 10)) outcome.released.push_back(std::move(f));
    outcome.needsKeyframeAtEnd = reassembler.needsKeyframe();
    return outcome;
}

void expectReleased(const std::vector<SourceFrame>& frames, const Outcome& outcome,
                    const std::vector<uint32_t>& expectedIds, const std::string& name) {
    std::vector<uint32_t> got;
    for (const auto& f : outcome.released) got.push_back(f.frameId);
    // Comparing the whole list also catches frames released twice or out of order.
    EXPECT_EQ(got, expectedIds) << name;
    for (const auto& f : outcome.released) {
        auto source = std::find_if(frames.begin(), frames.end(), [&](const SourceFrame& s) { return s.id == f.frameId; });
        // Leaves this function before the end iterator could be dereferenced below.
        ASSERT_NE(source, frames.end()) << name;
        EXPECT_EQ(f.data, source->unit) << name << " frame " << f.frameId;
        EXPECT_EQ(f.frameType, source->type) << name;
        EXPECT_EQ(f.captureTimestampNanos, uint64_t{f.frameId} * 1'000'000) << name;
    }
}

// Drops the packets of frame `frame` for which `drop` is true.
Transform dropIn(size_t frame, std::function<bool(const Packet&)> drop) {
    // Captures by value because the returned function is run later, when the arguments are gone.
    // The remaining packets keep their order.
    return [frame, drop](std::vector<Packet> packets) {
        std::erase_if(packets, [&](const Packet& p) { return p.frame == frame && drop(p); });
        return packets;
    };
}

// Both ends are included.
std::vector<uint32_t> idRange(uint32_t first, uint32_t last) {
    std::vector<uint32_t> out;
    for (uint32_t i = first; i <= last; ++i) out.push_back(i);
    return out;
}

TEST(VideoPathLoss, LossPatterns) {
    // 12 frames, ids 100...111, key frames at 100 and 110; every frame 12,345
    // bytes: 11 slices (the last one 345 bytes), with parity 4 three groups:
    // {0,3,6,9}, {1,4,7,10}, {2,5,8}.
    const std::string pattern = "KDDDDDDDDDKD";
    const auto frames = makeFrames(pattern, 100, 1, 12'345, 12'345);
    struct Case {
        std::string name;
        Transform transform;
        std::vector<uint32_t> expected;
        bool damagedBeforeKey;  // needsKeyframe just before frame 110 arrives
    };
    const auto all = idRange(100, 111);
    // The result of a loss in frame 2 that parity cannot repair. Frame 102 is missing, the deltas
    // 103 to 109 are held back because they build on it, and the key frame 110 starts afresh.
    const auto resynced = std::vector<uint32_t>{100, 101, 110, 111};
    // A slice's group is its index modulo 3. Slices 0, 10 and 5 fall into groups 0, 1 and 2, and
    // the burst 4, 5, 6 into 1, 2 and 0, so each group misses one slice and can be repaired.
    // Slices 0 and 3 share group 0, and slice 4 is lost together with the parity of its group 1;
    // both are beyond repair.
    const std::vector<Case> cases = {
        {"no loss", [](std::vector<Packet> p) { return p; }, all, false},
        {"one slice per group, the short last one included",
         dropIn(2, [](const Packet& p) { return !p.parity && (p.index == 0 || p.index == 10 || p.index == 5); }), all,
         false},
        {"burst of groupCount consecutive slices",
         dropIn(3, [](const Packet& p) { return !p.parity && p.index >= 4 && p.index <= 6; }), all, false},
        {"only parity dropped",
         [](std::vector<Packet> p) {
             std::erase_if(p, [](const Packet& x) { return x.parity && x.frame >= 1 && x.frame <= 8; });
             return p;
         },
         all, false},
        {"two slices of one group", dropIn(2, [](const Packet& p) { return !p.parity && (p.index == 0 || p.index == 3); }),
         resynced, true},
        {"a slice and its group's parity",
         dropIn(2, [](const Packet& p) { return (!p.parity && p.index == 4) || (p.parity && p.sliceIndex == 1); }),
         resynced, true},
        {"a whole frame", dropIn(2, [](const Packet&) { return true; }), resynced, true},
        {"reordering within and across frames",
         [](std::vector<Packet> p) {
             // Packets of a frame still lie next to each other at this point, so the first one of
             // another frame marks the end.
             auto begin1 = std::find_if(p.begin(), p.end(), [](const Packet& x) { return x.frame == 1; });
             auto end1 = std::find_if(begin1, p.end(), [](const Packet& x) { return x.frame != 1; });
             std::reverse(begin1, end1);  // parity first, data backwards
             // Frames 3 and 4 interleaved, slice by slice, frame 4 first.
             std::vector<Packet> three;
             std::vector<Packet> four;
             std::vector<Packet> rest;
             for (auto& x : p) {
                 auto& to = x.frame == 3 ? three : x.frame == 4 ? four : rest;
                 to.push_back(std::move(x));
             }
             p = std::move(rest);
             std::vector<Packet> mixed;
             // Starting with frame 4 makes it complete one packet before frame 3. It must wait
             // nevertheless, since the expected ids are in ascending order.
             for (size_t i = 0; i < std::max(three.size(), four.size()); ++i) {
                 if (i < four.size()) mixed.push_back(four[i]);
                 if (i < three.size()) mixed.push_back(three[i]);
             }
             // Frames 3 and 4 were taken out above, so the place before frame 5 is where they
             // belong.
             auto at = std::find_if(p.begin(), p.end(), [](const Packet& x) { return x.frame == 5; });
             p.insert(at, mixed.begin(), mixed.end());
             return p;
         },
         all, false},
        {"duplicates",
         [](std::vector<Packet> p) {
             std::vector<Packet> out;
             for (auto& x : p) {
                 out.push_back(x);
                 out.push_back(x);
             }
             return out;
         },
         all, false},
    };
    for (const auto& c : cases) {
        const auto packets = c.transform(slicePackets(frames, 4));
        const Outcome outcome = deliver(frames, packets);
        expectReleased(frames, outcome, c.expected, c.name);
        // Frame 110 is never dropped entirely, so at() finds its entry. A repaired loss must not
        // lead to a request for a key frame.
        EXPECT_EQ(outcome.needsKeyframeBefore.at(110), c.damagedBeforeKey) << c.name;
        EXPECT_FALSE(outcome.needsKeyframeAtEnd) << c.name;
    }
}

// Seeded random loss: a frame comes out exactly when the model says so. A group
// is repairable when it lost no data slice, or one and not its parity; a frame
// is released when every group is repairable and it is a key frame or nothing
// was lost since the last released key frame.
TEST(VideoPathLoss, SeededRandomLoss) {
    const std::string pattern = [] {
        std::string p;
        // Eight key frames, at positions 0, 30 and so on up to 210, so damage lasts for the rest
        // of its 30 frames at least.
        for (int i = 0; i < 240; ++i) p += i % 30 == 0 ? 'K' : 'D';
        return p;
    }();
    for (double loss : {0.01, 0.05}) {
        for (int parity : {4, 8}) {
            const std::string name = "loss " + std::to_string(loss) + " parity " + std::to_string(parity);
            const auto frames = makeFrames(pattern, 5000, 7, 1'500, 40'000);
            // Gives the four combinations different seeds: 14, 18, 54 and 58. Each run thus
            // repeats exactly, but no two share their losses.
            std::mt19937 rng(static_cast<uint32_t>(loss * 1000) + static_cast<uint32_t>(parity));
            std::bernoulli_distribution lost(loss);
            std::vector<Packet> kept;
            std::map<std::pair<size_t, uint16_t>, int> lostData;  // (frame, group) -> lost data slices
            std::set<std::pair<size_t, uint16_t>> lostParity;
            std::map<size_t, size_t> groupsOf;
            auto packets = slicePackets(frames, parity);
            // The number of groups is read from the complete packets, as the highest parity index
            // plus one. It needs a pass of its own: data comes before parity, and the loss loop
            // needs the count to assign data slices to groups.
            for (const auto& p : packets) {
                if (p.parity) groupsOf[p.frame] = std::max<size_t>(groupsOf[p.frame], p.sliceIndex + 1u);
            }
            for (auto& p : packets) {
                if (!lost(rng)) {
                    kept.push_back(std::move(p));
                    continue;
                }
                const size_t groups = groupsOf[p.frame];
                if (p.parity) {
                    lostParity.insert({p.frame, p.sliceIndex});
                } else {
                    // Data slices are dealt out to the groups in turn; with three groups, slice 7
                    // counts for group 1.
                    ++lostData[{p.frame, static_cast<uint16_t>(p.sliceIndex % groups)}];
                }
            }
            std::vector<uint32_t> expected;
            // Carries over from frame to frame: an unrepairable frame sets it, even a key frame,
            // and just a repairable key frame clears it.
            bool damaged = false;
            size_t droppedFrames = 0;
            for (size_t f = 0; f < frames.size(); ++f) {
                bool repairable = true;
                for (uint16_t g = 0; g < groupsOf[f]; ++g) {
                    // Asks with contains first, because the index operator would add an entry of 0
                    // and the count of repaired groups below would then include groups that lost
                    // nothing.
                    const int data = lostData.contains({f, g}) ? lostData[{f, g}] : 0;
                    // Lost parity alone does no harm, as no slice has to be rebuilt from it.
                    if (data > 1 || (data == 1 && lostParity.contains({f, g}))) repairable = false;
                }
                if (!repairable) {
                    damaged = true;
                } else if (frames[f].type == VideoFrameType::key) {
                    damaged = false;
                }
                if (repairable && !damaged) expected.push_back(frames[f].id);
                else ++droppedFrames;  // for the message below
            }
            const Outcome outcome = deliver(frames, kept);
            expectReleased(frames, outcome, expected, name);
            // Parity earned its keep: frames that lost data slices came out whole.
            size_t repaired = 0;
            for (uint32_t id : expected) {
                // Ids are consecutive, so the difference to the first one is the position: 5042 is
                // frame 42.
                const size_t f = id - frames.front().id;
                for (uint16_t g = 0; g < groupsOf[f]; ++g) repaired += lostData.contains({f, g}) ? 1 : 0;
            }
            // An expected frame lost at most one data slice per group, so each group counted was
            // rebuilt from parity. If there were none, the comparison above would pass without
            // having tested any repair.
            EXPECT_GT(repaired, 0u) << name << ", " << droppedFrames << " frames dropped";
        }
    }
}

}  // namespace
}  // namespace tavelo
