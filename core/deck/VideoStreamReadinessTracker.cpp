/*
 * Remembers the current stream epoch and the first frame queued in it, so that begin can tell a
 * repeated probe from a new stream. A new epoch clears the stored frame, which lets frameEnqueued
 * report once more.
 */
#include "core/deck/VideoStreamReadinessTracker.h"

namespace tavelo {

VideoStreamBeginAction VideoStreamReadinessTracker::begin(uint32_t epoch) {
    if (currentEpoch_ == epoch) {
        return readyFrameID_ ? VideoStreamBeginAction::resendReady(*readyFrameID_)
                             : VideoStreamBeginAction::waitForFirstFrame();
    }
    currentEpoch_ = epoch;
    readyFrameID_.reset();
    return VideoStreamBeginAction::resetPipeline();
}

std::optional<VideoStreamReady> VideoStreamReadinessTracker::frameEnqueued(uint32_t frameID) {
    // Frames queued before any begin, or after the first report, yield nothing.
    if (!currentEpoch_ || readyFrameID_) return std::nullopt;
    readyFrameID_ = frameID;
    VideoStreamReady ready;
    ready.epoch = *currentEpoch_;
    ready.frameID = frameID;
    return ready;
}

void VideoStreamReadinessTracker::reset() {
    currentEpoch_.reset();
    readyFrameID_.reset();
}

}  // namespace tavelo
