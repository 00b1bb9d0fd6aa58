#pragma once

#include <bitset>
#include <cstdint>

namespace tavelo {

// Drops duplicate and too-old sequence numbers of the deck's relative pointer
// records (moves, scroll and magnify steps), which may arrive as datagrams
// duplicated or out of order. Remembers the newest number and which of the
// 1,023 numbers before it have been seen.
struct PointerSeqDeduper {
    static constexpr int windowBits = 1024;

    uint32_t highest = 0;
    std::bitset<windowBits> bitmap;  // bit i: highest - i was seen
    bool receivedAny = false;

    // True when the number is new; it is then remembered.
    bool accept(uint32_t sequence);
    void reset() { *this = PointerSeqDeduper{}; }

    bool operator==(const PointerSeqDeduper&) const = default;
};

}  // namespace tavelo
