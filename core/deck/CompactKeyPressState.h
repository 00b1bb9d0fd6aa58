#pragma once

#include <optional>

namespace tavelo {

// One strip key being pressed: tells a tap from a hold. Times are seconds on one
// monotonic clock chosen by the caller.
struct CompactKeyPressState {
    enum class ReleaseActivation { none, tap, hold };

    bool isPressed = false;
    // How long a press must last to count as a hold; nothing for keys without a hold action.
    std::optional<double> holdDuration;
    // Whether releasing before the hold time counts as a tap.
    bool allowsTapBeforeHold = true;
    std::optional<double> beganAt;
    // The hold was already recognised during this press.
    bool didActivate = false;

    // A negative or not-a-number hold duration counts as 0.
    CompactKeyPressState(std::optional<double> holdDuration, bool allowsTapBeforeHold);

    void begin(double time);
    void cancel();
    // 0 to 1; 1 once the hold time has passed or the hold was recognised.
    double holdProgress(double time) const;
    // True once, when a press reaches its hold time; the caller then carries out the hold.
    bool recognizeHold(double time);
    // What the release means; resets the press unless it was not pressed.
    ReleaseActivation finish(double time, bool inside);
    // Whether the release did anything.
    bool end(double time, bool inside) { return finish(time, inside) != ReleaseActivation::none; }

    bool operator==(const CompactKeyPressState&) const = default;

private:
    bool holdTimeReached(double time) const;
};

}  // namespace tavelo
