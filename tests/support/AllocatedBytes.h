#pragma once
// The bytes the process's allocator has handed out and not yet taken back: an
// outside measure of what a component keeps, independent of its own accounting.

#include <cstdint>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// Part of the AddressSanitizer runtime's allocator interface.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

namespace tavelo::test {

inline int64_t allocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = mallinfo2();
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
#endif
}

}  // namespace tavelo::test
