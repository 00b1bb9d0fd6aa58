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
    const uint64_t generation = slots_->nextGeneration();
    slots_->noteInbound();
    streaming_->resetClientKeyframeRequestTime();
    inputRouter().beginInputSession(generation);
    microphone().connectionActivated(generation);

    slots_->activate({channel, transport, relayTransport, isRelay});
    refreshVideoSubmitSnapshot();
    handshake_->forgetKeptRequests();
    notices_->forgetAll();

    slots_->armHelloTimeout(generation, channel);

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
            if (self->handshake_->activeFrameOffMain(header, reader, generation, live)) return;
        }
        runLoop->perform([weak, weakChannel, generation, header, reader]() mutable {
            auto self = weak.lock();
            auto target = weakChannel.lock();
            if (self && target) self->handshake_->activeFrame(header, reader, generation, target);
        });
    });

    setStatus(status);
}

void HostController::beginPendingSession(const std::shared_ptr<MessageChannel>& channel,
                                         const std::shared_ptr<NWConnectionTransport>& transport,
                                         const std::shared_ptr<RelayTransport>& relayTransport, bool isRelay) {
    const std::string peer = HostWaitingConnections::peerOf(transport, isRelay);
    if (slots_->pendingChannel()) {
        if (slots_->pendingDeckIsAsking()) {
            // The pending deck is asking or pairing, or its Hello is on the
            // way: a connection that has said nothing yet does not displace it.
            waiting_->hold({channel, transport, relayTransport, isRelay, peer});
            return;
        }
        const std::string pendingPeer =
            HostWaitingConnections::peerOf(slots_->pendingConnection().transport, slots_->pendingConnection().isRelay);
        if (!slots_->pendingConnection().isRelay && pendingPeer != peer) {
            // A silent LAN candidate from another address keeps its chance to say Hello.
            const auto& pending = slots_->pendingConnection();
            HostWaitingConnections::Connection aside{pending.channel, pending.transport, pending.relayTransport,
                                                     pending.isRelay, pendingPeer};
            clearPendingSession(false, false);
            waiting_->hold(std::move(aside));
        }
    }
    // A relay candidate displaced here leaves no registration behind: one is
    // owed until the pending slot is free again.
    if (slots_->pendingChannel() && slots_->pendingConnection().isRelay && !relay_->channel()) {
        relay_->oweRegistration();
        relay_->scheduleReRegister(HostRelayRegistration::reRegisterAfterClose);
    }
    clearPendingSession(true, false);
    const uint64_t generation = slots_->beginPending({channel, transport, relayTransport, isRelay});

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
            self->handshake_->pendingFrame(header, reader, generation, weakChannel.lock());
        });
    });

    if (const auto connected = snapshot()->connectedDevice) {
        setStatus("Another device is asking to connect; keeping " + *connected + " connected.");
    }
    slots_->armPendingTimeout(HostSessionSlots::pendingAdmissionTimeout, channel);
}

void HostController::admitLanConnection(const std::shared_ptr<NWConnectionTransport>& connection) {
    auto channel = MessageChannel::create(connection, *env_.scheduler);
    if (slots_->activeChannel()) {
        beginPendingSession(channel, connection, nullptr, false);
    } else {
        activateSession(channel, connection, nullptr, false, connectingStatus(false));
    }
}

void HostController::relayPeerJoined(const std::shared_ptr<MessageChannel>& channel,
                                     const std::shared_ptr<RelayTransport>& transport) {
    if (slots_->activeChannel()) {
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
    if (channel == slots_->activeChannel()) {
        if (!handshake_->activeFrameOffMain(header, reader, slots_->generation(), channel)) {
            handshake_->activeFrame(header, reader, slots_->generation(), channel);
        }
        return;
    }
    if (channel == slots_->pendingChannel()) {
        handshake_->pendingFrame(header, reader, slots_->pendingGeneration(), channel);
        return;
    }
    // Only a Hello admits a waiting connection; one already in line keeps its first.
    if (header.channel != ChannelID::control || header.type != MessageType::hello) return;
    if (waiting_->isInLine(channel)) return;
    auto waiting = waiting_->take(channel);
    if (!waiting) return;
    // Decks that said Hello earlier and wait for their turn go first: this one
    // joins the end of the line.
    if (waiting_->hasDeckInLine()) {
        waiting_->waitInLine(std::move(*waiting), header, reader);
        scheduleAdmitNextWaitingDeck();
        return;
    }
    if (!slots_->activeChannel()) {
        activateSession(waiting->channel, waiting->transport, waiting->relayTransport, waiting->isRelay,
                        connectingStatus(waiting->isRelay));
        handshake_->activeFrame(header, reader, slots_->generation(), waiting->channel);
        return;
    }
    switch (slots_->pendingPlaceForDeckInLine()) {
        case HostSessionSlots::PendingPlace::open:
            break;
        case HostSessionSlots::PendingPlace::taken:
            // Another deck is asking or pairing: this one waits in line and is
            // let in when the place frees.
            waiting_->waitInLine(std::move(*waiting), header, reader);
            return;
        case HostSessionSlots::PendingPlace::givesWay:
            // Offered pairing and silent ever since: the deck that has just
            // said Hello gets its turn.
            preAuthLog_->record("session", "pending deck never began pairing; replaced by a newer deck");
            clearPendingSession(true, true);
            break;
    }
    beginPendingSession(waiting->channel, waiting->transport, waiting->relayTransport, waiting->isRelay);
    if (slots_->pendingChannel() == waiting->channel) {
        handshake_->pendingFrame(header, reader, slots_->pendingGeneration(), waiting->channel);
    }
}

void HostController::scheduleAdmitNextWaitingDeck(double delay) {
    std::weak_ptr<HostController> weak = weak_from_this();
    auto admit = [weak] {
        if (auto self = weak.lock()) self->admitNextWaitingDeck();
    };
    if (delay > 0) {
        mainQueue_->asyncAfter(delay, admit);
    } else {
        mainQueue_->async(admit);
    }
}

void HostController::admitNextWaitingDeck() {
    if (!started_ || !waiting_->hasDeckInLine()) return;
    // A free active place goes to the deck first in line even while a pending
    // deck pairs: that one takes over if its pairing completes.
    if (slots_->activeChannel()) {
        switch (slots_->pendingPlaceForDeckInLine()) {
            case HostSessionSlots::PendingPlace::open:
                break;
            case HostSessionSlots::PendingPlace::taken:
                return;
            case HostSessionSlots::PendingPlace::givesWay:
                preAuthLog_->record("session",
                                    "pending deck never began pairing; the next deck in line takes its place");
                clearPendingSession(true, true);
                break;
        }
    }
    // A silent pending connection gives way to a deck that said Hello (it is
    // replaced, or set aside when it came from another address).
    auto next = waiting_->takeNextInLine();
    if (!next) return;
    auto [header, reader] = std::move(*next->hello);
    if (!slots_->activeChannel()) {
        activateSession(next->channel, next->transport, next->relayTransport, next->isRelay,
                        connectingStatus(next->isRelay));
        handshake_->activeFrame(header, reader, slots_->generation(), next->channel);
        return;
    }
    beginPendingSession(next->channel, next->transport, next->relayTransport, next->isRelay);
    if (slots_->pendingChannel() == next->channel) {
        handshake_->pendingFrame(header, reader, slots_->pendingGeneration(), next->channel);
    }
}

void HostController::channelState(const TransportState& state, uint64_t generation,
                                  const std::shared_ptr<MessageChannel>& channel) {
    if (generation != slots_->generation() || channel != slots_->activeChannel() || !state.isTerminal()) return;
    const std::string g = std::to_string(generation);
    if (state.isFailed()) {
        handshake_->sessionLog().record("session", "channel failed generation=" + g + " error=" + state.reason());
        systemLog("Session channel failed generation=" + g + ": " + state.reason());
    } else {
        handshake_->sessionLog().record("session", "channel cancelled generation=" + g);
        systemLog("Session channel cancelled generation=" + g);
    }
    endSession(generation, false);
}

void HostController::pendingChannelState(const TransportState& state, uint64_t generation,
                                         const std::shared_ptr<MessageChannel>& channel) {
    if (generation != slots_->pendingGeneration() || channel != slots_->pendingChannel() || !state.isTerminal())
        return;
    clearPendingSession(false, true);
    if (const auto connected = snapshot()->connectedDevice) setStatus("Connected to " + *connected);
}

void HostController::clearPendingSession(bool stop, bool reRegisterRelay) {
    const bool wasRelay = slots_->clearPending(stop);
    scheduleAdmitNextWaitingDeck();
    // A relay deck that was turned away or gave up can reach the host again;
    // so can one whose registration a displaced relay candidate had used.
    if (reRegisterRelay && (wasRelay || relay_->registrationOwed()) && !relay_->channel()) {
        relay_->scheduleReRegister(HostRelayRegistration::reRegisterAfterClose);
    }
}

void HostController::refreshVideoSubmitSnapshot() {
    streaming_->refreshVideoSubmitSnapshot(slots_->activeChannel(), slots_->generation());
}

void HostController::beginSession() {
    std::weak_ptr<HostController> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = slots_->activeChannel();
    const uint64_t generation = slots_->generation();
    mainQueue_->async([weak, weakChannel, generation] {
        auto self = weak.lock();
        auto channel = weakChannel.lock();
        if (self && channel) self->runBeginSession(generation, channel);
    });
}

void HostController::runBeginSession(uint64_t generation, const std::shared_ptr<MessageChannel>& channel) {
    if (sleepPrevention_->isTerminating() || generation != slots_->generation() ||
        channel != slots_->activeChannel() || !slots_->cipher())
        return;
    streaming_->setDisplayCaptureTarget(false, true);
    input_->updatePointerDisplay(streaming_->pointerDisplayID());
    const ClientCapabilities capabilities = handshake_->deck().capabilities;
    streaming_->startCursorChannelIfSupported(channel, capabilities);
    audio_->sessionDidBegin(channel, capabilities, slots_->activeIsRelay());
    microphone().sessionDidBegin(channel, capabilities, generation);
    noteRemoteInput(true);  // a new session wakes the display
    const std::string name = handshake_->deck().name;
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
    if (!relay_->channel() && !slots_->pendingChannel())
        relay_->scheduleReRegister(HostRelayRegistration::reRegisterAfterSessionBegan);
}

void HostController::applyPreAuthStreamState() {
    const PreAuthStreamState state = handshake_->takeKeptRequests();
    if (state.bitrateHintKbps) streaming_->setVideoPerformanceTarget(*state.bitrateHintKbps);
    if (state.selectedDisplayID) streaming_->selectDisplay(*state.selectedDisplayID);
    if (state.windowFocusMode) focus_->setWindowFocusMode(*state.windowFocusMode);
    if (state.videoStreamControl) streaming_->applyVideoStreamControl(*state.videoStreamControl);
    if (state.audioStreamControl) audio_->handleStreamControl(*state.audioStreamControl, slots_->activeChannel());
    if (state.keyframeRequested) streaming_->requestKeyframeIfStreaming();
}

void HostController::endSession(std::optional<uint64_t> generation, bool retireChannel) {
    std::weak_ptr<HostController> weak = weak_from_this();
    mainQueue_->async([weak, generation, retireChannel] {
        if (auto self = weak.lock()) self->runEndSession(generation, retireChannel);
    });
}

void HostController::runEndSession(std::optional<uint64_t> generation, bool retireChannel) {
    if (generation && *generation != slots_->generation()) return;
    platform::DiagnosticSink& log = handshake_->sessionLog();

    slots_->cancelActiveTimeout();
    slots_->setPeerFingerprint(std::nullopt);
    handshake_->forgetKeptRequests();

    if (slots_->activeIsRelay() && streaming_->hasVideoSender()) {
        streaming_->holdVideoWarm();
    } else {
        streaming_->stopVideo(true);
    }
    streaming_->cancelDisplayChangeWork();

    lan_->resetDatagramLane();
    relay_->stopLane();

    slots_->dropActiveTransports();

    if (slots_->activeChannel()) {
        if (retireChannel) {
            // A connection that never authenticated is closed once its last answer has gone.
            retire(slots_->activeChannel(), !slots_->cipher());
        } else {
            detachAndStop(slots_->activeChannel());
        }
    }
    focus_->restoreFocusedWindows();
    input_->resetPointerSession();
    input_->clearPointerMappingRect();
    sleepPrevention_->dropSessionSleepActivity();  // the video-session activity

    slots_->dropActiveChannel();
    refreshVideoSubmitSnapshot();
    slots_->dropActivePairingAndCipher();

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
    slots_->clearActiveRoute();
    if (!relay_->channel()) relay_->scheduleReRegister(HostRelayRegistration::reRegisterAfterClose);
    sleepPrevention_->refreshStandbySleepActivity();
    rebuildUDPLaneIfDeferred();

    scheduleAdmitNextWaitingDeck();
    log.record("session", "session ended generation=" + std::to_string(slots_->generation()));
    systemLog("Session ended generation=" + std::to_string(slots_->generation()));
}

void HostController::resetFocusAndStream(bool clearCaptureRegion) {
    focus_->resetForSessionEnd();
    streaming_->resetStreamForSessionEnd(clearCaptureRegion);
    inputRouter().setEscapeExitsFullscreen(false);
    notices_->forgetAll();
}

void HostController::replaceCurrentConnectionIfNeeded() {
    if (!slots_->activeChannel()) return;
    slots_->cancelActiveTimeout();
    slots_->setPeerFingerprint(std::nullopt);
    handshake_->forgetKeptRequests();
    streaming_->stopVideo(true);
    audio_->sessionDidEnd();
    microphone().sessionDidEnd();
    focus_->restoreFocusedWindows();
    input_->resetPointerSession();
    slots_->activeChannel()->setOnState(nullptr);
    slots_->activeChannel()->setOnMessage(nullptr);
    slots_->activeChannel()->stop();
    lan_->resetDatagramLane();
    relay_->stopLane();
    slots_->dropActiveTransports();
    input_->releaseAllPointerInput();
    input_->releaseAllKeys();
    pendingClipboard_.reset();
    slots_->dropActivePairingAndCipher();
    inputRouter().endInputSession(false);
    streaming_->stopCursorChannel();
    updatePublished([](HostPublishedState& s) { s.connectedDevice.reset(); });
    streaming_->scheduleDeckVirtualDisplayRemoval("session replaced");
    streaming_->scheduleExternalDesktopRemoval();
    resetFocusAndStream(false);
    endSessionSleepActivity();
}

}  // namespace tavelo
