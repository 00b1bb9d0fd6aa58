#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/coding/ByteCoding.h"

namespace tavelo {

// Gives the access units of an AAC-LC stream the sizes of a constant bit rate:
// frame n ends where n + 1 frames of 1,024 samples at that rate end, in whole
// bytes (256 bytes every frame at 96 kbit/s and 48 kHz; 170 or 171 at 64 kbit/s),
// so the long-run rate is exact. A smaller unit is padded with fill elements,
// which decoders skip. The encoder is run below the rate, so a larger unit is
// rare (the first frame of sound after silence, noise bursts): it is kept as it
// is, and the bytes it overran are taken from the next frames, which are made
// that much smaller until the stream is back on its schedule.
class AACConstantBitrate {
public:
    AACConstantBitrate(int bitrateBitsPerSecond, int sampleRate);

    // The unit at its size on the schedule (or as it is, when larger).
    Bytes fit(Bytes unit);
    // The size the next unit has on the schedule.
    int64_t due() const { return scheduledBytes(frames_ + 1) - emitted_; }
    // Bytes the stream is ahead of its schedule after an over-size unit; 0 on it.
    int64_t overrun() const { return emitted_ - scheduledBytes(frames_); }
    // The size of one frame on average, in bytes.
    double frameBytes() const;
    // A new stream: the schedule starts again.
    void restart();

    // `block` (one raw_data_block of a single-stream unit, ending with its
    // END element and zero bits to the byte boundary) padded with FIL elements
    // before its END to exactly `size` bytes. Nothing when it is larger than
    // that, or does not end with an END element.
    static std::optional<Bytes> padRawDataBlock(ByteView block, size_t size);
    // The window of the first channel of a raw_data_block that starts with a
    // single channel or a channel pair element: its window_sequence (0 to 3)
    // times 2 plus its window_shape. Nothing for any other block.
    static std::optional<int> firstWindow(ByteView block);

private:
    int64_t scheduledBytes(int64_t frames) const;

    int64_t bitrate_;
    int64_t sampleRate_;
    int64_t frames_ = 0;
    int64_t emitted_ = 0;
};

}  // namespace tavelo
