#include "host/audio/AACConstantBitrate.h"

#include <algorithm>

#include "base/coding/BitWriter.h"

namespace tavelo {

namespace {

constexpr int64_t samplesPerFrame = 1024;

// Syntactic element identifiers of a raw_data_block (ISO/IEC 14496-3).
constexpr uint32_t idSingleChannel = 0;
constexpr uint32_t idChannelPair = 1;
constexpr uint32_t idFill = 6;
constexpr uint32_t idEnd = 7;
// The extension payload that carries only fill bytes.
constexpr uint32_t extensionFillData = 1;
constexpr uint32_t fillByte = 0xA5;

// One FIL element of 7 + 8 × `n` bits (n at most 270): a 3-bit identifier, a
// 4-bit count and n bytes, of which the first is the escaped count (the count
// 15 adds that byte − 1) from n = 15 on.
constexpr int64_t largestFill = 270;

void putFill(BitWriter& w, int64_t n) {
    w.put(idFill, 3);
    int64_t payload = n;
    if (n < 15) {
        w.put(static_cast<uint32_t>(n), 4);
    } else {
        payload = n - 1;
        w.put(15, 4);
        w.put(static_cast<uint32_t>(payload - 14), 8);
    }
    if (payload == 0) return;
    w.put(extensionFillData, 4);
    w.put(0, 4);  // fill nibble
    for (int64_t i = 1; i < payload; ++i) w.put(fillByte, 8);
}

}  // namespace

AACConstantBitrate::AACConstantBitrate(int bitrateBitsPerSecond, int sampleRate)
    : bitrate_(std::max(bitrateBitsPerSecond, 0)), sampleRate_(std::max(sampleRate, 1)) {}

int64_t AACConstantBitrate::scheduledBytes(int64_t frames) const {
    return frames * samplesPerFrame * bitrate_ / (8 * sampleRate_);
}

double AACConstantBitrate::frameBytes() const {
    return static_cast<double>(samplesPerFrame * bitrate_) / static_cast<double>(8 * sampleRate_);
}

void AACConstantBitrate::restart() {
    frames_ = 0;
    emitted_ = 0;
}

Bytes AACConstantBitrate::fit(Bytes unit) {
    ++frames_;
    const int64_t due = scheduledBytes(frames_) - emitted_;
    if (due > 0 && static_cast<int64_t>(unit.size()) < due) {
        if (auto padded = padRawDataBlock(unit, static_cast<size_t>(due))) unit = std::move(*padded);
    }
    emitted_ += static_cast<int64_t>(unit.size());
    return unit;
}

std::optional<Bytes> AACConstantBitrate::padRawDataBlock(ByteView block, size_t size) {
    if (block.empty() || block.size() > size) return std::nullopt;
    // The END element is the block's last three bits before the zero bits of the
    // byte alignment, so it ends at the last bit set.
    size_t end = block.size() * 8;
    while (end > 0 && ((block[(end - 1) / 8] >> (7 - (end - 1) % 8)) & 1) == 0) --end;
    if (end < 3) return std::nullopt;
    const size_t elements = end - 3;
    for (size_t bit = elements; bit < end; ++bit)
        if (((block[bit / 8] >> (7 - bit % 8)) & 1) == 0) return std::nullopt;

    BitWriter w;
    w.putBits(block, 0, elements);
    // Room for fill: everything but the END element. The result rounds up to
    // `size` bytes when fewer than 8 bits of the room stay unused, and a FIL
    // element can take any 7 + 8 × n bits.
    int64_t room = static_cast<int64_t>(size) * 8 - static_cast<int64_t>(elements) - 3;
    while (room >= 8) {
        const int64_t n = std::min((room - 7) / 8, largestFill);
        putFill(w, n);
        room -= 7 + 8 * n;
    }
    w.put(idEnd, 3);
    w.alignToByte();
    Bytes out = w.take();
    if (out.size() != size) return std::nullopt;
    return out;
}

std::optional<int> AACConstantBitrate::firstWindow(ByteView block) {
    size_t at = 0;
    auto take = [&](size_t bits) -> std::optional<uint32_t> {
        if (at + bits > block.size() * 8) return std::nullopt;
        uint32_t v = 0;
        for (size_t i = 0; i < bits; ++i, ++at) v = (v << 1) | ((block[at / 8] >> (7 - at % 8)) & 1U);
        return v;
    };
    const auto id = take(3);
    if (!id || (*id != idSingleChannel && *id != idChannelPair) || !take(4)) return std::nullopt;
    // A pair with a common window has its ics_info here; otherwise the first
    // channel's stream starts with its 8-bit global gain.
    const auto common = *id == idChannelPair ? take(1) : std::optional<uint32_t>(0);
    if (!common || (*common == 0 && !take(8))) return std::nullopt;
    const auto info = take(4);  // ics_reserved_bit, window_sequence, window_shape
    if (!info) return std::nullopt;
    return static_cast<int>(*info & 7U);
}

}  // namespace tavelo
