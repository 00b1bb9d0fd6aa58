/*
 * Builds integers and bounded numbers on top of a virtual byte source, with one OpenSSL and one
 * seeded implementation.
 */
#include "base/runtime/RandomSource.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tavelo {

uint32_t RandomSource::nextU32() {
    uint8_t b[4];
    fill(b);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

uint64_t RandomSource::nextU64() { return (uint64_t(nextU32()) << 32) | nextU32(); }

uint32_t RandomSource::uniform(uint32_t bound) {
    if (bound == 0) return 0;
    constexpr uint64_t span = uint64_t(std::numeric_limits<uint32_t>::max()) + 1;
    // The largest multiple of `bound` within the 32-bit range. For 10 it is 4294967290, so the six
    // values from there up are drawn again; keeping them would favour the remainders 0 to 5.
    const uint64_t limit = span - span % bound;
    uint32_t value = nextU32();
    while (value >= limit) value = nextU32();
    return value % bound;
}

void OpenSslRandomSource::fill(std::span<uint8_t> bytes) {
    size_t offset = 0;
    while (offset < bytes.size()) {
        // RAND_bytes takes its length as an int, so larger spans are filled in pieces.
        const size_t chunk = std::min<size_t>(bytes.size() - offset, INT_MAX);
        if (RAND_bytes(bytes.data() + offset, static_cast<int>(chunk)) != 1) {
            std::fputs("tavelo: the secure random generator failed\n", stderr);
            std::abort();
        }
        offset += chunk;
    }
}

void SeededRandomSource::fill(std::span<uint8_t> bytes) {
    std::lock_guard guard(lock_);
    size_t i = 0;
    while (i < bytes.size()) {
        state_ += 0x9E3779B97F4A7C15ull;
        uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // Unused bytes of a step are dropped, so two fills of 4 bytes differ from one fill of 8.
        for (int k = 0; k < 8 && i < bytes.size(); ++k, ++i) bytes[i] = static_cast<uint8_t>(z >> (8 * k));
    }
}

}  // namespace tavelo
