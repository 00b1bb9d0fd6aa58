/*
 * Counts generations up under a lock, so concurrent callers get different numbers until the value
 * wraps.
 */
#include "host/audio/AudioGenerationCounter.h"

#include <random>

namespace tavelo {

AudioGenerationCounter::AudioGenerationCounter() {
    std::random_device device;
    std::uniform_int_distribution<uint32_t> below(0, 0x7FFF'FFFE);
    value_ = below(device) + 1;
}

uint32_t AudioGenerationCounter::next() {
    std::lock_guard guard(lock_);
    ++value_;
    return value_;
}

}  // namespace tavelo
