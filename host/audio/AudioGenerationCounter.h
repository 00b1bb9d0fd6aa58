#pragma once

#include <cstdint>
#include <mutex>

#include "base/runtime/RandomSource.h"

namespace tavelo {

// Generation numbers for AudioFormat and AudioFrame, shared by every pipeline of
// one streamer so successive pipelines keep counting upwards. Thread-safe.
class AudioGenerationCounter {
public:
    // Starts at a random value in 1 ... 2,147,483,647.
    AudioGenerationCounter();
    // Starts at a value in 1 ... 2,147,483,647 drawn from `random`.
    explicit AudioGenerationCounter(RandomSource& random) : value_(random.uniform(0x7FFF'FFFF) + 1) {}
    // Starts at `value` (tests).
    explicit AudioGenerationCounter(uint32_t value) : value_(value) {}

    // Increments (wrapping at 2^32) and returns the new value.
    uint32_t next();

private:
    std::mutex lock_;
    uint32_t value_;
};

}  // namespace tavelo
