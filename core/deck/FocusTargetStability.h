#pragma once

#include <limits>
#include <optional>
#include <vector>

#include "core/focus/FocusGeometry.h"

namespace tavelo {

// Recognises a deck preview whose size keeps jumping back and forth (a rotation
// or a split-view drag in progress) so that the deck waits before asking the host
// for a new window focus target. Times are seconds on one monotonic clock.
class FocusTargetStabilityTracker {
public:
    struct Sample {
        double timestamp = 0;
        FocusSize preview;
        bool operator==(const Sample&) const = default;
    };

    struct Observation {
        FocusSize bufferedPreview;
        bool isVolatile = false;
        // Seconds the deck waits before acting on the preview.
        double settleDelay = 0;
        bool operator==(const Observation&) const = default;
    };

    // History window and length, and how long a detected oscillation lasts.
    static constexpr double historyDuration = 3.2;
    static constexpr size_t historyLimit = 16;
    static constexpr double volatileHold = 1.2;

    FocusTargetStabilityTracker() = default;

    Observation observe(FocusSize preview, double time);
    // Empty history, no last sample, not volatile; keeps the history's capacity.
    void reset();

    const std::vector<Sample>& recentSamples() const { return recentSamples_; }
    const std::optional<Sample>& lastSample() const { return lastSample_; }
    double volatileUntil() const { return volatileUntil_; }

private:
    std::vector<Sample> recentSamples_;
    std::optional<Sample> lastSample_;
    double volatileUntil_ = -std::numeric_limits<double>::infinity();
};

}  // namespace tavelo
