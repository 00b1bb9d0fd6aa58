#pragma once

#include <cstddef>
#include <cstdint>

#include "base/coding/ByteCoding.h"

namespace tavelo {

// Writes bit fields most significant bit first, as MPEG bitstreams are laid out.
class BitWriter {
public:
    // The low `bits` bits of `value` (at most 32).
    void put(uint32_t value, int bits);
    // `count` bits of `bytes`, starting at bit `from` (bit 0 is the first byte's top bit).
    void putBits(ByteView bytes, size_t from, size_t count);
    // Zero bits up to the next byte boundary.
    void alignToByte();
    size_t bitCount() const { return used_; }
    Bytes take();

private:
    Bytes bytes_;
    size_t used_ = 0;
};

}  // namespace tavelo
