#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "core/wire/VideoMessages.h"

namespace tavelo {

// What the deck does with a VideoStreamBegin probe.
struct VideoStreamBeginAction {
    enum class Kind { resendReady, resetPipeline, waitForFirstFrame };
    Kind kind = Kind::resetPipeline;
    uint32_t frameID = 0;  // resendReady only

    static VideoStreamBeginAction resendReady(uint32_t frameID) { return {Kind::resendReady, frameID}; }
    static VideoStreamBeginAction resetPipeline() { return {Kind::resetPipeline, 0}; }
    static VideoStreamBeginAction waitForFirstFrame() { return {Kind::waitForFirstFrame, 0}; }
    bool operator==(const VideoStreamBeginAction&) const = default;
};

// The deck's answer to the host's start handshake: a new stream epoch resets
// the decoding pipeline; the first frame of that epoch queued for display
// yields the VideoStreamReady to send; repeated probes of the same epoch get
// that answer again, or nothing before the first frame.
class VideoStreamReadinessTracker {
public:
    VideoStreamReadinessTracker() = default;

    VideoStreamBeginAction begin(uint32_t epoch);
    std::optional<VideoStreamReady> frameEnqueued(uint32_t frameID);
    // The next enqueued frame is reported again.
    void invalidateReady() { readyFrameID_.reset(); }
    void reset();

    std::optional<uint32_t> currentEpoch() const { return currentEpoch_; }
    std::optional<uint32_t> readyFrameID() const { return readyFrameID_; }
    bool operator==(const VideoStreamReadinessTracker&) const = default;

private:
    std::optional<uint32_t> currentEpoch_;
    std::optional<uint32_t> readyFrameID_;
};

}  // namespace tavelo
