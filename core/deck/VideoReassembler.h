#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/coding/ByteCoding.h"
#include "core/wire/VideoDatagram.h"

namespace tavelo {

// Deck side: collects VideoDatagram slices into frames, rebuilds one lost slice
// per parity group from the XOR parity datagrams (layout in VideoSlicer), and
// releases whole frames in frame-id order. A frame that cannot be completed
// within the limits is given up; then only key frames and recovery-point frames
// are released until the picture is clean again.
//
// Frame ids are 32-bit counters that wrap; every comparison and ordering of ids
// uses serial arithmetic (the difference modulo 2^32 read as a signed number),
// so a stream goes on across the wrap. Frames held are always within 2^31 ids
// after the floor.
//
// Not thread safe: the owner serialises all calls. `now` is seconds on any clock
// the owner chooses, used consistently.
class VideoReassembler {
public:
    // A released frame.
    struct Frame {
        uint32_t frameId = 0;
        VideoFrameType frameType = VideoFrameType::delta;
        uint64_t captureTimestampNanos = 0;
        Bytes data;
        uint8_t flags = 0;
        // The host expects a VideoFrameAck for this frame.
        bool isLTRCandidate() const { return (flags & VideoSliceFlags::ltrCandidate) != 0; }
        bool operator==(const Frame&) const = default;
    };

    // reorderWindow: how far ahead of the oldest held frame newer frames may be
    // before the oldest is given up (0 counts as 1). maxFrames: most frames held
    // before the oldest is given up (at least 1). maxHold: longest a complete
    // frame waits for a missing predecessor, in seconds.
    VideoReassembler(uint32_t reorderWindow, int maxFrames, double maxHold);

    // Takes one datagram; returns the frames it releases, oldest first.
    std::vector<Frame> add(const VideoDatagram& datagram, double now);
    std::vector<Frame> add(VideoDatagram&& datagram, double now);
    // The release pass alone, for the owner's timer.
    std::vector<Frame> expire(double now);

    bool needsKeyframe() const { return needsKeyframe_; }
    // True while at least one complete frame is held.
    bool hasHeldFrames() const;
    size_t heldFrameCount() const { return frames_.size(); }

    uint32_t reorderWindow() const { return reorderWindow_; }
    int maxFrames() const { return maxFrames_; }
    double maxHold() const { return maxHold_; }

private:
    struct ParityEntry {
        int sliceIndex = 0;
        int groupCount = 0;
        int64_t sliceBytes = 0;
        int64_t frameBytes = 0;
        Bytes xorBytes;
    };

    struct Partial {
        uint32_t frameId = 0;
        VideoFrameType frameType = VideoFrameType::delta;
        uint64_t timestamp = 0;
        uint8_t flags = 0;
        std::vector<Bytes> slices;
        std::vector<bool> filled;
        size_t received = 0;
        size_t byteCount = 0;
        std::optional<double> completedAt;
        std::vector<ParityEntry> parity;

        bool complete() const { return received == slices.size(); }
    };

    template <class D>
    std::vector<Frame> addDatagram(D&& datagram, double now);
    void recoverFromParity(Partial& frame);
    std::vector<Frame> release(double now);

    // Position of an id in the order of held frames: its distance after the
    // floor, or, before the first floor, after a base half the id space before
    // the first id received.
    uint32_t orderKey(uint32_t frameId) const { return frameId - (hasFloor_ ? floor_ : base_); }
    bool atOrBelowFloor(uint32_t frameId) const;
    // Moves the floor and drops any held frame that is not after it.
    void setFloor(uint32_t frameId);
    static Frame assemble(Partial&& frame);

    std::vector<Partial> frames_;
    uint32_t floor_ = 0;
    bool hasFloor_ = false;
    uint32_t base_ = 0;
    bool hasBase_ = false;
    bool needsKeyframe_ = false;
    uint32_t reorderWindow_;
    int maxFrames_;
    double maxHold_;
};

}  // namespace tavelo
