/*
 * Gives each piece the time at which the previous one ended, and corrects that running time
 * against an arrival worked out from the read time.
 */
#include "platform/linux/CaptureSampleClock.h"

#include <algorithm>

namespace tavelo::platform {

uint64_t CaptureSampleClock::timeOf(double frames, double waitingFrames, uint64_t nowNanos) {
    // At 48000 frames a second, 4800 waiting frames make a backlog of 100 ms, so the arrival lies
    // 100 ms before now. The maximum covers a waiting count smaller than the piece itself.
    const auto backlog = static_cast<uint64_t>(std::max(waitingFrames, frames) * 1e9 / sampleRate_);
    const uint64_t arrived = nowNanos > backlog ? nowNanos - backlog : 0;
    if (!nextSampleNanos_ || *nextSampleNanos_ > arrived + toleranceNanos) {
        nextSampleNanos_ = arrived;
        behindSince_.reset();
    } else if (arrived > *nextSampleNanos_ + toleranceNanos) {
        const uint64_t behind = arrived - *nextSampleNanos_;
        if (!behindSince_) {
            behindSince_ = nowNanos;
            leastBehindNanos_ = behind;
        } else {
            // A stalled read makes one arrival look too late; the smallest lag seen is the least
            // distorted.
            leastBehindNanos_ = std::min(leastBehindNanos_, behind);
        }
        if (nowNanos - *behindSince_ >= confirmationNanos) {
            *nextSampleNanos_ += leastBehindNanos_;
            behindSince_.reset();
        }
    } else {
        behindSince_.reset();
    }
    const uint64_t at = *nextSampleNanos_;
    *nextSampleNanos_ += static_cast<uint64_t>(frames * 1e9 / sampleRate_);
    return at;
}

void CaptureSampleClock::restart() {
    nextSampleNanos_.reset();
    behindSince_.reset();
}

}  // namespace tavelo::platform
