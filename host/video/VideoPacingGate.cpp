#include "host/video/VideoPacingGate.h"

#include <algorithm>
#include <cstdint>

namespace tavelo {

bool VideoPacingGate::shouldSubmit(platform::MediaTime pts, bool reliableLaneOnly) {
    if (!pts.valid) return true;
    std::lock_guard guard(lock_);
    if (lastSubmittedPTS_.valid) {
        int fps = reliableLaneOnly ? std::min(reliableFallbackFPS_, targetFPS_) : targetFPS_;
        fps = std::max(fps, 1);
        // pts - last < 3 / (4 f) seconds, compared exactly in integers:
        // (pts - last) * 4 f < 3e9 nanoseconds. An earlier pts is refused too;
        // a second or more always passes (the interval is at most 0.75 s).
        if (pts.nanos < lastSubmittedPTS_.nanos) return false;
        const uint64_t elapsed = static_cast<uint64_t>(pts.nanos) - static_cast<uint64_t>(lastSubmittedPTS_.nanos);
        if (elapsed < 1'000'000'000 && elapsed * 4 * static_cast<uint64_t>(fps) < 3'000'000'000ull) return false;
    }
    lastSubmittedPTS_ = pts;
    return true;
}

void VideoPacingGate::reset() {
    std::lock_guard guard(lock_);
    lastSubmittedPTS_ = platform::MediaTime::invalid();
}

void VideoPacingGate::setTargetFPS(int fps) {
    std::lock_guard guard(lock_);
    targetFPS_ = fps;
}

VideoPacingGate::Rates VideoPacingGate::rates() const {
    std::lock_guard guard(lock_);
    return {targetFPS_, reliableFallbackFPS_};
}

platform::MediaTime VideoPacingGate::lastSubmitted() const {
    std::lock_guard guard(lock_);
    return lastSubmittedPTS_;
}

}  // namespace tavelo
