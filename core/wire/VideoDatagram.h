#pragma once

#include <cstdint>
#include <optional>

#include "base/coding/ByteCoding.h"
#include "core/wire/WireProtocol.h"

namespace tavelo {

enum class VideoFrameType : uint8_t { key = 0, delta = 1 };

constexpr std::optional<VideoFrameType> videoFrameTypeFromRaw(uint8_t raw) {
    if (raw > 1) return std::nullopt;
    return static_cast<VideoFrameType>(raw);
}

// Bits of VideoDatagram::flags. Unknown bits are sent as 0 and kept on receipt.
namespace VideoSliceFlags {
// The slice carries XOR parity over a group of the frame's data slices.
inline constexpr uint8_t parity = 0x01;
// The encoder made the frame a long-term reference candidate.
inline constexpr uint8_t ltrCandidate = 0x02;
// The encoder reported the frame as a recovery point.
inline constexpr uint8_t recoveryPoint = 0x04;
}  // namespace VideoSliceFlags

// One slice of an encoded video frame (a data slice or a parity slice).
struct VideoDatagram {
    TAVELO_WIRE_RECORD(videoSlice);

    // frameId, sliceIndex, sliceCount, timestamp, frame type and flags.
    static constexpr int64_t headerBytes = 18;

    uint32_t frameId = 0;
    // Position of a data slice in its frame, or the parity group of a parity slice.
    uint16_t sliceIndex = 0;
    // Number of data slices in the frame (parity slices not counted).
    uint16_t sliceCount = 1;
    uint64_t captureTimestampNanos = 0;
    VideoFrameType frameType = VideoFrameType::delta;
    uint8_t flags = 0;
    Bytes payload;

    void encodePayload(ByteWriter& w) const;
    static VideoDatagram decode(ByteReader& r);
    bool operator==(const VideoDatagram&) const = default;
};

}  // namespace tavelo
