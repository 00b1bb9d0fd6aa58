#pragma once

#include <cstdint>

namespace tavelo {

// Sequence numbers of input, pointer and cursor records are 32-bit counters that
// may wrap. Two of them are compared by their difference modulo 2^32 read as a
// signed 32-bit number, so a counter that has just wrapped still counts as newer.

// a - b, taken modulo 2^32 and read as a signed number.
constexpr int32_t sequenceDistance(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// True when a comes at least one step after b.
constexpr bool isSequenceAfter(uint32_t a, uint32_t b) { return sequenceDistance(a, b) >= 1; }

}  // namespace tavelo
