// The session's services as admission takes a connection in, begins the live
// session and tears it down; each teardown calls them in its fixed order.
#include "host/session/HostController.h"

namespace tavelo {

// Clears what an earlier connection left behind before this one is used. Kept requests in
// particular must go, or applyPreAuthStreamState would replay another connection's choices.
void HostController::activatingSession(uint64_t generation) {
    streaming_->resetClientKeyframeRequestTime();
    inputRouter().beginInputSession(generation);
    microphone().connectionActivated(generation);
    handshake_->forgetKeptRequests();
    notices_->forgetAll();
}

// Passes on the active channel and generation as they are now, so it has to be called again after
// the slot changes, as performTransportRecovery does once it has dropped the channel.
void HostController::refreshVideoSubmitSnapshot() {
    streaming_->refreshVideoSubmitSnapshot(slots_->activeChannel(), slots_->generation());
}

// Brings the services up for a session whose channel is already in the slot. The order matters:
// the capture target is set before the pointer display is read from it, and the deck's name is
// published before the steps that depend on a connected deck.
void HostController::sessionBegins(const std::shared_ptr<MessageChannel>& channel, uint64_t generation) {
    if (sleepPrevention_->isTerminating()) return;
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
    // Comes after the starting display target is set above, so that the display the deck asked for
    // replaces it and not the other way round.
    applyPreAuthStreamState();
    // Calls off the removal that the end of an earlier session scheduled, so a deck that returns
    // in time finds its virtual display still there.
    streaming_->cancelVirtualDisplayRemoval();
    // The registration this session came through, if any, is open again shortly.
    if (!relay_->channel() && !slots_->pendingChannel())
        relay_->scheduleReRegister(HostRelayRegistration::reRegisterAfterSessionBegan);
}

// Takes the requests kept before the session began and applies those that hold a value. The tests
// ask for presence, so a kept windowFocusMode of false is still applied. The display is selected
// before focus mode is set, because a display selection can end focus mode through
// endWindowFocusForDisplaySelection. The keyframe comes last, when stream control has settled
// whether video runs.
void HostController::applyPreAuthStreamState() {
    const PreAuthStreamState state = handshake_->takeKeptRequests();
    if (state.bitrateHintKbps) streaming_->setVideoPerformanceTarget(*state.bitrateHintKbps);
    if (state.selectedDisplayID) streaming_->selectDisplay(*state.selectedDisplayID);
    if (state.windowFocusMode) focus_->setWindowFocusMode(*state.windowFocusMode);
    if (state.videoStreamControl) streaming_->applyVideoStreamControl(*state.videoStreamControl);
    if (state.audioStreamControl) audio_->handleStreamControl(*state.audioStreamControl, slots_->activeChannel());
    if (state.keyframeRequested) streaming_->requestKeyframeIfStreaming();
}

// While the slot still holds the connection: its channel is stopped or
// retired, and its transports dropped, right after.
void HostController::sessionEnding(HostAdmission::Teardown teardown) {
    handshake_->forgetKeptRequests();
    // A replacement ends audio and microphone and releases the keys here, while the old channel is
    // still in the slot. Other teardowns leave these steps to sessionEnded, which returns early
    // for a replacement, so each runs once either way.
    if (teardown == HostAdmission::Teardown::replace) {
        streaming_->stopVideo(true);  // never a warm hold
        audio_->sessionDidEnd();
        microphone().sessionDidEnd();
        focus_->restoreFocusedWindows();
        input_->resetPointerSession();
        lan_->resetDatagramLane();
        relay_->stopLane();
        input_->releaseAllPointerInput();
        input_->releaseAllKeys();
        pendingClipboard_.reset();
        return;
    }
    // Video is held warm only for a relay session that has a video sender. A LAN session, or a
    // relay session without a sender, stops it.
    if (slots_->activeIsRelay() && streaming_->hasVideoSender()) {
        streaming_->holdVideoWarm();
    } else {
        streaming_->stopVideo(true);
    }
    streaming_->cancelDisplayChangeWork();
    lan_->resetDatagramLane();
    relay_->stopLane();
    focus_->restoreFocusedWindows();
    input_->resetPointerSession();
    input_->clearPointerMappingRect();
    sleepPrevention_->dropSessionSleepActivity();  // the video-session activity
}

// The connection is let go: no channel, transports, pairing or cipher.
void HostController::sessionEnded(HostAdmission::Teardown teardown) {
    inputRouter().endInputSession(false);
    streaming_->stopCursorChannel();
    if (teardown == HostAdmission::Teardown::replace) {
        updatePublished([](HostPublishedState& s) { s.connectedDevice.reset(); });
        streaming_->scheduleDeckVirtualDisplayRemoval("session replaced");
        streaming_->scheduleExternalDesktopRemoval();
        // A replacement keeps the capture region; the other teardowns pass true and clear it.
        resetFocusAndStream(false);
        endSessionSleepActivity();
        return;
    }
    audio_->sessionDidEnd();
    microphone().sessionDidEnd();
    input_->releaseAllPointerInput();
    input_->releaseAllKeys();
    pendingClipboard_.reset();
    resetFocusAndStream(true);
    updatePublished([](HostPublishedState& s) { s.connectedDevice.reset(); });
    streaming_->scheduleDeckVirtualDisplayRemoval("session ended");
    streaming_->scheduleExternalDesktopRemoval();
    // Only this path puts up the waiting line. A replacement has returned above and leaves the
    // status text alone.
    const std::string waiting = lan_->waitingStatus();
    updatePublished([&](HostPublishedState& s) { s.statusText = waiting; });
    if (!relay_->channel()) relay_->scheduleReRegister(HostRelayRegistration::reRegisterAfterClose);
    sleepPrevention_->refreshStandbySleepActivity();
    // Last, because it returns early while both a connected device and an active channel are
    // present. It does nothing unless a recovery put off the lane rebuild to keep this session
    // alive.
    rebuildUDPLaneIfDeferred();
}

// Shared by both kinds of teardown. Focus is reset before the stream, and Escape is set back so
// that the next session does not inherit it.
void HostController::resetFocusAndStream(bool clearCaptureRegion) {
    focus_->resetForSessionEnd();
    streaming_->resetStreamForSessionEnd(clearCaptureRegion);
    inputRouter().setEscapeExitsFullscreen(false);
    notices_->forgetAll();
}

}  // namespace tavelo
