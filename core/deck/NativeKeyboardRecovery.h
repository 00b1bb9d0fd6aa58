#pragma once

#include <cstdint>

namespace tavelo {

// Brings the platform's own on-screen keyboard back when it failed to appear: the
// deck makes up to three focus attempts of the text receiver, each followed by a
// visibility deadline, and feeds the results back here. Late callbacks carry the
// generation they were started under and are dropped when it has moved on.
class NativeKeyboardRecovery {
public:
    enum class Phase { inactive, waitingForFocus, waitingForVisibility, visible, dismissed };

    static constexpr int maximumAttempts = 3;

    NativeKeyboardRecovery() = default;

    // Starts a recovery. While one is under way (or after it gave up or was
    // dismissed) only an explicit restore starts over; returns whether it started.
    bool request(bool explicitRestore);
    // A focus attempt of the current generation is made; false when it is stale or
    // not awaited.
    bool beginFocusAttempt(uint64_t generation);
    // The keyboard was seen visible or hidden.
    void observeVisibility(bool visible);
    // The time for the keyboard to appear has passed. True: try again (with a
    // responder reset); false: stale, not awaited, or the attempts are used up
    // (the recovery is dismissed).
    bool visibilityDeadline(uint64_t generation);
    void cancel();
    void dismiss();

    Phase phase() const { return phase_; }
    uint64_t generation() const { return generation_; }
    int attempts() const { return attempts_; }
    // The next focus attempt must first drop and re-take the text focus.
    bool needsResponderReset() const { return needsResponderReset_; }

private:
    Phase phase_ = Phase::inactive;
    uint64_t generation_ = 0;
    int attempts_ = 0;
    bool needsResponderReset_ = false;
};

}  // namespace tavelo
