#include "host/session/RemoteWakeCoordinator.h"

namespace tavelo {

RemoteWakeCoordinator::RemoteWakeCoordinator(std::shared_ptr<platform::Power> power,
                                             std::shared_ptr<const Clock> clock,
                                             std::shared_ptr<SerialQueue> mainQueue)
    : power_(std::move(power)), clock_(std::move(clock)), mainQueue_(std::move(mainQueue)) {}

void RemoteWakeCoordinator::noteRemoteInput(bool force) {
    const double now = clock_->uptime();
    {
        std::lock_guard guard(lock_);
        if (!force && lastActivityUptime_ && now - *lastActivityUptime_ < minimumInterval) return;
        lastActivityUptime_ = now;
    }
    // Declared outside the lock; a fresh identifier each time, so every
    // accepted call makes its own assertion.
    uint32_t assertionID = 0;
    const int status = power_->declareUserActivity(assertionName, platform::UserActivityType::remote, assertionID);
    if (status != 0 || assertionID == 0) return;
    // The release holds the port itself, so an assertion never outlives its
    // 2 s even when the controller is gone by then.
    mainQueue_->asyncAfter(assertionLifetime,
                           [power = power_, assertionID] { power->releaseAssertion(assertionID); });
}

}  // namespace tavelo
