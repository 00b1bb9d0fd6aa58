#include "core/secure/PairingAttemptLimiter.h"

#include <algorithm>
#include <cmath>

namespace tavelo {

double PairingAttemptLimiter::remainingLockTime(double now) const {
    if (!lockedUntil) return 0;
    return std::max(*lockedUntil - now, 0.0);
}

int64_t PairingAttemptLimiter::remainingLockSeconds(double now) const {
    const int64_t millis = std::llround(remainingLockTime(now) * 1000);
    return (millis + 999) / 1000;
}

void PairingAttemptLimiter::recordFailure(double now) {
    ++consecutiveFailures;
    // A failure exactly one window old no longer counts.
    std::erase_if(recentFailures, [now](double t) { return now - t >= failureWindow; });
    recentFailures.push_back(now);
    if (static_cast<int64_t>(recentFailures.size()) < failureLimit) return;

    const double doublings = static_cast<double>(std::min<int64_t>(lockoutCount, 16));
    const double duration = std::min(initialLockDuration * std::exp2(doublings), maximumLockDuration);
    // A new lockout never shortens a lock that ends later.
    lockedUntil = std::max(lockedUntil.value_or(now), now + duration);
    ++lockoutCount;
    recentFailures.clear();
}

}  // namespace tavelo
