/*
 * A polled state machine for a picture that fails to appear. beginAwaiting starts a wait,
 * nextAction turns its age into at most one step per call, and frameReady ends it and starts the
 * stable period after which noteHealthy restores the reconnect budget. Times that are not finite
 * are ignored throughout.
 */
#include "core/deck/VideoStartupRecoveryPolicy.h"

#include <cmath>

namespace tavelo {

void VideoStartupRecoveryPolicy::beginAwaiting(double now) {
    // A repeated call keeps the first start time, and after giving up no wait starts until
    // frameReady or cancelAwaiting resets the phase.
    if (!std::isfinite(now) || awaitingSince_ || phase_ == Phase::gaveUp) return;
    awaitingSince_ = now;
    stableSince_.reset();
    phase_ = Phase::waiting;
}

std::optional<VideoStartupRecoveryPolicy::Action> VideoStartupRecoveryPolicy::nextAction(double now,
                                                                                         bool canReconnect) {
    if (!std::isfinite(now) || !awaitingSince_) return std::nullopt;
    const double elapsed = now - *awaitingSince_;
    if (elapsed < 0) return std::nullopt;
    // The longest limit is tested first, so a first poll at 9 s returns the pipeline reset and
    // skips the key-frame request. A reconnect ends the wait; the next one needs beginAwaiting.
    if (elapsed >= reconnectAfter) {
        awaitingSince_.reset();
        stableSince_.reset();
        if (!canReconnect || reconnectsUsed_ >= reconnectBudget) {
            phase_ = Phase::gaveUp;
            return Action::giveUp;
        }
        ++reconnectsUsed_;
        phase_ = Phase::reconnectIssued;
        return Action::reconnect;
    }
    if (elapsed >= resetAfter && (phase_ == Phase::waiting || phase_ == Phase::keyframeRequested)) {
        phase_ = Phase::pipelineReset;
        return Action::resetPipeline;
    }
    if (elapsed >= keyframeAfter && phase_ == Phase::waiting) {
        phase_ = Phase::keyframeRequested;
        return Action::requestKeyframe;
    }
    return std::nullopt;
}

void VideoStartupRecoveryPolicy::frameReady(double now) {
    if (!std::isfinite(now)) return;
    awaitingSince_.reset();
    phase_ = Phase::waiting;
    // Later frames keep the first time, so the period is not restarted by each frame.
    if (!stableSince_) stableSince_ = now;
}

void VideoStartupRecoveryPolicy::noteHealthy(double now) {
    if (!std::isfinite(now) || awaitingSince_ || !stableSince_) return;
    if (now - *stableSince_ >= healthyAfter) reconnectsUsed_ = 0;
}

void VideoStartupRecoveryPolicy::cancelAwaiting() {
    awaitingSince_.reset();
    stableSince_.reset();
    phase_ = Phase::waiting;
}

void VideoStartupRecoveryPolicy::resetForUserSelection() {
    cancelAwaiting();
    reconnectsUsed_ = 0;
}

}  // namespace tavelo
