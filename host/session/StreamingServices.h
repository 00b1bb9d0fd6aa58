#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/channel/MessageChannel.h"
#include "base/coding/ByteCoding.h"
#include "core/wire/Framing.h"
#include "core/wire/HelloMessages.h"
#include "core/wire/SessionMessages.h"
#include "core/wire/VideoMessages.h"
#include "host/session/StreamingSessionContext.h"

namespace tavelo {

// What the session controller asks of screen streaming and displays: the
// capture pipeline (cursor tracker, screen capturer, encoder, video sender),
// the displays (deck-sized virtual display, external 16:9 desktop) and their
// state on the controller. Every call runs on the main thread.
class StreamingServices {
public:
    virtual ~StreamingServices() = default;

    // Gives streaming its view of the session; the controller calls it once,
    // right after building, and the context holds the controller weakly.
    virtual void attachSession(std::shared_ptr<StreamingSessionContext> session) = 0;

    // Builds the deck-sized virtual display controller (serial number 1) and the
    // external desktop controller over its own one (serial number 2).
    virtual void buildDisplayControllers() = 0;

    // Drops the retained last frame and its timers; records the reason under "capture".
    virtual void clearRetainedCaptureFrame(const std::string& reason) = 0;
    // Cancels and replaces the work item that restarts the capture after
    // `delay` seconds, when video is requested and a channel exists. The
    // controller has checked its own conditions (started, not suspending, no
    // transport recovery pending, a deck connected).
    virtual void scheduleCaptureRefresh(const std::string& reason, double delay) = 0;
    // Cancels and clears the pending capture refresh.
    virtual void cancelCaptureRefresh() = 0;
    // Cancels and clears the pending capture recovery and capture refresh.
    virtual void cancelCaptureRecovery() = 0;
    // The capture recovery's attempt count back to 0 (a transport rebuild
    // starts the capture afresh).
    virtual void resetCaptureRecoveryAttempt() {}
    // The external 16:9 desktop is no longer asked for at 1080p.
    virtual void clearExternalDisplay1080p() {}
    // Recovers the capture 0.7 s after a display reconfiguration (cancel and replace).
    virtual void scheduleDisplayRecovery() = 0;
    // Clears the capturer's frame, state and stop handlers, each under the
    // capturer's own lock.
    virtual void detachCaptureHandlers() = 0;

    virtual void restoreExternalDesktop(const std::string& reason, bool updateCapture) = 0;
    virtual void removeDeckVirtualDisplay(const std::string& reason) = 0;
    virtual void scheduleExternalDesktopRemoval() = 0;
    virtual void scheduleDeckVirtualDisplayRemoval(const std::string& reason) = 0;

    // Session life of the pipeline.
    virtual void stopVideo(bool clearRequest) = 0;
    virtual void holdVideoWarm() = 0;
    virtual void startCursorChannelIfSupported(const std::shared_ptr<MessageChannel>& channel,
                                               ClientCapabilities capabilities) = 0;
    virtual void stopCursorChannel() = 0;
    // The deck wants video (the session's video request).
    virtual bool videoRequested() const { return false; }
    // "Connected to <name> · stream <w>×<h>".
    virtual std::string connectedStatus(const std::string& deckName) const = 0;
    // Session admission, Hello and the teardowns.
    // The number of active displays (HelloAck says at most 255).
    virtual int activeDisplayCount() const = 0;
    // Encoder tuning for the deck that said Hello: the long-term-reference
    // switch (under the encoder's lock) and the periodic key-frame interval.
    virtual void setEncoderLTREnabled(bool enabled) = 0;
    virtual void setPeriodicKeyframeInterval(double seconds) = 0;
    // Forgets observed loss: loss window 0, recent loss reports emptied.
    virtual void resetLossRecord() = 0;
    // When a video sender exists, sets its encoder's force-key-frame flag
    // under the encoder's lock; nothing otherwise.
    virtual void requestKeyframeIfStreaming() = 0;
    virtual bool hasVideoSender() const = 0;
    virtual void setVideoPerformanceTarget(uint32_t kbps) = 0;
    virtual void selectDisplay(uint32_t displayID) = 0;
    virtual void applyVideoStreamControl(const VideoStreamControl& control) = 0;
    // The video submit snapshot follows the session's channel (null: none) and generation.
    virtual void refreshVideoSubmitSnapshot(const std::shared_ptr<MessageChannel>& channel, uint64_t generation) = 0;
    // The time of the deck's last key-frame request back to 0, under the video submit lock.
    virtual void resetClientKeyframeRequestTime() = 0;
    virtual void setDisplayCaptureTarget(bool restartIfNeeded, bool preserveFocusedViewport) = 0;
    // The display the pointer maps to: the capture target's display, or the
    // selected display when a window is captured.
    virtual uint32_t pointerDisplayID() const = 0;
    virtual void sendDisplayList() = 0;
    virtual void sendDisplayGeometry() = 0;
    virtual void cancelDisplayChangeWork() = 0;
    virtual void cancelVirtualDisplayRemoval() = 0;
    // The stream half of a session teardown: picker mode off, stream quality
    // native, bitrate hint and re-evaluation cleared; with `clearCaptureRegion`
    // also the capture source rectangle, the focus capture plan and its canvases.
    virtual void resetStreamForSessionEnd(bool clearCaptureRegion) = 0;

    // Session dispatch of a live session. The two OffMain calls run on the
    // channel's delivery thread; they act only for the sender bound to `channel`.
    // A key-frame request (recovery false) or a recovery request (true), at most
    // one per 0.3 s; without a sender a key-frame request starts video.
    // A key-frame request that finds no sender, or a loss, is followed up on the
    // main queue (start on request, loss note for the parity).
    virtual void handleVideoRecoveryRequestOffMain(bool recovery, KeyframeRequestReason reason,
                                                   const std::shared_ptr<MessageChannel>& channel) = 0;
    // The deck's acknowledgement of one frame, for long-term-reference recovery.
    virtual void acknowledgeVideoFrameOffMain(uint32_t frameID, const std::shared_ptr<MessageChannel>& channel) = 0;
    virtual void openAirPlayPicker(uint16_t /*targetWidth*/, uint16_t /*targetHeight*/) {}
    // The deck's answer to a video epoch's probes.
    virtual void acknowledgeVideoStreamReady(const VideoStreamReady& ready) = 0;
};

}  // namespace tavelo
