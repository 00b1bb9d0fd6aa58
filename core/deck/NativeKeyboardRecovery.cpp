/*
 * A state machine in which focus attempts and visibility deadlines alternate until the keyboard is
 * seen or the attempts run out. Starting, cancelling and dismissing each advance the generation,
 * so callbacks from before no longer match.
 */
#include "core/deck/NativeKeyboardRecovery.h"

namespace tavelo {

bool NativeKeyboardRecovery::request(bool explicitRestore) {
    if (!explicitRestore && phase_ != Phase::inactive) return false;
    ++generation_;  // wraps
    attempts_ = 0;
    needsResponderReset_ = explicitRestore;
    phase_ = Phase::waitingForFocus;
    return true;
}

bool NativeKeyboardRecovery::beginFocusAttempt(uint64_t generation) {
    if (generation != generation_ || phase_ != Phase::waitingForFocus) return false;
    ++attempts_;
    phase_ = Phase::waitingForVisibility;
    return true;
}

void NativeKeyboardRecovery::observeVisibility(bool visible) {
    if (phase_ == Phase::inactive) return;
    if (visible) {
        // A sighting before the awaited focus attempt does not end the recovery, whereas a
        // dismissed keyboard that is seen again counts as visible.
        if (phase_ != Phase::waitingForFocus) phase_ = Phase::visible;
    } else if (phase_ == Phase::visible) {
        phase_ = Phase::dismissed;
    }
}

bool NativeKeyboardRecovery::visibilityDeadline(uint64_t generation) {
    if (generation != generation_ || phase_ != Phase::waitingForVisibility) return false;
    // Retries keep the same generation. The count was raised when the attempt began, so the third
    // missed deadline dismisses.
    if (attempts_ < maximumAttempts) {
        needsResponderReset_ = true;
        phase_ = Phase::waitingForFocus;
        return true;
    }
    phase_ = Phase::dismissed;
    return false;
}

void NativeKeyboardRecovery::cancel() {
    ++generation_;
    phase_ = Phase::inactive;
    attempts_ = 0;
    needsResponderReset_ = false;
}

void NativeKeyboardRecovery::dismiss() {
    ++generation_;
    phase_ = Phase::dismissed;
    attempts_ = 0;
    needsResponderReset_ = false;
}

}  // namespace tavelo
