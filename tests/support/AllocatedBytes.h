#pragma once
// The bytes the process's allocator has handed out and not yet taken back: an
// outside measure of what a component keeps, independent of its own accounting.

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
// Part of the AddressSanitizer runtime's allocator interface.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* pointer);
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, size_t),
                                                         void (*onFree)(const volatile void*));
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

// The most bytes held at once, from its construction on, above what was held
// then: every allocation and release of every thread is seen as it happens, so
// a buffer that grows to gigabytes and is freed again within one call shows.
// Only the AddressSanitizer runtime tells allocations as they happen; without
// it nothing is measured (available() is false).
class PeakAllocatedBytes {
public:
#if defined(__SANITIZE_ADDRESS__)
    static bool available() { return counters().installed; }
    PeakAllocatedBytes() : start_(counters().held.load()) { counters().peak.store(start_); }
    int64_t rise() const { return counters().peak.load() - start_; }

private:
    // The runtime calls plain functions and keeps them for the life of the
    // process, so the counts they keep live as long.
    struct Counters {
        std::atomic<int64_t> held{0};
        std::atomic<int64_t> peak{0};
        bool installed = false;
    };
    static void onMalloc(const volatile void*, size_t size) {
        Counters& c = counters();
        const int64_t now = c.held.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
        int64_t peak = c.peak.load();
        while (now > peak && !c.peak.compare_exchange_weak(peak, now)) {
        }
    }
    static void onFree(const volatile void* pointer) {
        counters().held.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(pointer)));
    }
    static Counters& counters() {
        static Counters c;
        static const bool once = (c.installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0);
        (void)once;
        return c;
    }
    int64_t start_;
#else
    static bool available() { return false; }
    int64_t rise() const { return 0; }
#endif
};

}  // namespace tavelo::test
