// The power policy: the user's sleep and lock mode, the idle-lock renewal, the
// video-session activity, the power-source sample and the remote wake.
#include "host/session/HostSleepPrevention.h"

namespace tavelo {

namespace {

// Seconds. Shorter than the power-source interval, so between two refreshes the renewal has to
// check the conditions for itself.
constexpr double idleLockRenewalInterval = 20.0;
constexpr double powerSourceInterval = 30.0;
constexpr const char* standbyReason = "Tavelo user enabled Prevent Computer Sleep";
constexpr const char* displayReason = "Tavelo user enabled Prevent Automatic Lock";
constexpr const char* videoSessionReason = "Tavelo video session";
constexpr const char* idleLockAssertionName = "Tavelo prevent automatic lock";

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

// The constructor is private, which rules out std::make_shared. Shared ownership is required: the
// timer callbacks are built on weak_from_this(), and without an owning shared_ptr that pointer
// would be empty and each tick would do nothing.
std::shared_ptr<HostSleepPrevention> HostSleepPrevention::create(Scheduler& scheduler,
                                                                 std::shared_ptr<platform::Power> power,
                                                                 std::shared_ptr<HostDiagnosticLog> diagnosticLog,
                                                                 std::function<void(const std::string&)> systemLog,
                                                                 Conditions conditions) {
    return std::shared_ptr<HostSleepPrevention>(new HostSleepPrevention(
        scheduler, std::move(power), std::move(diagnosticLog), std::move(systemLog), std::move(conditions)));
}

// A null power port is replaced by platform::unavailablePower(), so the methods call power_
// without a null check. diagnosticLog has no such fallback and must not be null, while systemLog
// may be empty.
HostSleepPrevention::HostSleepPrevention(Scheduler& scheduler, std::shared_ptr<platform::Power> power,
                                         std::shared_ptr<HostDiagnosticLog> diagnosticLog,
                                         std::function<void(const std::string&)> systemLog, Conditions conditions)
    : clock_(scheduler.clock()),
      mainRunLoop_(scheduler.mainRunLoop()),
      power_(power ? std::move(power) : platform::unavailablePower()),
      diagnosticLog_(std::move(diagnosticLog)),
      systemLog_(std::move(systemLog)),
      conditions_(std::move(conditions)) {
    // Uses the member power_, since the parameter of that name has already been moved from.
    remoteWake_ = std::make_shared<RemoteWakeCoordinator>(power_, clock_, scheduler.mainQueue());
    // The token is the claim: giving it up means dropping the reference, with no separate end
    // call.
    auto release = [](PowerActivityToken activity) { activity.reset(); };
    // The acquire lambda captures the port by value instead of this, so it keeps the port alive
    // and never refers back to this object.
    standbySleepActivity_ = std::make_unique<IdleSleepPreventionActivity<PowerActivityToken>>(
        [power = power_]() -> PowerActivityToken {
            return power->beginActivity(platform::activity_options::idleSystemSleepDisabled, standbyReason);
        },
        release);
    displaySleepActivity_ = std::make_unique<IdleSleepPreventionActivity<PowerActivityToken>>(
        [power = power_]() -> PowerActivityToken {
            return power->beginActivity(platform::activity_options::idleDisplaySleepDisabled, displayReason);
        },
        release);
}

// Kept apart from the constructor because weak_from_this() works only once a shared_ptr owns the
// object. The callback holds a weak pointer: a shared one would form a cycle, as this object owns
// the timer.
void HostSleepPrevention::startPowerSourceTimer() {
    std::weak_ptr<HostSleepPrevention> weak = weak_from_this();
    powerSourceTimer_ = std::make_unique<RepeatingTimer>(mainRunLoop_, TimerMode::defaultMode,
                                                         clock_, [weak] {
                                                             if (auto self = weak.lock()) self->refreshStandbySleepActivity();
                                                         });
    powerSourceTimer_->start(powerSourceInterval, powerSourceInterval);
}

// A missing reading, or a source type other than acPowerSourceType, gives false and is logged as
// battery.
bool HostSleepPrevention::isOnACPower() {
    const auto type = power_->providingPowerSourceType();
    return type && *type == platform::acPowerSourceType;
}

// The one place where the mode and host conditions become claims. Nothing is passed in: the
// conditions are read afresh on each run, so repeated calls are harmless, and the periodic tick
// picks up a change that nobody announced.
void HostSleepPrevention::refreshStandbySleepActivity() {
    if (terminating_) return;

    // The power source is only recorded; it changes no decision here.
    const bool onAC = isOnACPower();
    // The optional is empty until the first sample, so that one is always recorded. Readings of
    // AC, AC, battery give two lines, not three.
    if (!lastKnownACPower_ || *lastKnownACPower_ != onAC) {
        lastKnownACPower_ = onAC;
        const char* source = onAC ? "AC" : "battery";
        diagnosticLog_->record("power", std::string("power source=") + source);
        systemLog(std::string("Power source changed: ") + source);
    }

    const SleepPreventionMode mode = conditions_.mode();
    const bool awake = conditions_.started() && !conditions_.suspending();

    // The state is read before and after update(), so that only a real transition is logged and
    // not each 30 s tick.
    const bool standbyBefore = standbySleepActivity_->isActive();
    // Any mode but systemDefault wants this claim, preventLock included. With preventLock and an
    // awake host both claims are wanted while the workspace session is active; once it turns
    // inactive, only this one remains.
    standbySleepActivity_->update(mode != SleepPreventionMode::systemDefault, awake, false);
    const bool standbyAfter = standbySleepActivity_->isActive();
    if (standbyBefore && !standbyAfter) {
        diagnosticLog_->record("power", "user standby idle-sleep assertion released");
    } else if (!standbyBefore && standbyAfter) {
        diagnosticLog_->record("power", "user standby idle-system-sleep assertion acquired");
        systemLog("User idle-system-sleep assertion acquired");
    }

    const bool displayBefore = displaySleepActivity_->isActive();
    displaySleepActivity_->update(mode == SleepPreventionMode::preventLock, awake && conditions_.workspaceSessionActive(), false);
    const bool displayAfter = displaySleepActivity_->isActive();
    if (displayBefore != displayAfter) {
        diagnosticLog_->record("power", std::string("user display-sleep prevention=") + boolText(displayAfter));
    }

    // The idle-lock renewal follows the display claim actually held, not just the mode.
    if (displaySleepActivity_->isActive()) {
        // An existing timer is kept. Rebuilding it on each refresh would start its 20 s countdown
        // over.
        if (!idleLockTimer_) {
            // Common modes: the renewal also runs while a menu is open.
            std::weak_ptr<HostSleepPrevention> weak = weak_from_this();
            idleLockTimer_ = std::make_unique<RepeatingTimer>(mainRunLoop_, TimerMode::common, clock_,
                                                              [weak] {
                                                                  if (auto self = weak.lock()) self->renewIdleLockPrevention();
                                                              });
            idleLockTimer_->start(idleLockRenewalInterval, idleLockRenewalInterval);
        }
        // Renews at once, so that a new claim does not wait 20 s for its first declaration.
        renewIdleLockPrevention();
    } else {
        stopIdleLockPrevention();
    }
}

// Runs on the timer as well as from a refresh, so it checks the conditions again: the mode may
// have changed or the screen been locked since the last refresh. When they fail it releases the
// assertion but leaves the timer alone, which is the one whose callback may be running.
void HostSleepPrevention::renewIdleLockPrevention() {
    const bool allowed = !terminating_ && conditions_.mode() == SleepPreventionMode::preventLock &&
                         !conditions_.suspending() && conditions_.workspaceSessionActive();
    if (allowed) {
        // Declared only for a session that owns the screen and is not locked;
        // an unreadable session releases.
        const auto session = power_->currentSession();
        if (session && session->onConsole && !session->screenLocked) {
            // The assertion ID member goes along with each call, so a renewal can continue the
            // same assertion. This is the only place where it can become nonzero.
            const int status =
                power_->declareUserActivity(idleLockAssertionName, platform::UserActivityType::local, idleLockAssertionID_);
            // A failure is only recorded. The ID is left as it is and the next tick tries again.
            if (status != 0) {
                diagnosticLog_->record("power", "idle-lock activity failed status=" + std::to_string(status));
            }
            return;
        }
    }
    // The timer keeps running: prevention resumes on a later tick.
    if (idleLockAssertionID_ != 0) {
        // Zero means that no assertion is held; clearing the ID prevents a second release of the
        // same one.
        power_->releaseAssertion(idleLockAssertionID_);
        idleLockAssertionID_ = 0;
    }
}

void HostSleepPrevention::stopIdleLockPrevention() {
    idleLockTimer_.reset();
    if (idleLockAssertionID_ != 0) {
        power_->releaseAssertion(idleLockAssertionID_);
        idleLockAssertionID_ = 0;
    }
}

// Acts only on a change: a repeated request with the activity already held neither takes a second
// one nor logs. videoRequested affects the log text alone, not the decision.
void HostSleepPrevention::refreshSessionSleepActivity(bool sessionWantsActivity, bool videoRequested) {
    const bool wanted = !terminating_ && sessionWantsActivity;
    if (wanted && !sleepActivity_) {
        // These options still allow idle system sleep, so streaming by itself does not keep the
        // computer awake; that stays with the user's mode.
        sleepActivity_ = power_->beginActivity(
            platform::activity_options::userInitiatedAllowingIdleSystemSleep | platform::activity_options::latencyCritical,
            videoSessionReason);
        // Each of the deck's video toggles comes here: counted past a burst.
        diagnosticLog_->recordRepeatable("power", "streaming activity acquired; sleep follows user mode");
    } else if (!wanted && sleepActivity_) {
        sleepActivity_.reset();
        diagnosticLog_->recordRepeatable("power", std::string("streaming activity released videoRequested=") +
                                            boolText(videoRequested));
    }
    refreshStandbySleepActivity();
}

void HostSleepPrevention::endSessionSleepActivity() {
    sleepActivity_.reset();
    refreshStandbySleepActivity();
}

void HostSleepPrevention::releaseForTermination() {
    // Set before anything is released, so that a later refresh returns early and takes no claim
    // back. Nothing in this class clears it.
    terminating_ = true;
    powerSourceTimer_.reset();
    releaseSleepPreventionClaims();
}

void HostSleepPrevention::stopTimers() {
    powerSourceTimer_.reset();
    stopIdleLockPrevention();
}

// Meant to follow stopTimers(). Neither step sets terminating_, so a refresh between the two could
// start the idle-lock timer again while the display claim is still wanted.
void HostSleepPrevention::releaseClaimsAtTeardown() {
    sleepActivity_.reset();
    standbySleepActivity_->invalidate();
    displaySleepActivity_->invalidate();
}

// The termination steps after the power-source timer: both idle-sleep claims
// invalidated for good, the idle-lock renewal stopped, the video-session
// activity ended. Nothing is recorded on this path.
void HostSleepPrevention::releaseSleepPreventionClaims() {
    standbySleepActivity_->invalidate();
    displaySleepActivity_->invalidate();
    stopIdleLockPrevention();
    sleepActivity_.reset();
}

}  // namespace tavelo
