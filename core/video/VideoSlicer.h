#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/coding/ByteCoding.h"
#include "core/wire/VideoDatagram.h"

namespace tavelo {

// The datagrams of one frame in the form the send path hands to the channel:
// the encoded payload of each videoSlice record (18-byte header, then the slice
// payload), data slices first and parity datagrams after them, back to back in
// one buffer. Reusing one object across frames keeps its buffers.
struct EncodedVideoFrame {
    Bytes storage;
    // Start of datagram i is offsets[i], its end offsets[i + 1].
    std::vector<uint32_t> offsets;
    size_t dataSliceCount = 0;

    size_t count() const { return offsets.empty() ? 0 : offsets.size() - 1; }
    size_t parityCount() const { return count() - dataSliceCount; }
    ByteView datagram(size_t index) const {
        return ByteView(storage.data() + offsets[index], offsets[index + 1] - offsets[index]);
    }
    void clear() {
        storage.clear();
        offsets.clear();
        dataSliceCount = 0;
    }
};

// Cuts one encoded access unit into VideoDatagram slices of at most maxPayload
// bytes and builds the XOR parity datagrams with which the deck rebuilds one
// lost slice per parity group.
//
// Parity groups interleave: of G groups, group k holds the data slices k, k + G,
// k + 2G, ... so that a burst of up to G consecutive losses costs each group at
// most one slice. A parity datagram has the first data slice's header fields,
// sliceIndex = its group, the parity flag, and this payload (big-endian):
//
//   groupCount (u16) | sliceBytes = maxPayload (u16) | frameBytes (u32) | XOR
//
// where XOR is the byte-wise XOR of the group's payloads, each zero-extended to
// the longest of them.
class VideoSlicer {
public:
    // The largest parity group size the host uses.
    static constexpr int maxParityGroupSize = 8;
    // The host's slice payload size.
    static constexpr int defaultMaxPayload = 1200;
    static constexpr size_t parityHeaderBytes = 8;

    // Header fields shared by every datagram of one frame.
    struct FrameFields {
        uint32_t frameId = 0;
        VideoFrameType frameType = VideoFrameType::delta;
        uint64_t captureTimestampNanos = 0;
        uint8_t flags = 0;
    };

    // Throws std::invalid_argument unless 1 <= maxPayload <= 65,535 (the wire
    // field of sliceBytes is 16 bits).
    explicit VideoSlicer(int maxPayload = defaultMaxPayload);

    int maxPayload() const { return maxPayload_; }

    // Number of data slices of an access unit of `bytes` bytes (at least 1).
    size_t sliceCount(size_t bytes) const;
    // Number of parity groups for `slices` data slices (0 without slices).
    static size_t groupCount(size_t slices, int maxGroupSize);

    // The data slices of one frame, in index order. Data slices never carry the
    // parity flag. Throws std::length_error when the frame needs more than 65,535
    // slices or is larger than 2^32 - 1 bytes.
    std::vector<VideoDatagram> slice(ByteView accessUnit, uint32_t frameId, VideoFrameType frameType,
                                     uint64_t captureTimestampNanos, uint8_t flags) const;

    // The parity datagrams for the data slices of one frame, in group order;
    // none for an empty input. A group size below 1 counts as 1.
    std::vector<VideoDatagram> parity(std::span<const VideoDatagram> dataSlices, int maxGroupSize) const;

    // slice() followed, when parityGroupSize >= 1, by parity(), written as
    // encoded datagram payloads into `out` (cleared first). Equal datagram for
    // datagram to encoding the two lists; copies each byte once and XORs it once
    // more, with no allocation per slice. Throws like slice().
    void encodeFrame(ByteView accessUnit, const FrameFields& fields, int parityGroupSize,
                     EncodedVideoFrame& out) const;

private:
    void checkLimits(size_t bytes) const;

    int maxPayload_;
};

}  // namespace tavelo
