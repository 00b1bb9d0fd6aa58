#include "platform/MemoryRelease.h"

// Any C library header defines __GLIBC__ with glibc; without one the checks
// below would see nothing and every call here would do nothing.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tavelo::platform {

void releaseFreeMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void fixLargeAllocationThreshold(int bytes) {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, bytes);
#else
    (void)bytes;
#endif
}

void limitAllocatorHeaps(int count) {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, count);
#else
    (void)count;
#endif
}

void useHostAllocatorSettings() {
    fixLargeAllocationThreshold(256 * 1024);
    limitAllocatorHeaps(2);
}

}  // namespace tavelo::platform
