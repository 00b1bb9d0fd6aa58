#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tavelo {

// Throttles guessing of the host's PIN and connection code. It counts wrong
// secrets, locks PIN-mode pairing for a time that doubles with each lockout, and
// says when the secret should be replaced. A plain value with no clock: the
// owner passes the current time (seconds of process uptime) to every call.
struct PairingAttemptLimiter {
    static constexpr int64_t failureLimit = 5;       // failures inside the window that lock
    static constexpr double failureWindow = 600.0;   // seconds
    static constexpr double initialLockDuration = 60.0;
    static constexpr double maximumLockDuration = 900.0;
    static constexpr int64_t secretRotationInterval = 3;

    int64_t consecutiveFailures = 0;   // since the last success; a lockout does not reset it
    int64_t lockoutCount = 0;          // lockouts since the last success
    std::vector<double> recentFailures;  // failure times in the current window, oldest first
    std::optional<double> lockedUntil;   // end of the latest lock; kept after it has run out

    bool isLocked(double now) const { return lockedUntil && *lockedUntil - now > 0; }
    double remainingLockTime(double now) const;
    // The remaining lock time in whole seconds, rounded up; 0 when unlocked. A
    // lock set now for 60 s reads 60: the end is now plus whole seconds, which
    // floating point may carry a hair past them, so the rounding counts
    // milliseconds.
    int64_t remainingLockSeconds(double now) const;
    // True at 3, 6, 9, ... consecutive failures.
    bool shouldRotateSecret() const {
        return consecutiveFailures >= 1 && consecutiveFailures % secretRotationInterval == 0;
    }

    // Counts one wrong secret at time `now`, and locks when the window is full.
    void recordFailure(double now);
    // Forgets everything.
    void recordSuccess() { *this = PairingAttemptLimiter{}; }

    bool operator==(const PairingAttemptLimiter&) const = default;
};

}  // namespace tavelo
