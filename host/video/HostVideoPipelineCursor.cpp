// The cursor channel: for a deck that draws the pointer itself, the pointer
// is streamed by the cursor tracker instead of drawn into the video.
#include "host/video/HostVideoPipeline.h"

namespace tavelo {

namespace {

DisplayRect toDisplayRect(const platform::CaptureRect& r) { return {r.x, r.y, r.width, r.height}; }

std::optional<DisplayRect> toDisplayRect(const std::optional<platform::CaptureRect>& r) {
    if (!r) return std::nullopt;
    return toDisplayRect(*r);
}

}  // namespace

// Looks the capture target's display up in the active list. When that display has gone from the
// list the result is a default DisplayRect, so callers get no separate sign of failure.
DisplayRect HostVideoPipeline::capturedDisplayBounds() const {
    const uint32_t display = captureTargets_->captureDisplayID();
    for (const auto& d : activeDisplays()) {
        if (d.displayID == display) return d.bounds;
    }
    return {};
}

// Exactly one side draws the pointer: the capturer's own cursor is switched to the opposite of the
// deck's localCursor support before anything else happens.
void HostVideoPipeline::startCursorChannelIfSupported(const std::shared_ptr<MessageChannel>& channel,
                                                      ClientCapabilities capabilities) {
    const bool supported = capabilities.contains(ClientCapabilities::localCursor);
    capturer_->setShowsCursor(!supported);
    if (!supported) {
        stopCursorChannel();
        return;
    }
    // Set even without a tracker, because stopCursorChannel relies on this flag to know that it
    // has to give the cursor back to the capturer.
    cursorChannelActive_ = true;
    if (cursorTracker_) {
        cursorTracker_->setLastAppliedInputSeq(env_.lastAppliedPointerSeq);
        // The tracker keeps these callbacks, so they hold the channel weakly; a dropped channel
        // turns them into no-ops instead of being kept alive by the tracker.
        std::weak_ptr<MessageChannel> weakChannel = channel;
        cursorTracker_->setHasDatagramLane([weakChannel] {
            auto live = weakChannel.lock();
            return live && live->supportsDatagrams();
        });
        cursorTracker_->setSendPosition([weakChannel](const CursorPosition& position) {
            if (auto live = weakChannel.lock()) live->send(position, false);
        });
        // Shapes go out on the main thread, only while this channel is the session's.
        std::weak_ptr<HostVideoPipeline> weak = weak_from_this();
        cursorTracker_->setSendShape([weak, weakChannel](const CursorShape& shape) {
            auto self = weak.lock();
            auto live = weakChannel.lock();
            if (!self || !live || live != self->currentChannel() || !self->hasSessionCipher()) return;
            live->send(shape, false);
        });
    }
    // Clearing the flag makes refreshCursorSampling see a change. If sampling was already on for
    // an earlier channel and video is requested, true == true would return early and the tracker
    // would not be started for this one.
    cursorSamplingActive_ = false;
    refreshCursorSampling();
    record("cursor", "cursor channel on (deck draws the pointer)");
}

// Does nothing when the channel is already off, so repeated calls are harmless. The tracker is
// stopped before its send callbacks are taken away.
void HostVideoPipeline::stopCursorChannel() {
    if (!cursorChannelActive_) return;
    cursorChannelActive_ = false;
    cursorSamplingActive_ = false;
    if (cursorTracker_) {
        cursorTracker_->stop();
        cursorTracker_->setSendPosition(nullptr);
        cursorTracker_->setSendShape(nullptr);
    }
    capturer_->setShowsCursor(true);
}

void HostVideoPipeline::refreshCursorSampling() {
    if (!cursorChannelActive_) {
        if (cursorSamplingActive_) {
            cursorSamplingActive_ = false;
            if (cursorTracker_) cursorTracker_->stop();
            record("cursor", "cursor sampling paused (no video)");
        }
        return;
    }
    // Only a change of videoRequested_ acts: requested and not sampling starts the tracker,
    // sampling and no longer requested stops it, and equal values leave it alone.
    if (videoRequested_ == cursorSamplingActive_) return;
    cursorSamplingActive_ = videoRequested_;
    if (!cursorSamplingActive_) {
        if (cursorTracker_) cursorTracker_->stop();
        record("cursor", "cursor sampling paused (no video)");
        return;
    }
    const DisplayRect bounds = capturedDisplayBounds();
    if (cursorTracker_) {
        // Without a capture source rect the whole display is visible, so its bounds stand in. The
        // mapping rect stays optional and is passed on empty.
        cursorTracker_->start(bounds, toDisplayRect(captureTargets_->videoInputMappingRect()),
                              toDisplayRect(captureSourceRect_).value_or(bounds));
    }
    record("cursor", "cursor sampling started");
}

void HostVideoPipeline::cursorFollowsCapture(platform::CaptureRect displayBounds,
                                             std::optional<platform::CaptureRect> mappingRect,
                                             platform::CaptureRect visibleRect) {
    if (!cursorChannelActive_ || !cursorTracker_) return;
    cursorTracker_->updateDisplayBounds(toDisplayRect(displayBounds), toDisplayRect(mappingRect),
                                        toDisplayRect(visibleRect));
}

}  // namespace tavelo
