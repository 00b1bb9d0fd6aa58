#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/DiagnosticSink.h"
#include "platform/Power.h"
#include "platform/linux/SdBus.h"

namespace tavelo::platform {

// Power management of a Linux desktop over D-Bus:
// - holding off idle system sleep is a logind inhibitor lock "sleep" (mode
//   "block"); holding off idle display sleep is a logind "idle" lock plus an
//   org.freedesktop.ScreenSaver inhibition on the session bus. logind hands out
//   each lock as a descriptor: the lock lasts while the descriptor is open;
// - a user-activity declaration is the screensaver's SimulateUserActivity,
//   which resets the idle timer and wakes the display; its assertion is ours
//   alone and needs no call to give back;
// - the session state is the logind session's Active and LockedHint;
// - the power source is "AC Power" while a "Mains" supply in sysfs is online.
// Without a bus or a service the host runs on: the claim comes back not held,
// the declaration fails, and the diagnostic log says so once per facility.
// Every bus call runs under one lock and times out.
class LogindPower final : public Power, public std::enable_shared_from_this<LogindPower> {
public:
    struct Options {
        // Bus addresses; none means the environment's system and session buses.
        std::optional<std::string> systemBusAddress;
        std::optional<std::string> sessionBusAddress;
        // The logind session to read; none means $XDG_SESSION_ID, else the
        // session of this process.
        std::optional<std::string> sessionID;
        std::filesystem::path powerSupplyRoot = "/sys/class/power_supply";
        uint64_t methodTimeoutMicroseconds = 1'000'000;
        std::string applicationName = "Tavelo";
    };

    static std::shared_ptr<LogindPower> create(Options options, std::shared_ptr<DiagnosticSink> log);

    std::unique_ptr<Activity> beginActivity(uint64_t options, const std::string& reason) override;
    int declareUserActivity(const std::string& name, UserActivityType type, uint32_t& assertionID) override;
    int releaseAssertion(uint32_t assertionID) override;
    std::optional<UserSessionState> currentSession() override;
    std::optional<std::string> providingPowerSourceType() override;

    // The power source read from a sysfs power-supply folder.
    static std::optional<std::string> powerSourceType(const std::filesystem::path& powerSupplyRoot);

private:
    LogindPower(Options options, std::shared_ptr<DiagnosticSink> log);
    class LinuxActivity;

    // Called with lock_ held.
    sd_bus* bus(BusKind kind);
    void dropBus(BusKind kind);
    void noteUnavailable(const std::string& facility, const std::string& reason);
    void noteAvailable(const std::string& facility);
    int inhibit(const char* what, const std::string& reason);  // a descriptor, or a negative errno
    std::optional<uint32_t> screenSaverInhibit(const std::string& reason);
    void screenSaverUnInhibit(uint32_t cookie);
    std::optional<std::string> sessionPath();

    const Options options_;
    const std::shared_ptr<DiagnosticSink> log_;
    std::mutex lock_;
    SdBusPtr system_;
    SdBusPtr session_;
    std::set<std::string> reportedUnavailable_;
    std::optional<std::string> sessionPath_;
    uint32_t nextAssertion_ = 1;
    std::set<uint32_t> assertions_;
};

}  // namespace tavelo::platform
