/*
 * Supplies a power object whose calls fail in the ways the interface allows. It keeps no state, so
 * calls need no order or locking.
 */
#include "platform/Power.h"

#include <cerrno>

namespace tavelo::platform {

namespace {

class NoActivity final : public Power::Activity {
public:
    bool isHeld() const override { return false; }
};

class UnavailablePower final : public Power {
public:
    // The result is an object, not null, so a caller can ask isHeld() without a null test.
    std::unique_ptr<Activity> beginActivity(uint64_t, const std::string&) override {
        return std::make_unique<NoActivity>();
    }
    // Non-zero, so it counts as failure; assertionID is left untouched.
    int declareUserActivity(const std::string&, UserActivityType, uint32_t&) override { return -ENOTSUP; }
    int releaseAssertion(uint32_t) override { return -ENOTSUP; }
    std::optional<UserSessionState> currentSession() override { return std::nullopt; }
    std::optional<std::string> providingPowerSourceType() override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<Power> unavailablePower() { return std::make_shared<UnavailablePower>(); }

}  // namespace tavelo::platform
