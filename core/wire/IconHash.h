#pragma once

#include <cstdint>

#include "base/coding/ByteCoding.h"

namespace tavelo {

// The hash host and deck both compute over an app icon's PNG bytes, so that a
// deck holding an icon with a listed hash need not fetch it again.
struct AppIconHash {
    AppIconHash() = delete;

    // 32-bit FNV-1a over the bytes in order. Results 0 and 1 are reported as 1,
    // so a hash is never 0 and 0 can stand for "no icon".
    static uint32_t of(ByteView data);
};

}  // namespace tavelo
