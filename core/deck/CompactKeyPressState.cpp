/*
 * Follows one key press from begin to finish or cancel and decides what it meant. While the key is
 * down, recognizeHold reports the hold once and sets didActivate, which makes finish return none
 * so that the hold is not acted on twice. When no recognizeHold call caught the hold, finish
 * compares the times itself.
 */
#include "core/deck/CompactKeyPressState.h"

#include <algorithm>
#include <cmath>

namespace tavelo {

CompactKeyPressState::CompactKeyPressState(std::optional<double> hold, bool allowsTap)
    : allowsTapBeforeHold(allowsTap) {
    // NaN and negative values become 0, a hold reached as soon as the press begins; an absent
    // value stays absent, so the key can only be tapped.
    if (hold) holdDuration = (std::isnan(*hold) || *hold < 0) ? 0.0 : *hold;
}

void CompactKeyPressState::begin(double time) {
    isPressed = true;
    beganAt = time;
    didActivate = false;
}

void CompactKeyPressState::cancel() {
    isPressed = false;
    beganAt.reset();
    didActivate = false;
}

bool CompactKeyPressState::holdTimeReached(double time) const {
    return holdDuration && beganAt && *beganAt + *holdDuration <= time;
}

double CompactKeyPressState::holdProgress(double time) const {
    if (!isPressed || !holdDuration || !beganAt) return 0;
    if (didActivate || holdTimeReached(time)) return 1;
    // A time before the press gives a negative ratio and a NaN time gives NaN; both end as 0.
    const double progress = std::min((time - *beganAt) / *holdDuration, 1.0);
    return std::isnan(progress) || progress < 0 ? 0 : progress;
}

bool CompactKeyPressState::recognizeHold(double time) {
    if (!isPressed || didActivate || !holdTimeReached(time)) return false;
    didActivate = true;
    return true;
}

CompactKeyPressState::ReleaseActivation CompactKeyPressState::finish(double time, bool inside) {
    if (!isPressed) return ReleaseActivation::none;
    ReleaseActivation result;
    if (!inside || didActivate) {
        result = ReleaseActivation::none;
    } else if (!holdDuration) {
        result = ReleaseActivation::tap;
    } else if (holdTimeReached(time)) {
        result = ReleaseActivation::hold;
    } else {
        result = allowsTapBeforeHold ? ReleaseActivation::tap : ReleaseActivation::none;
    }
    // The result must be settled first, because cancel clears the beganAt that holdTimeReached
    // reads.
    cancel();
    return result;
}

}  // namespace tavelo
