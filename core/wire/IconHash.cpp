/*
 * Folds the bytes into a 32-bit hash, XOR before multiply; empty data gives offsetBasis itself.
 */
#include "core/wire/IconHash.h"

namespace tavelo {

uint32_t AppIconHash::of(ByteView data) {
    constexpr uint32_t offsetBasis = 0x811C9DC5u;
    constexpr uint32_t prime = 0x01000193u;
    uint32_t hash = offsetBasis;
    for (uint8_t byte : data) {
        hash ^= byte;
        // Unsigned overflow wraps modulo 2^32, as the hash needs.
        hash *= prime;
    }
    return hash <= 1 ? 1 : hash;
}

}  // namespace tavelo
