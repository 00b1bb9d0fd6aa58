/*
 * Packs bit fields into a byte buffer, with used_ marking where the next bit goes.
 */
#include "base/coding/BitWriter.h"

#include <utility>

namespace tavelo {

void BitWriter::put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
        // A new byte starts zeroed, so only one bits need setting; put(5, 3) on an empty writer
        // leaves 0xA0.
        if (used_ % 8 == 0) bytes_.push_back(0);
        if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (used_ % 8));
        ++used_;
    }
}

void BitWriter::putBits(ByteView bytes, size_t from, size_t count) {
    // Whole bytes at once when both sides are aligned.
    while (count >= 8 && from % 8 == 0 && used_ % 8 == 0) {
        bytes_.push_back(bytes[from / 8]);
        used_ += 8;
        from += 8;
        count -= 8;
    }
    for (size_t i = 0; i < count; ++i, ++from) put((bytes[from / 8] >> (7 - from % 8)) & 1, 1);
}

void BitWriter::alignToByte() { used_ = bytes_.size() * 8; }

Bytes BitWriter::take() {
    // Without this reset, a later put could write into an empty buffer.
    used_ = 0;
    return std::exchange(bytes_, {});
}

}  // namespace tavelo
