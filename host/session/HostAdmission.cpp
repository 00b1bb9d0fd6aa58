// Connection admission and the session's life: the active and the pending
// candidate, the Hello and pending timeouts, the stale test, the start of a
// live session and both teardowns, and the retirement of old channels.
#include <algorithm>

#include "host/session/DetachAndStop.h"
#include "host/session/HostController.h"

namespace tavelo {

void HostController::activateSession(const std::shared_ptr<MessageChannel>& channel,
                                     const std::shared_ptr<NWConnectionTransport>& transport,
                                     const std::shared_ptr<RelayTransport>& relayTransport, bool isRelay,
                                     const std::string& status) {
    const uint64_t generation = ++sessionGeneration_;
    noteSessionInbound();
    streaming_->resetClientKeyframeRequestTime();
    inputRouter().beginInputSession(generation);
    microphone().connectionActivated(generation);

    channel_ = channel;
    refreshVideoSubmitSnapshot();
    transport_ = transport;
    currentRelayTransport_ = relayTransport;
    currentSessionIsRelay_ = isRelay;

    pairing_.reset();
    cipher_.reset();
    connectedPeerFingerprint_.reset();
    preAuthStreamState_ = {};
    notices_->forgetAll();

    armHelloTimeout(generation, channel);

    const std::string route = isRelay ? "relay" : "LAN";
    preAuthLog_->record("session", "connection activated route=" + route + " generation=" + std::to_string(generation));
    systemLog("Connection activated route=" + route + " generation=" + std::to_string(generation));

    std::weak_ptr<HostController> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = channel;
    const std::shared_ptr<MainRunLoop> runLoop = mainRunLoop_;
    // State changes reach the main thread through the run loop, so they are
    // handled while a menu is tracked or a panel is up.
    channel->setOnState([weak, weakChannel, generation, runLoop](const TransportState& state) {
        runLoop->perform([weak, weakChannel, generation, state] {
            auto self = weak.lock();
            auto live = weakChannel.lock();
            if (self && live) self->channelState(state, generation, live);
        });
    });
    channel->setOnMessage([weak, weakChannel, generation, runLoop](const FrameHeader& header, ByteReader& reader) {
        std::shared_ptr<MessageChannel> live = weakChannel.lock();
        if (!live) return;
        {
            auto self = weak.lock();
            if (!self) return;
            if (self->handleSessionFrameOffMain(header, reader, generation, live)) return;
        }
        runLoop->perform([weak, weakChannel, generation, header, reader]() mutable {
            auto self = weak.lock();
            auto target = weakChannel.lock();
            if (self && target) self->message(header, reader, generation, target);
        });
    });

    setStatus(status);
}

void HostController::beginPendingSession(const std::shared_ptr<MessageChannel>& channel,
                                         const std::shared_ptr<NWConnectionTransport>& transport,
                                         const std::shared_ptr<RelayTransport>& relayTransport, bool isRelay) {
    const std::string peer = HostWaitingConnections::peerOf(transport, isRelay);
    if (pendingChannel_) {
        if (pendingHello_) {
            // The pending deck is asking or pairing: a connection that has said
            // nothing yet does not displace it.
            waiting_->hold({channel, transport, relayTransport, isRelay, peer});
            return;
        }
        const std::string pendingPeer = HostWaitingConnections::peerOf(pendingTransport_, pendingSessionIsRelay_);
        if (!pendingSessionIsRelay_ && pendingPeer != peer) {
            // A silent LAN candidate from another address keeps its chance to say Hello.
            HostWaitingConnections::Connection aside{pendingChannel_, pendingTransport_, pendingRelayTransport_,
                                                     pendingSessionIsRelay_, pendingPeer};
            clearPendingSession(false, false);
            waiting_->hold(std::move(aside));
        }
    }
    // A relay candidate displaced here leaves no registration behind: one is
    // owed until the pending slot is free again.
    if (pendingChannel_ && pendingSessionIsRelay_ && !relay_->channel()) {
        relay_->oweRegistration();
        relay_->scheduleReRegister(HostRelayRegistration::reRegisterAfterClose);
    }
    clearPendingSession(true, false);
    const uint64_t generation = ++pendingSessionGeneration_;
    pendingChannel_ = channel;
    pendingTransport_ = transport;
    pendingRelayTransport_ = relayTransport;
    pendingSessionIsRelay_ = isRelay;
    pendingHello_.reset();
    pendingClientName_ = defaultDeckName;
    pendingPairing_.reset();

    std::weak_ptr<HostController> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = channel;
    const std::shared_ptr<SerialQueue> main = mainQueue_;
    channel->setOnState([weak, weakChannel, generation, main](const TransportState& state) {
        main->async([weak, weakChannel, generation, state] {
            auto self = weak.lock();
            auto live = weakChannel.lock();
            if (self && live) self->pendingChannelState(state, generation, live);
        });
    });
    channel->setOnMessage([weak, weakChannel, generation, main](const FrameHeader& header, ByteReader& reader) {
        main->async([weak, weakChannel, generation, header, reader]() mutable {
            auto self = weak.lock();
            if (!self) return;
            self->pendingMessage(header, reader, generation, weakChannel.lock());
        });
    });

    if (const auto connected = snapshot()->connectedDevice) {
        setStatus("Another device is asking to connect; keeping " + *connected + " connected.");
    }
    armPendingTimeout(pendingAdmissionTimeout, channel);
}

void HostController::admitLanConnection(const std::shared_ptr<NWConnectionTransport>& connection) {
    auto channel = MessageChannel::create(connection, *env_.scheduler);
    if (channel_) {
        beginPendingSession(channel, connection, nullptr, false);
    } else {
        activateSession(channel, connection, nullptr, false, connectingStatus(false));
    }
}

void HostController::relayPeerJoined(const std::shared_ptr<MessageChannel>& channel,
                                     const std::shared_ptr<RelayTransport>& transport) {
    if (channel_) {
        beginPendingSession(channel, nullptr, transport, true);
    } else {
        activateSession(channel, nullptr, transport, true, connectingStatus(true));
    }
}

std::string HostController::connectingStatus(bool isRelay) {
    return isRelay ? "An iPad is connecting over the internet\u2026" : "An iPad is connecting\u2026";
}

void HostController::waitingMessage(const FrameHeader& header, ByteReader& reader,
                                    const std::shared_ptr<MessageChannel>& channel) {
    // Frames sent before the connection changed places follow it.
    if (channel == channel_) {
        if (!handleSessionFrameOffMain(header, reader, sessionGeneration_, channel)) {
            message(header, reader, sessionGeneration_, channel);
        }
        return;
    }
    if (channel == pendingChannel_) {
        pendingMessage(header, reader, pendingSessionGeneration_, channel);
        return;
    }
    // Only a Hello admits a waiting connection.
    if (header.channel != ChannelID::control || header.type != MessageType::hello) return;
    auto waiting = waiting_->take(channel);
    if (!waiting) return;
    if (!channel_) {
        activateSession(waiting->channel, waiting->transport, waiting->relayTransport, waiting->isRelay,
                        connectingStatus(waiting->isRelay));
        message(header, reader, sessionGeneration_, waiting->channel);
        return;
    }
    if (pendingChannel_ && pendingHello_) {
        waiting_->close(*waiting, "another deck is asking or pairing");
        return;
    }
    beginPendingSession(waiting->channel, waiting->transport, waiting->relayTransport, waiting->isRelay);
    pendingMessage(header, reader, pendingSessionGeneration_, waiting->channel);
}

void HostController::channelState(const TransportState& state, uint64_t generation,
                                  const std::shared_ptr<MessageChannel>& channel) {
    if (generation != sessionGeneration_ || channel != channel_ || !state.isTerminal()) return;
    const std::string g = std::to_string(generation);
    if (state.isFailed()) {
        sessionLog().record("session", "channel failed generation=" + g + " error=" + state.reason());
        systemLog("Session channel failed generation=" + g + ": " + state.reason());
    } else {
        sessionLog().record("session", "channel cancelled generation=" + g);
        systemLog("Session channel cancelled generation=" + g);
    }
    endSession(generation, false);
}

void HostController::pendingChannelState(const TransportState& state, uint64_t generation,
                                         const std::shared_ptr<MessageChannel>& channel) {
    if (generation != pendingSessionGeneration_ || channel != pendingChannel_ || !state.isTerminal()) return;
    clearPendingSession(false, true);
    if (const auto connected = snapshot()->connectedDevice) setStatus("Connected to " + *connected);
}

void HostController::armHelloTimeout(uint64_t generation, const std::shared_ptr<MessageChannel>& channel) {
    std::weak_ptr<HostController> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = channel;
    helloTimeoutWorkItem_.schedule(*mainQueue_, helloTimeout, [weak, weakChannel, generation] {
        auto self = weak.lock();
        auto live = weakChannel.lock();
        if (!self || !live) return;
        if (generation != self->sessionGeneration_ || live != self->channel_) return;
        if (self->pairing_ || self->cipher_) return;  // a Hello has started pairing
        const auto seconds = std::to_string(static_cast<int>(helloTimeout));
        self->preAuthLog_->record("session", "no Hello within " + seconds + "s; closing generation=" +
                                                    std::to_string(generation));
        self->systemLog("No Hello within " + seconds + "s; closing generation=" + std::to_string(generation));
        self->endSession(generation, false);
    });
}

void HostController::armActivePairingTimeout(uint64_t generation, const std::shared_ptr<MessageChannel>& channel) {
    std::weak_ptr<HostController> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = channel;
    // The Hello timeout's slot: pairing success and every teardown cancel it.
    helloTimeoutWorkItem_.schedule(*mainQueue_, activePairingTimeout, [weak, weakChannel, generation] {
        auto self = weak.lock();
        auto live = weakChannel.lock();
        if (!self || !live) return;
        if (generation != self->sessionGeneration_ || live != self->channel_ || self->cipher_) return;
        const auto seconds = std::to_string(static_cast<int>(activePairingTimeout));
        self->preAuthLog_->record("session", "pairing not finished within " + seconds + "s; closing generation=" +
                                                 std::to_string(generation));
        self->systemLog("Pairing not finished within " + seconds + "s; closing generation=" +
                        std::to_string(generation));
        self->pairing_.reset();
        self->endSession(generation, true);
    });
}

void HostController::armPendingTimeout(double seconds, const std::shared_ptr<MessageChannel>& channel) {
    std::weak_ptr<HostController> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = channel;
    pendingTimeoutWorkItem_.schedule(*mainQueue_, seconds, [weak, weakChannel] {
        auto self = weak.lock();
        auto live = weakChannel.lock();
        if (!self || !live || live != self->pendingChannel_) return;
        self->preAuthLog_->record("session", "pending connection timed out");
        self->clearPendingSession(true, true);
        if (const auto connected = self->snapshot()->connectedDevice) self->setStatus("Connected to " + *connected);
    });
}

void HostController::clearPendingSession(bool stop, bool reRegisterRelay) {
    pendingTimeoutWorkItem_.cancel();
    if (stop) detachAndStop(pendingChannel_);
    pendingChannel_.reset();
    pendingTransport_.reset();
    pendingRelayTransport_.reset();
    pendingHello_.reset();
    pendingClientName_ = defaultDeckName;
    pendingPairing_.reset();
    pendingPairingReceivedBegin_ = false;
    const bool wasRelay = std::exchange(pendingSessionIsRelay_, false);
    // A relay deck that was turned away or gave up can reach the host again;
    // so can one whose registration a displaced relay candidate had used.
    if (reRegisterRelay && (wasRelay || relay_->registrationOwed()) && !relay_->channel()) {
        relay_->scheduleReRegister(HostRelayRegistration::reRegisterAfterClose);
    }
}

platform::DiagnosticSink& HostController::sessionLog() {
    if (cipher_) return *diagnosticLog_;
    return *preAuthLog_;
}

void HostController::noteSessionInbound() {
    const auto clock = env_.scheduler->clock();
    const double uptime = clock->uptime();
    const WallTime now = clock->now();
    std::lock_guard guard(sessionInboundLock_);
    lastSessionInboundUptime_ = uptime;
    lastSessionInboundDate_ = now;
}

bool HostController::activeSessionLooksStale() const {
    if (!snapshot()->connectedDevice || !channel_) return false;
    const auto clock = env_.scheduler->clock();
    double lastUptime = 0;
    WallTime lastDate{};
    {
        std::lock_guard guard(sessionInboundLock_);
        lastUptime = lastSessionInboundUptime_;
        lastDate = lastSessionInboundDate_;
    }
    if (clock->uptime() - lastUptime > staleSessionSeconds) return true;
    return std::chrono::duration<double>(clock->now() - lastDate).count() > staleSessionSeconds;
}

void HostController::refreshVideoSubmitSnapshot() { streaming_->refreshVideoSubmitSnapshot(channel_, sessionGeneration_); }

void HostController::beginSession() {
    std::weak_ptr<HostController> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = channel_;
    const uint64_t generation = sessionGeneration_;
    mainQueue_->async([weak, weakChannel, generation] {
        auto self = weak.lock();
        auto channel = weakChannel.lock();
        if (self && channel) self->runBeginSession(generation, channel);
    });
}

void HostController::runBeginSession(uint64_t generation, const std::shared_ptr<MessageChannel>& channel) {
    if (sleepPrevention_->isTerminating() || generation != sessionGeneration_ || channel != channel_ || !cipher_) return;
    streaming_->setDisplayCaptureTarget(false, true);
    input_->updatePointerDisplay(streaming_->pointerDisplayID());
    streaming_->startCursorChannelIfSupported(channel, clientCapabilities_);
    audio_->sessionDidBegin(channel, clientCapabilities_, currentSessionIsRelay_);
    microphone().sessionDidBegin(channel, clientCapabilities_, generation);
    noteRemoteInput(true);  // a new session wakes the display
    const std::string name = clientName_;
    updatePublished([&](HostPublishedState& s) { s.connectedDevice = name; });
    refreshSessionSleepActivity();
    const bool trusted = env_.permissions->accessibilityTrusted();
    updatePublished([&](HostPublishedState& s) { s.accessibilityGranted = trusted; });
    const std::string status = streaming_->connectedStatus(name);
    updatePublished([&](HostPublishedState& s) { s.statusText = status; });
    streaming_->sendDisplayList();
    streaming_->sendDisplayGeometry();
    refreshPermissionNotices();
    applyPreAuthStreamState();
    streaming_->cancelVirtualDisplayRemoval();
    // The registration this session came through, if any, is open again shortly.
    if (!relay_->channel() && !pendingChannel_) relay_->scheduleReRegister(HostRelayRegistration::reRegisterAfterSessionBegan);
}

void HostController::endSession(std::optional<uint64_t> generation, bool retireChannel) {
    std::weak_ptr<HostController> weak = weak_from_this();
    mainQueue_->async([weak, generation, retireChannel] {
        if (auto self = weak.lock()) self->runEndSession(generation, retireChannel);
    });
}

void HostController::runEndSession(std::optional<uint64_t> generation, bool retireChannel) {
    if (generation && *generation != sessionGeneration_) return;
    platform::DiagnosticSink& log = sessionLog();

    helloTimeoutWorkItem_.cancel();
    connectedPeerFingerprint_.reset();
    preAuthStreamState_ = {};

    if (currentSessionIsRelay_ && streaming_->hasVideoSender()) {
        streaming_->holdVideoWarm();
    } else {
        streaming_->stopVideo(true);
    }
    streaming_->cancelDisplayChangeWork();

    lan_->resetDatagramLane();
    relay_->stopLane();

    currentRelayTransport_.reset();
    transport_.reset();

    if (channel_) {
        if (retireChannel) {
            // A connection that never authenticated is closed once its last answer has gone.
            retire(channel_, !cipher_);
        } else {
            detachAndStop(channel_);
        }
    }
    focus_->restoreFocusedWindows();
    input_->resetPointerSession();
    input_->clearPointerMappingRect();
    sleepPrevention_->dropSessionSleepActivity();  // the video-session activity

    channel_.reset();
    refreshVideoSubmitSnapshot();
    pairing_.reset();
    cipher_.reset();

    inputRouter().endInputSession(false);
    streaming_->stopCursorChannel();
    audio_->sessionDidEnd();
    microphone().sessionDidEnd();
    input_->releaseAllPointerInput();
    input_->releaseAllKeys();
    pendingClipboard_.reset();

    resetFocusAndStream(true);
    updatePublished([](HostPublishedState& s) { s.connectedDevice.reset(); });
    streaming_->scheduleDeckVirtualDisplayRemoval("session ended");
    streaming_->scheduleExternalDesktopRemoval();
    const std::string waiting = lan_->waitingStatus();
    updatePublished([&](HostPublishedState& s) { s.statusText = waiting; });
    currentSessionIsRelay_ = false;
    if (!relay_->channel()) relay_->scheduleReRegister(HostRelayRegistration::reRegisterAfterClose);
    sleepPrevention_->refreshStandbySleepActivity();
    rebuildUDPLaneIfDeferred();

    log.record("session", "session ended generation=" + std::to_string(sessionGeneration_));
    systemLog("Session ended generation=" + std::to_string(sessionGeneration_));
}

void HostController::resetFocusAndStream(bool clearCaptureRegion) {
    focus_->resetForSessionEnd();
    streaming_->resetStreamForSessionEnd(clearCaptureRegion);
    inputRouter().setEscapeExitsFullscreen(false);
    notices_->forgetAll();
}

void HostController::replaceCurrentConnectionIfNeeded() {
    if (!channel_) return;
    helloTimeoutWorkItem_.cancel();
    connectedPeerFingerprint_.reset();
    preAuthStreamState_ = {};
    streaming_->stopVideo(true);
    audio_->sessionDidEnd();
    microphone().sessionDidEnd();
    focus_->restoreFocusedWindows();
    input_->resetPointerSession();
    channel_->setOnState(nullptr);
    channel_->setOnMessage(nullptr);
    channel_->stop();
    lan_->resetDatagramLane();
    relay_->stopLane();
    currentRelayTransport_.reset();
    input_->releaseAllPointerInput();
    input_->releaseAllKeys();
    pendingClipboard_.reset();
    pairing_.reset();
    cipher_.reset();
    inputRouter().endInputSession(false);
    streaming_->stopCursorChannel();
    transport_.reset();
    updatePublished([](HostPublishedState& s) { s.connectedDevice.reset(); });
    streaming_->scheduleDeckVirtualDisplayRemoval("session replaced");
    streaming_->scheduleExternalDesktopRemoval();
    resetFocusAndStream(false);
    endSessionSleepActivity();
}

}  // namespace tavelo
