#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "base/runtime/Scheduler.h"
#include "platform/Power.h"

namespace tavelo {

// Counts deck input as user activity on this machine: each accepted call
// declares a short remote user-activity assertion (which also wakes the
// display) and gives it back 2 s later on the main queue. Unforced calls
// within 0.75 s of the last accepted one are dropped, so a steady stream of
// pointer input costs one declaration every 0.75 s. Any thread may call it.
class RemoteWakeCoordinator {
public:
    static constexpr double minimumInterval = 0.75;
    static constexpr double assertionLifetime = 2.0;
    static constexpr const char* assertionName = "Tavelo remote input";

    RemoteWakeCoordinator(std::shared_ptr<platform::Power> power, std::shared_ptr<const Clock> clock,
                          std::shared_ptr<SerialQueue> mainQueue);
    RemoteWakeCoordinator(const RemoteWakeCoordinator&) = delete;
    RemoteWakeCoordinator& operator=(const RemoteWakeCoordinator&) = delete;

    // Forced calls skip the throttle and also move its mark.
    void noteRemoteInput(bool force);

private:
    std::shared_ptr<platform::Power> power_;
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<SerialQueue> mainQueue_;
    std::mutex lock_;                           // guards lastActivityUptime_ only
    std::optional<double> lastActivityUptime_;  // none before the first accepted call
};

}  // namespace tavelo
