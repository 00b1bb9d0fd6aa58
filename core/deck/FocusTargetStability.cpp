/*
 * Judges each reported preview size against those of the last few seconds and answers how long to
 * wait before acting on it. A usable size enters the history only when it differs from the last
 * sample by more than one unit. Repeated reversals of width, height or aspect ratio, or a long run
 * of changes, open a volatile period that later changes can extend. The last sample is kept apart
 * from the history, so an unchanged size still moves the time base on.
 */
#include "core/deck/FocusTargetStability.h"

#include <algorithm>
#include <cmath>

namespace tavelo {

namespace {

// Counts the changes of direction in a series; steps of at most
// max(1, 0.4 % of the previous value) are no steps.
int directionReversals(const std::vector<double>& values) {
    if (values.size() < 3) return 0;
    int reversals = 0;
    int direction = 0;
    for (size_t i = 1; i < values.size(); ++i) {
        const double previous = values[i - 1];
        const double threshold = std::max(1.0, 0.004 * std::abs(previous));
        const double change = values[i] - previous;
        int step = 0;
        if (change > threshold) step = 1;
        if (change < -threshold) step = -1;
        // An ignored step leaves the direction as it was: 100, 200, 200.5, 100 goes up, stays,
        // goes down and counts one reversal.
        if (step == 0) continue;
        if (direction != 0 && step != direction) ++reversals;
        direction = step;
    }
    return reversals;
}

}  // namespace

FocusTargetStabilityTracker::Observation FocusTargetStabilityTracker::observe(FocusSize preview, double time) {
    if (!preview.isUsable()) return {preview, false, 0.1};

    // A non-finite time reuses the last sample's time, which makes the elapsed time 0 and keeps
    // stored timestamps finite.
    const double t = std::isfinite(time) ? time : (lastSample_ ? lastSample_->timestamp : 0.0);
    // Once the period has expired, the old samples go too; otherwise their reversals would open a
    // new period at the next change.
    if (std::isfinite(volatileUntil_) && volatileUntil_ < t) {
        recentSamples_.clear();
        volatileUntil_ = -std::numeric_limits<double>::infinity();
    }

    const bool first = !lastSample_;
    const bool changed = first || std::abs(preview.width - lastSample_->preview.width) > 1 ||
                         std::abs(preview.height - lastSample_->preview.height) > 1;
    const double elapsed =
        first ? std::numeric_limits<double>::infinity() : std::max(t - lastSample_->timestamp, 0.0);
    if (changed) recentSamples_.push_back({t, preview});

    std::erase_if(recentSamples_, [&](const Sample& sample) { return sample.timestamp < t - historyDuration; });
    if (recentSamples_.size() > historyLimit) {
        recentSamples_.erase(recentSamples_.begin(),
                             recentSamples_.begin() + static_cast<std::ptrdiff_t>(recentSamples_.size() - historyLimit));
    }

    std::vector<double> widths, heights, ratios;
    for (const auto& sample : recentSamples_) {
        widths.push_back(sample.preview.width);
        heights.push_back(sample.preview.height);
        ratios.push_back(sample.preview.width / sample.preview.height);
    }
    const int reversals =
        std::max({directionReversals(widths), directionReversals(heights), directionReversals(ratios)});
    const bool longRun = recentSamples_.size() >= 8 &&
                         recentSamples_.back().timestamp - recentSamples_.front().timestamp >= 0.75;
    // Widths 400, 800, 400, 800 hold two reversals and are enough. An unchanged size never extends
    // the period, so a preview that holds still lets it run out.
    if (changed && (reversals > 1 || longRun)) volatileUntil_ = std::max(volatileUntil_, t + volatileHold);

    lastSample_ = Sample{t, preview};

    if (t <= volatileUntil_) return {preview, true, 0.24};
    if (first || !changed) return {preview, false, 0.1};
    // The history already contains the current sample here, so a size of 2 means one more change
    // within the window.
    if (elapsed <= 0.35 || recentSamples_.size() >= 2) return {preview, false, 0.18};
    return {preview, false, 0.1};
}

void FocusTargetStabilityTracker::reset() {
    recentSamples_.clear();
    lastSample_.reset();
    volatileUntil_ = -std::numeric_limits<double>::infinity();
}

}  // namespace tavelo
