#pragma once

// The power policy: the user's sleep and lock mode turned into claims against
// idle system sleep and idle display sleep, the idle-lock renewal every 20 s,
// the video-session activity, the power-source sample every 30 s and the
// remote wake of deck input. Uses no other part: the controller answers the
// mode, whether the host has started, whether the system is suspending and whether the workspace session is active.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime/RepeatingTimer.h"
#include "base/runtime/Scheduler.h"
#include "host/session/HostDiagnosticLog.h"
#include "host/session/IdleSleepPreventionActivity.h"
#include "host/session/RemoteWakeCoordinator.h"
#include "host/session/SleepPreventionMode.h"
#include "platform/Power.h"

namespace tavelo {

class HostSleepPrevention : public std::enable_shared_from_this<HostSleepPrevention> {
public:
    struct Conditions {
        std::function<SleepPreventionMode()> mode;
        std::function<bool()> started;
        std::function<bool()> suspending;
        std::function<bool()> workspaceSessionActive;
    };
    using PowerActivityToken = std::shared_ptr<platform::Power::Activity>;

    // Holds nothing yet. Without a power port the machine has none.
    static std::shared_ptr<HostSleepPrevention> create(Scheduler& scheduler, std::shared_ptr<platform::Power> power,
                                                       std::shared_ptr<HostDiagnosticLog> diagnosticLog,
                                                       std::function<void(const std::string&)> systemLog,
                                                       Conditions conditions);
    HostSleepPrevention(const HostSleepPrevention&) = delete;
    HostSleepPrevention& operator=(const HostSleepPrevention&) = delete;

    // Re-evaluates both idle-sleep claims and the idle-lock renewal.
    void refreshStandbySleepActivity();
    void startPowerSourceTimer();
    // Takes or gives back the video-session activity (wanted: a deck is
    // connected over an encrypted session that requested video), then
    // re-evaluates the claims.
    void refreshSessionSleepActivity(bool wanted, bool videoRequested);
    // The end of a session: a held video-session activity ends without a log
    // line, then the claims are re-evaluated.
    void endSessionSleepActivity();
    // The video-session activity ends, nothing else.
    void dropSessionSleepActivity() { sleepActivity_.reset(); }
    // Quit: from now on nothing is claimed; the timer stops and every claim goes.
    void releaseForTermination();
    bool isTerminating() const { return terminating_; }
    // Any thread.
    void noteRemoteInput(bool force) { remoteWake_->noteRemoteInput(force); }
    const std::shared_ptr<RemoteWakeCoordinator>& remoteWake() const { return remoteWake_; }

    // The teardown, in two steps: the timers and the idle-lock assertion,
    // then the video-session activity and both idle-sleep claims.
    void stopTimers();
    void releaseClaimsAtTeardown();

    uint32_t idleLockAssertionID() const { return idleLockAssertionID_; }
    bool idleLockTimerRunning() const { return idleLockTimer_ && idleLockTimer_->isRunning(); }
    bool powerSourceTimerRunning() const { return powerSourceTimer_ && powerSourceTimer_->isRunning(); }

private:
    HostSleepPrevention(Scheduler& scheduler, std::shared_ptr<platform::Power> power,
                        std::shared_ptr<HostDiagnosticLog> diagnosticLog,
                        std::function<void(const std::string&)> systemLog, Conditions conditions);
    void renewIdleLockPrevention();
    void stopIdleLockPrevention();
    void releaseSleepPreventionClaims();
    bool isOnACPower();
    void systemLog(const std::string& line) const {
        if (systemLog_) systemLog_(line);
    }

    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<MainRunLoop> mainRunLoop_;
    std::shared_ptr<platform::Power> power_;
    std::shared_ptr<HostDiagnosticLog> diagnosticLog_;
    std::function<void(const std::string&)> systemLog_;
    Conditions conditions_;

    std::unique_ptr<RepeatingTimer> powerSourceTimer_;
    bool terminating_ = false;
    std::shared_ptr<RemoteWakeCoordinator> remoteWake_;
    std::unique_ptr<IdleSleepPreventionActivity<PowerActivityToken>> standbySleepActivity_;
    std::unique_ptr<IdleSleepPreventionActivity<PowerActivityToken>> displaySleepActivity_;
    std::unique_ptr<RepeatingTimer> idleLockTimer_;
    uint32_t idleLockAssertionID_ = 0;
    PowerActivityToken sleepActivity_;  // the video-session activity
    std::optional<bool> lastKnownACPower_;
};

}  // namespace tavelo
