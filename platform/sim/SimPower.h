#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Power.h"

namespace tavelo::platform {

// The simulated Mac's power management. It records every call in order
// ("begin <reason>", "end <reason>", "declare local id=1", "renew local id=1",
// "release 1", ...) and keeps what is held now, so that tests can ask which
// claims and assertions exist at any moment. The session (on console,
// unlocked) and the power source (AC) are what the test sets.
class SimPower final : public Power, public std::enable_shared_from_this<SimPower> {
public:
    static std::shared_ptr<SimPower> create();

    std::unique_ptr<Activity> beginActivity(uint64_t options, const std::string& reason) override;
    int declareUserActivity(const std::string& name, UserActivityType type, uint32_t& assertionID) override;
    int releaseAssertion(uint32_t assertionID) override;
    std::optional<UserSessionState> currentSession() override;
    std::optional<std::string> providingPowerSourceType() override;

    void setSession(std::optional<UserSessionState> session);
    void setPowerSource(std::optional<std::string> type);
    // Declarations of `type` fail with `status` (0 makes them succeed again).
    void setDeclareStatus(UserActivityType type, int status);

    std::vector<std::string> calls() const;
    void clearCalls();
    // The reasons of the activities held now, and their options.
    std::multiset<std::string> heldActivities() const;
    std::optional<uint64_t> optionsOfHeld(const std::string& reason) const;
    // The assertions held now: identifier to (name, type).
    std::map<uint32_t, std::pair<std::string, UserActivityType>> heldAssertions() const;
    size_t sessionReads() const;

private:
    SimPower() = default;
    class SimActivity;
    void endActivity(uint64_t id);

    mutable std::mutex lock_;
    std::vector<std::string> calls_;
    uint64_t nextActivity_ = 1;
    std::map<uint64_t, std::pair<std::string, uint64_t>> activities_;  // id -> (reason, options)
    uint32_t nextAssertion_ = 1;
    std::map<uint32_t, std::pair<std::string, UserActivityType>> assertions_;
    std::optional<UserSessionState> session_ = UserSessionState{true, false};
    std::optional<std::string> powerSource_ = std::string(acPowerSourceType);
    int localStatus_ = 0;
    int remoteStatus_ = 0;
    size_t sessionReads_ = 0;
};

}  // namespace tavelo::platform
