// The power policy: the user's sleep and lock mode, the idle-lock renewal, the
// video-session activity, the power-source sample and the remote wake.
#include "host/session/HostController.h"

namespace tavelo {

namespace {

constexpr double idleLockRenewalInterval = 20.0;
constexpr double powerSourceInterval = 30.0;
constexpr const char* standbyReason = "Tavelo user enabled Prevent Computer Sleep";
constexpr const char* displayReason = "Tavelo user enabled Prevent Automatic Lock";
constexpr const char* videoSessionReason = "Tavelo video session";
constexpr const char* idleLockAssertionName = "Tavelo prevent automatic lock";

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

void HostController::buildSleepPrevention() {
    power_ = env_.power ? env_.power : platform::unavailablePower();
    remoteWakeCoordinator_ =
        std::make_shared<RemoteWakeCoordinator>(power_, env_.scheduler->clock(), mainQueue_);
    auto release = [](PowerActivityToken activity) { activity.reset(); };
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

void HostController::startPowerSourceTimer() {
    std::weak_ptr<HostController> weak = weak_from_this();
    powerSourceTimer_ = std::make_unique<RepeatingTimer>(mainRunLoop_, TimerMode::defaultMode,
                                                         env_.scheduler->clock(), [weak] {
                                                             if (auto self = weak.lock()) self->refreshStandbySleepActivity();
                                                         });
    powerSourceTimer_->start(powerSourceInterval, powerSourceInterval);
}

bool HostController::isOnACPower() {
    const auto type = power_->providingPowerSourceType();
    return type && *type == platform::acPowerSourceType;
}

void HostController::refreshStandbySleepActivity() {
    if (sleepPreventionIsTerminating_) return;

    // The power source is only recorded; it changes no decision here.
    const bool onAC = isOnACPower();
    if (!lastKnownACPower_ || *lastKnownACPower_ != onAC) {
        lastKnownACPower_ = onAC;
        const char* source = onAC ? "AC" : "battery";
        diagnosticLog_->record("power", std::string("power source=") + source);
        systemLog(std::string("Power source changed: ") + source);
    }

    const SleepPreventionMode mode = snapshot()->sleepPreventionMode;
    const bool awake = started_ && !systemIsSuspending_;

    const bool standbyBefore = standbySleepActivity_->isActive();
    standbySleepActivity_->update(mode != SleepPreventionMode::systemDefault, awake, false);
    const bool standbyAfter = standbySleepActivity_->isActive();
    if (standbyBefore && !standbyAfter) {
        diagnosticLog_->record("power", "user standby idle-sleep assertion released");
    } else if (!standbyBefore && standbyAfter) {
        diagnosticLog_->record("power", "user standby idle-system-sleep assertion acquired");
        systemLog("User idle-system-sleep assertion acquired");
    }

    const bool displayBefore = displaySleepActivity_->isActive();
    displaySleepActivity_->update(mode == SleepPreventionMode::preventLock, awake && workspaceSessionIsActive_, false);
    const bool displayAfter = displaySleepActivity_->isActive();
    if (displayBefore != displayAfter) {
        diagnosticLog_->record("power", std::string("user display-sleep prevention=") + boolText(displayAfter));
    }

    if (displaySleepActivity_->isActive()) {
        if (!idleLockTimer_) {
            // Common modes: the renewal also runs while a menu is open.
            std::weak_ptr<HostController> weak = weak_from_this();
            idleLockTimer_ = std::make_unique<RepeatingTimer>(mainRunLoop_, TimerMode::common, env_.scheduler->clock(),
                                                              [weak] {
                                                                  if (auto self = weak.lock()) self->renewIdleLockPrevention();
                                                              });
            idleLockTimer_->start(idleLockRenewalInterval, idleLockRenewalInterval);
        }
        renewIdleLockPrevention();
    } else {
        stopIdleLockPrevention();
    }
}

void HostController::renewIdleLockPrevention() {
    const bool allowed = !sleepPreventionIsTerminating_ &&
                         snapshot()->sleepPreventionMode == SleepPreventionMode::preventLock && !systemIsSuspending_ &&
                         workspaceSessionIsActive_;
    if (allowed) {
        // Declared only for a session that owns the screen and is not locked;
        // an unreadable session releases.
        const auto session = power_->currentSession();
        if (session && session->onConsole && !session->screenLocked) {
            const int status =
                power_->declareUserActivity(idleLockAssertionName, platform::UserActivityType::local, idleLockAssertionID_);
            if (status != 0) {
                diagnosticLog_->record("power", "idle-lock activity failed status=" + std::to_string(status));
            }
            return;
        }
    }
    // The timer keeps running: prevention resumes on a later tick.
    if (idleLockAssertionID_ != 0) {
        power_->releaseAssertion(idleLockAssertionID_);
        idleLockAssertionID_ = 0;
    }
}

void HostController::stopIdleLockPrevention() {
    idleLockTimer_.reset();
    if (idleLockAssertionID_ != 0) {
        power_->releaseAssertion(idleLockAssertionID_);
        idleLockAssertionID_ = 0;
    }
}

void HostController::refreshSessionSleepActivity() {
    const bool wanted =
        !sleepPreventionIsTerminating_ && snapshot()->connectedDevice && cipher_ && streaming_->videoRequested();
    if (wanted && !sleepActivity_) {
        sleepActivity_ = power_->beginActivity(
            platform::activity_options::userInitiatedAllowingIdleSystemSleep | platform::activity_options::latencyCritical,
            videoSessionReason);
        diagnosticLog_->record("power", "streaming activity acquired; sleep follows user mode");
    } else if (!wanted && sleepActivity_) {
        sleepActivity_.reset();
        diagnosticLog_->record("power", std::string("streaming activity released videoRequested=") +
                                            boolText(streaming_->videoRequested()));
    }
    refreshStandbySleepActivity();
}

void HostController::endSessionSleepActivity() {
    sleepActivity_.reset();
    refreshStandbySleepActivity();
}

void HostController::setSleepPreventionMode(SleepPreventionMode mode) {
    if (sleepPreventionIsTerminating_) return;
    if (mode != snapshot()->sleepPreventionMode) {
        updatePublished([&](HostPublishedState& s) { s.sleepPreventionMode = mode; });
        env_.settings->setString(sleep_prevention_keys::mode, std::string(rawValue(mode)));
        diagnosticLog_->record("power", "user sleep-mode=" + std::string(rawValue(mode)));
    }
    refreshStandbySleepActivity();
}

// The termination steps after the power-source timer: both idle-sleep claims
// invalidated for good, the idle-lock renewal stopped, the video-session
// activity ended. Nothing is recorded on this path.
void HostController::releaseSleepPreventionClaims() {
    standbySleepActivity_->invalidate();
    displaySleepActivity_->invalidate();
    stopIdleLockPrevention();
    sleepActivity_.reset();
}

}  // namespace tavelo
