/*
 * Simulates activities and user-activity assertions in memory, keeping both a text log of calls
 * and maps of what is held now. An activity lasts as long as the handle returned for it, whose
 * destructor reports back through endActivity(). Assertions have no handle: the caller keeps the
 * numeric id and passes it back to renew or release. Reads of the session are counted rather than
 * logged. One lock guards all of this state.
 */
#include "platform/sim/SimPower.h"

#include <cerrno>

namespace tavelo::platform {

namespace {
const char* typeName(UserActivityType type) { return type == UserActivityType::local ? "local" : "remote"; }
}  // namespace

// Ties a held activity to the lifetime of this object. The weak owner means the handle does not
// keep the simulation alive and does nothing if it is already gone.
class SimPower::SimActivity final : public Power::Activity {
public:
    SimActivity(std::weak_ptr<SimPower> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}
    ~SimActivity() override {
        if (auto owner = owner_.lock()) owner->endActivity(id_);
    }
    bool isHeld() const override { return true; }

private:
    std::weak_ptr<SimPower> owner_;
    uint64_t id_;
};

// The constructor is private, so std::make_shared could not call it. Shared ownership is required
// because weak_from_this() gives activities their link back.
std::shared_ptr<SimPower> SimPower::create() { return std::shared_ptr<SimPower>(new SimPower()); }

std::unique_ptr<Power::Activity> SimPower::beginActivity(uint64_t options, const std::string& reason) {
    std::lock_guard guard(lock_);
    const uint64_t id = nextActivity_++;
    activities_.emplace(id, std::make_pair(reason, options));
    calls_.push_back("begin " + reason);
    return std::make_unique<SimActivity>(weak_from_this(), id);
}

void SimPower::endActivity(uint64_t id) {
    std::lock_guard guard(lock_);
    auto it = activities_.find(id);
    if (it == activities_.end()) return;
    calls_.push_back("end " + it->second.first);
    activities_.erase(it);
}

// Returns 0 on success and the scripted status otherwise; a failure leaves assertionID as it was.
// The id is both input and output. Starting from 0, the first call creates id 1, and a second call
// passing 1 renews it. Once 1 is released, passing 1 again finds nothing held and creates id 2.
int SimPower::declareUserActivity(const std::string& name, UserActivityType type, uint32_t& assertionID) {
    std::lock_guard guard(lock_);
    const int status = type == UserActivityType::local ? localStatus_ : remoteStatus_;
    if (status != 0) {
        calls_.push_back(std::string("declare ") + typeName(type) + " failed");
        return status;
    }
    if (assertionID != 0 && assertions_.count(assertionID)) {
        // Renewing keeps the name and type stored at creation, even if this call passes others;
        // the log line shows the type passed now.
        calls_.push_back(std::string("renew ") + typeName(type) + " id=" + std::to_string(assertionID));
        return 0;
    }
    assertionID = nextAssertion_++;
    assertions_.emplace(assertionID, std::make_pair(name, type));
    calls_.push_back(std::string("declare ") + typeName(type) + " id=" + std::to_string(assertionID));
    return 0;
}

int SimPower::releaseAssertion(uint32_t assertionID) {
    std::lock_guard guard(lock_);
    calls_.push_back("release " + std::to_string(assertionID));
    // The attempt is logged even when the id is not held; erase() then returns 0 and the caller
    // gets -ENOENT.
    return assertions_.erase(assertionID) ? 0 : -ENOENT;
}

std::optional<UserSessionState> SimPower::currentSession() {
    std::lock_guard guard(lock_);
    ++sessionReads_;
    return session_;
}

std::optional<std::string> SimPower::providingPowerSourceType() {
    std::lock_guard guard(lock_);
    return powerSource_;
}

void SimPower::setSession(std::optional<UserSessionState> session) {
    std::lock_guard guard(lock_);
    session_ = session;
}

void SimPower::setPowerSource(std::optional<std::string> type) {
    std::lock_guard guard(lock_);
    powerSource_ = std::move(type);
}

void SimPower::setDeclareStatus(UserActivityType type, int status) {
    std::lock_guard guard(lock_);
    (type == UserActivityType::local ? localStatus_ : remoteStatus_) = status;
}

std::vector<std::string> SimPower::calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

void SimPower::clearCalls() {
    std::lock_guard guard(lock_);
    // Clears only the log. Held activities and assertions stay, and ids go on counting from where
    // they were.
    calls_.clear();
}

std::multiset<std::string> SimPower::heldActivities() const {
    std::lock_guard guard(lock_);
    // A multiset, so two activities begun with the same reason count as two.
    std::multiset<std::string> out;
    for (const auto& [id, activity] : activities_) out.insert(activity.first);
    return out;
}

std::optional<uint64_t> SimPower::optionsOfHeld(const std::string& reason) const {
    std::lock_guard guard(lock_);
    // If several held activities share the reason, the oldest wins, because ids rise with each
    // begin and the map is ordered by id.
    for (const auto& [id, activity] : activities_) {
        if (activity.first == reason) return activity.second;
    }
    return std::nullopt;
}

std::map<uint32_t, std::pair<std::string, UserActivityType>> SimPower::heldAssertions() const {
    std::lock_guard guard(lock_);
    return assertions_;
}

size_t SimPower::sessionReads() const {
    std::lock_guard guard(lock_);
    return sessionReads_;
}

}  // namespace tavelo::platform
