// Start-up, what the workspace's events change, the permission poll and the teardown.
#include "host/session/HostController.h"

namespace tavelo {

namespace {

// Seconds, given to the accessibility timer for both arguments of its start. It bounds how long a
// permission changed in the system settings can go unseen by the published state.
constexpr double permissionPollInterval = 2.0;
// Seconds to hold back a capture refresh after the screens wake or the workspace session becomes
// active again.
constexpr double workspaceCaptureRefreshDelay = 0.35;

}  // namespace

using platform::WorkspaceEvent;

// Runs its body once: a second call finds started_ set and returns. A call while the app is
// terminating also returns, but leaves started_ false. The controller must already be owned by a
// shared_ptr, because weak_from_this below gives an empty pointer otherwise and the permission
// poll would then do nothing.
void HostController::start() {
    if (started_ || sleepPrevention_->isTerminating()) return;
    started_ = true;

    // Fresh secrets; neither is ever logged.
    responder_->issueSecrets();
    updatePublished([&](HostPublishedState& s) { s.pairedDevices = pairedDeviceRegistry_->devices(); });
    responder_->reconcileTrustWithRegistry();
    const bool trusted = env_.permissions->accessibilityTrusted();
    updatePublished([&](HostPublishedState& s) { s.accessibilityGranted = trusted; });

    diagnosticLog_->record("lifecycle", "host started");
    systemLog("Host lifecycle started");

    microphone().start();
    workspace_->start();
    recovery_->startMonitoring();
    sleepPrevention_->refreshStandbySleepActivity();
    sleepPrevention_->startPowerSourceTimer();
    lan_->startDatagramLane();
    lan_->startListener();
    // Internet reach is claimed only once a registration has reached the relay.
    setRelayRegistration(RelayRegistration::notRegistered);
    relay_->start();

    std::weak_ptr<HostController> weak = weak_from_this();
    // The controller owns the timer, so the callback holds the controller weakly; a strong pointer
    // here would form a cycle and the destructor would never run.
    accessibilityTimer_ = std::make_unique<RepeatingTimer>(env_.scheduler->mainRunLoop(), TimerMode::defaultMode,
                                                           env_.scheduler->clock(), [weak] {
                                                               if (auto self = weak.lock()) self->pollPermissions();
                                                           });
    accessibilityTimer_->start(permissionPollInterval, permissionPollInterval);

    // This looks at the published flag and does not ask the system. The system's answer for screen
    // recording is first read here by pollPermissions.
    if (!snapshot()->screenRecordingGranted) {
        diagnosticLog_->record("lifecycle", "screen recording permission missing at start");
    }
}

// Reads both permissions now and applies them later on the main queue, so the values are captured
// by copy. Notices are refreshed only after a difference, which keeps a steady poll from sending
// the same notice every two seconds. If both flags flip between two polls, the state is published
// twice but the notices are refreshed once.
void HostController::pollPermissions() {
    const bool accessibility = env_.permissions->accessibilityTrusted();
    const bool screenRecording = env_.permissions->screenCaptureAccess();
    // Applied in a block of its own, never inside the timer's callback.
    std::weak_ptr<HostController> weak = weak_from_this();
    mainQueue_->async([weak, accessibility, screenRecording] {
        auto self = weak.lock();
        if (!self) return;
        bool changed = false;
        // Compared with the state as it is when the block runs, not when the poll read the system,
        // since a permission request may have published a newer value in between.
        if (self->snapshot()->accessibilityGranted != accessibility) {
            self->updatePublished([&](HostPublishedState& s) { s.accessibilityGranted = accessibility; });
            changed = true;
        }
        if (self->snapshot()->screenRecordingGranted != screenRecording) {
            self->updatePublished([&](HostPublishedState& s) { s.screenRecordingGranted = screenRecording; });
            changed = true;
        }
        if (changed) self->refreshPermissionNotices();
    });
}

// Turns each workspace event into calls on the subsystems. The switch has no default, so an event
// without a case of its own is ignored.
void HostController::workspaceChanged(WorkspaceEvent event) {
    switch (event) {
        case WorkspaceEvent::willSleep:
            sleepPrevention_->refreshStandbySleepActivity();
            // A refresh still waiting from an earlier wake must not start capture work while the
            // system goes to sleep.
            streaming_->cancelCaptureRefresh();
            // No recovery scheduled before sleep survives it.
            recovery_->cancel();
            streaming_->clearRetainedCaptureFrame("system will sleep");
            microphone().systemWillSleep();
            diagnosticLog_->record("power", "system will sleep");
            systemLog("System will sleep");
            break;
        case WorkspaceEvent::didWake:
            streaming_->cancelCaptureRefresh();
            diagnosticLog_->record("power", "system did wake");
            systemLog("System did wake; scheduling transport rebuild");
            // The rebuild is scheduled, not run here. When performTransportRecovery decides what
            // to keep, it counts the time asleep as silence, so a session last heard from longer
            // ago than staleSessionSeconds gets the full rebuild even if its channel still exists.
            recovery_->schedule(HostTransportRecovery::wakeRecoveryReason, HostTransportRecovery::wakeRecoveryDelay);
            sleepPrevention_->refreshStandbySleepActivity();
            break;
        case WorkspaceEvent::screensDidWake:
            scheduleCaptureRefresh("screens woke", workspaceCaptureRefreshDelay);
            break;
        case WorkspaceEvent::sessionDidBecomeActive:
            sleepPrevention_->refreshStandbySleepActivity();
            diagnosticLog_->record("workspace", "session became active");
            systemLog("Workspace session became active");
            scheduleCaptureRefresh("workspace session active", workspaceCaptureRefreshDelay);
            break;
        case WorkspaceEvent::sessionDidResignActive:
            sleepPrevention_->refreshStandbySleepActivity();
            diagnosticLog_->record("workspace", "session resigned active");
            systemLog("Workspace session resigned active");
            // Drops the retained frame and schedules no refresh; the next one comes with
            // sessionDidBecomeActive.
            streaming_->clearRetainedCaptureFrame("workspace session inactive");
            break;
        case WorkspaceEvent::screenParametersChanged:
            streaming_->scheduleDisplayRecovery();
            break;
        case WorkspaceEvent::applicationActivated:
            focus_->applicationActivated();
            break;
        case WorkspaceEvent::hostWindowBecameKey:
            focus_->hostWindowBecameKey();
            break;
    }
}

// The teardown. It neither stops the audio streamer, the microphone or the
// video pipeline nor tells a connected deck anything.
HostController::~HostController() {
    // Cleared first, so that rebuildUDPLaneIfDeferred returns early should a step below reach it.
    // By now no weak pointer to the controller can be locked: queued blocks return at once, and
    // the session views answer with their fallback values instead of calling back in.
    started_ = false;

    // Delayed work is cancelled before the shutdowns below, so that no pending recovery or LAN
    // restart brings back what they close.
    recovery_->cancel();
    streaming_->cancelCaptureRecovery();
    focus_->cancelFocusLayoutTransitionTimeout();
    lan_->cancelRestart();

    admission_->shutdown();
    relay_->shutdown();
    lan_->shutdown();

    accessibilityTimer_.reset();
    sleepPrevention_->stopTimers();
    recovery_->stopMonitoring();  // the network path monitor

    // The video pipeline is not stopped here, so its capture handlers are detached instead.
    streaming_->detachCaptureHandlers();

    workspace_->stop();

    // The video-session activity ends, then both idle-sleep claims.
    sleepPrevention_->releaseClaimsAtTeardown();
    input_->releaseAllPointerInput();
    focus_->invalidateWindowFocusTimer();
}

}  // namespace tavelo
