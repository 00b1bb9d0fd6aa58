// What a transport recovery rebuilds: the partial rebuild that keeps a live
// session, the full rebuild, the rebuild of the relay registration with the
// listener, and the LAN datagram lane rebuilt once a kept session has ended.
#include <chrono>

#include "host/session/HostController.h"

namespace tavelo {

namespace {

void rebuildRelayRegistrationAndListener(HostRelayRegistration& relay, HostLanPresence& lan) {
    relay.discardForRebuild();
    lan.stopListenerForRebuild();
    lan.startListener();
    relay.start();
}

}  // namespace

void HostController::performTransportRecovery(const std::string& reason) {
    // The wall clock, not uptime: time spent asleep counts.
    const WallTime lastInbound = slots_->lastInboundDate();
    const double silence = std::chrono::duration<double>(env_.scheduler->clock()->now() - lastInbound).count();
    const bool connected = snapshot()->connectedDevice.has_value();
    const bool live = connected && slots_->activeChannel() && slots_->cipher() &&
                      silence <= HostSessionSlots::staleSessionSeconds;

    if (live) {
        diagnosticLog_->record("recovery", "listener/relay rebuild reason=" + reason + "; live session preserved");
        systemLog("Rebuilding listener/relay only (" + reason + "); live session preserved");
        admission_->clearPendingSession(true, false);
        rebuildRelayRegistrationAndListener(*relay_, *lan_);
        // The LAN datagram lane keeps carrying the session; it is rebuilt when the session ends.
        recovery_->setLaneRebuildDeferred(true);
        return;
    }

    streaming_->cancelCaptureRecovery();  // and the capture refresh
    streaming_->resetCaptureRecoveryAttempt();
    const bool active = slots_->activeChannel() != nullptr || connected;
    diagnosticLog_->record("recovery", "transport rebuild started reason=" + reason +
                                           " activeSession=" + (active ? "true" : "false"));
    systemLog("Transport rebuild started (" + reason + ", active=" + (active ? "true" : "false") + ")");
    // Every callback of the old session is dropped from here on.
    slots_->nextGeneration();
    admission_->clearPendingSession(true, false);
    if (slots_->activeChannel()) {
        admission_->replaceCurrentConnectionIfNeeded();
        slots_->dropActiveChannel();
        refreshVideoSubmitSnapshot();
    } else {
        // What a session whose channel is already gone may have left behind.
        streaming_->stopVideo(true);
        relay_->stopLane();
        slots_->dropActiveTransports();
        slots_->dropActivePairingAndCipher();
        updatePublished([](HostPublishedState& s) { s.connectedDevice.reset(); });
        streaming_->clearExternalDisplay1080p();
        streaming_->scheduleDeckVirtualDisplayRemoval("transport rebuild");
        streaming_->scheduleExternalDesktopRemoval();
        sleepPrevention_->dropSessionSleepActivity();  // the video-session activity
    }
    slots_->clearActiveRoute();
    recovery_->setLaneRebuildDeferred(false);
    lan_->stopDatagramLaneForRebuild();
    // Set at once; the listener's start below queues the waiting line that replaces it.
    const std::string recovering = "Recovering remote access after " + reason + "\u2026";
    updatePublished([&](HostPublishedState& s) { s.statusText = recovering; });
    sleepPrevention_->refreshStandbySleepActivity();
    lan_->startDatagramLane();
    rebuildRelayRegistrationAndListener(*relay_, *lan_);
    diagnosticLog_->record("recovery", "transport rebuild completed");
    systemLog("Transport rebuild completed");
}

void HostController::rebuildUDPLaneIfDeferred() {
    if (!recovery_->laneRebuildDeferred() || !started_) return;
    if (snapshot()->connectedDevice && slots_->activeChannel()) return;
    recovery_->setLaneRebuildDeferred(false);
    diagnosticLog_->record("recovery", "deferred UDP lane rebuild");
    lan_->stopDatagramLaneForRebuild();
    lan_->startDatagramLane();
}

}  // namespace tavelo
