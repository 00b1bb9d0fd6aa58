#pragma once

namespace tavelo::platform {

// Hands the pages the allocator keeps free (after a stream's buffers and
// encoder went) back to the system. Takes a few milliseconds; call it when a
// large working set has just been dropped, not per frame.
void releaseFreeMemory();

// Process start: allocations of `bytes` or more are mapped on their own and
// unmapped when freed, instead of the allocator raising that bound as it goes
// and keeping big freed buffers in its heaps.
void fixLargeAllocationThreshold(int bytes);

// Process start: threads share at most `count` allocator heaps instead of one
// heap per thread up to eight per core. Each heap keeps what its threads freed
// (the encoder's worker threads come and go with every stream), so with many
// heaps a few megabytes stay behind in each of them.
void limitAllocatorHeaps(int count);

// Process start: the host's allocator settings. Frame buffers, encoder
// pictures and clipboard contents are megabytes each: allocations of 256 KiB
// and more go back to the system when freed instead of staying in the
// allocator's heaps, and threads share two heaps.
void useHostAllocatorSettings();

}  // namespace tavelo::platform
