#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/link/MessageChannel.h"
#include "core/wire/ByteCoding.h"
#include "core/wire/Framing.h"
#include "core/wire/HelloMessages.h"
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
    // The deck's Hello was adopted: long-term references only for a deck that
    // acknowledges frames; periodic key frames every 60 s for a deck that
    // detects frame gaps, else every 2 s.
    virtual void adoptClientCapabilities(ClientCapabilities capabilities) = 0;

    // Control messages of a live session (main thread): VideoStreamControl and
    // VideoStreamReady. Returns false for any other type; a payload that does
    // not decode is dropped.
    virtual bool handleVideoControlMessage(const FrameHeader& header, ByteView payload) = 0;
    // The deck's feedback, on the channel's delivery thread of an encrypted
    // session: VideoFrameAck, RequestKeyframe and RequestVideoRecovery. Returns
    // false for any other type.
    virtual bool handleVideoFeedbackOffMain(const FrameHeader& header, ByteView payload,
                                            const std::shared_ptr<MessageChannel>& channel) = 0;

    // "Connected to <name> · stream <w>×<h>".
    virtual std::string connectedStatus(const std::string& deckName) const = 0;
};

}  // namespace tavelo
