// Transport recovery: network-path snapshots, the coalesced recovery after a
// path change or a wake, the partial rebuild that keeps a live session, the
// full rebuild, and the rebuild of the relay registration with the listener.
#include <chrono>

#include "host/session/HostController.h"

namespace tavelo {

void HostController::startNetworkPathMonitoring() {
    if (networkPathMonitorStarted_) return;
    networkPathMonitorStarted_ = true;
    if (!env_.networkPaths) return;
    std::weak_ptr<HostController> weak = weak_from_this();
    const std::shared_ptr<SerialQueue> pathQueue = networkPathMonitorQueue_;
    const std::shared_ptr<SerialQueue> main = mainQueue_;
    networkPathWatch_ = env_.networkPaths->watchPath([weak, pathQueue, main](const platform::NetworkPath& path) {
        pathQueue->async([weak, main, path] {
            const NetworkPathSnapshot snapshot = NetworkPathSnapshot::from(path);
            main->async([weak, snapshot] {
                if (auto self = weak.lock()) self->networkPathChanged(snapshot);
            });
        });
    });
}

void HostController::networkPathChanged(const NetworkPathSnapshot& snapshot) {
    if (!started_) return;
    const std::optional<NetworkPathSnapshot> previous = std::exchange(lastNetworkPathSnapshot_, snapshot);
    if (previous && *previous == snapshot) return;
    const std::string description = snapshot.diagnosticDescription();
    diagnosticLog_->record("network", description);
    systemLog("Network path changed: " + description);
    if (!previous) return;  // the first report after start
    if (snapshot.satisfied) {
        scheduleTransportRecovery(pathChangeRecoveryReason, pathChangeRecoveryDelay);
    } else {
        // Nothing is rebuilt while the network is unavailable; the next satisfied path does it.
        streaming_->clearRetainedCaptureFrame("network unavailable");
    }
}

void HostController::scheduleTransportRecovery(const std::string& reason, double delay) {
    if (!started_) return;
    transportRecoveryReasons_.insert(reason);
    std::weak_ptr<HostController> weak = weak_from_this();
    transportRecoveryWorkItem_.schedule(*mainQueue_, delay, [weak] {
        if (auto self = weak.lock()) self->performTransportRecovery();
    });
}

void HostController::performTransportRecovery() {
    if (!started_) return;
    transportRecoveryWorkItem_.cancel();
    std::string reason;
    for (const auto& item : transportRecoveryReasons_) {  // a std::set: ascending order
        if (!reason.empty()) reason += ", ";
        reason += item;
    }
    transportRecoveryReasons_.clear();

    // The wall clock, not uptime: time spent asleep counts.
    WallTime lastInbound;
    {
        std::lock_guard guard(sessionInboundLock_);
        lastInbound = lastSessionInboundDate_;
    }
    const double silence = std::chrono::duration<double>(env_.scheduler->clock()->now() - lastInbound).count();
    const bool connected = snapshot()->connectedDevice.has_value();
    const bool live = connected && channel_ && cipher_ && silence <= staleSessionSeconds;

    if (live) {
        diagnosticLog_->record("recovery", "listener/relay rebuild reason=" + reason + "; live session preserved");
        systemLog("Rebuilding listener/relay only (" + reason + "); live session preserved");
        clearPendingSession(true, false);
        rebuildRelayRegistrationAndListener();
        // The LAN datagram lane keeps carrying the session; it is rebuilt when the session ends.
        udpLaneRebuildPending_ = true;
        return;
    }

    streaming_->cancelCaptureRecovery();  // and the capture refresh
    streaming_->resetCaptureRecoveryAttempt();
    const bool active = channel_ != nullptr || connected;
    diagnosticLog_->record("recovery", "transport rebuild started reason=" + reason +
                                           " activeSession=" + (active ? "true" : "false"));
    systemLog("Transport rebuild started (" + reason + ", active=" + (active ? "true" : "false") + ")");
    // Every callback of the old session is dropped from here on.
    ++sessionGeneration_;
    clearPendingSession(true, false);
    if (channel_) {
        replaceCurrentConnectionIfNeeded();
        channel_.reset();
        refreshVideoSubmitSnapshot();
    } else {
        // What a session whose channel is already gone may have left behind.
        streaming_->stopVideo(true);
        ++relayUdpLaneGeneration_;
        if (auto lane = std::exchange(relayUdpLane_, nullptr)) lane->stop();
        currentRelayTransport_.reset();
        transport_.reset();
        pairing_.reset();
        cipher_.reset();
        updatePublished([](HostPublishedState& s) { s.connectedDevice.reset(); });
        streaming_->clearExternalDisplay1080p();
        streaming_->scheduleDeckVirtualDisplayRemoval("transport rebuild");
        streaming_->scheduleExternalDesktopRemoval();
        sleepActivity_.reset();  // the video-session activity
    }
    currentSessionIsRelay_ = false;
    udpLaneRebuildPending_ = false;
    stopUDPLaneForRebuild();
    // Set at once; the listener's start below queues the waiting line that replaces it.
    const std::string recovering = "Recovering remote access after " + reason + "\u2026";
    updatePublished([&](HostPublishedState& s) { s.statusText = recovering; });
    refreshStandbySleepActivity();
    startUDPLane();
    rebuildRelayRegistrationAndListener();
    diagnosticLog_->record("recovery", "transport rebuild completed");
    systemLog("Transport rebuild completed");
}

void HostController::rebuildRelayRegistrationAndListener() {
    relayRegisterWorkItem_.cancel();
    // The discarded registration reports nothing.
    if (auto relay = std::exchange(relayChannel_, nullptr)) {
        relay->setOnState(nullptr);
        relay->setOnMessage(nullptr);
        relay->stop();
    }
    relayTransport_.reset();
    updatePublished([](HostPublishedState& s) { s.relayOnline = false; });
    setRelayRegistration(RelayRegistration::notRegistered);
    stopListenerForRebuild();
    startListener();
    startRelayRegistration();
}

}  // namespace tavelo
