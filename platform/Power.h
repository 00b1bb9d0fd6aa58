#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tavelo::platform {

// Options of a process activity, as bits of one 64-bit value.
namespace activity_options {
inline constexpr uint64_t idleSystemSleepDisabled = uint64_t{1} << 20;
inline constexpr uint64_t idleDisplaySleepDisabled = uint64_t{1} << 40;
// A user-initiated activity that still lets the machine sleep when idle
// (bits 0-19 and 21-23), marked latency-critical (bits 32-39).
inline constexpr uint64_t userInitiatedAllowingIdleSystemSleep = 0x00EFFFFF;
inline constexpr uint64_t latencyCritical = 0xFF00000000;
}  // namespace activity_options

// The kinds of user activity the host declares: the local user's (against the
// automatic screen lock) and a remote user's (deck input, wakes the display).
enum class UserActivityType : uint32_t { local = 0, remote = 1 };

// The user's login session as the window server sees it.
struct UserSessionState {
    bool onConsole = false;     // the session owns the local screen and input
    bool screenLocked = false;  // the screen is locked
    bool operator==(const UserSessionState&) const = default;
};

// The providing power source's type when the machine runs from mains power.
inline constexpr const char* acPowerSourceType = "AC Power";
inline constexpr const char* batteryPowerSourceType = "Battery Power";

// The machine's power management as the host uses it: process activities that
// hold off idle sleep, user-activity assertions, the session state and the
// power source. Any thread may call it.
class Power {
public:
    // One claim taken out by beginActivity(); the claim lasts as long as the
    // object and is given back when it is destroyed.
    class Activity {
    public:
        virtual ~Activity() = default;
        // False when the platform could not take the claim (its service is
        // missing): the object exists, but nothing is held.
        virtual bool isHeld() const = 0;
    };

    virtual ~Power() = default;

    // Takes out a claim with `options` (activity_options bits); `reason` names
    // it for system tools.
    virtual std::unique_ptr<Activity> beginActivity(uint64_t options, const std::string& reason) = 0;

    // Declares user activity named `name`. With `assertionID` 0 a new assertion
    // is made and its identifier stored there; with the identifier of a held
    // assertion that one is renewed. Returns 0 on success, otherwise a status
    // (the identifier is then left as it was).
    virtual int declareUserActivity(const std::string& name, UserActivityType type, uint32_t& assertionID) = 0;
    // Gives back an assertion made by declareUserActivity(). Returns 0 on success.
    virtual int releaseAssertion(uint32_t assertionID) = 0;

    // The current user session; nothing when it cannot be read.
    virtual std::optional<UserSessionState> currentSession() = 0;
    // The providing power source's type ("AC Power", "Battery Power", ...);
    // nothing when the machine reports none.
    virtual std::optional<std::string> providingPowerSourceType() = 0;
};

// A machine without power management: every claim comes back not held, every
// declaration fails, no session and no power source are known.
std::shared_ptr<Power> unavailablePower();

}  // namespace tavelo::platform
