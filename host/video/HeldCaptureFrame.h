#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/ScreenCapture.h"

namespace tavelo {

// The newest captured frame that came while the video pipeline was busy (a
// frame on its way through the encoder and the pacer), kept until it is idle
// again; a newer frame takes its place. Any thread.
class HeldCaptureFrame {
public:
    using Frame = std::pair<platform::PixelBuffer, platform::MediaTime>;
    // A captured frame: returned to be encoded now when the pipeline is idle
    // (any frame held before is dropped), held otherwise.
    std::optional<Frame> offer(platform::PixelBuffer frame, platform::MediaTime pts,
                               const std::function<bool()>& busy);
    // The held frame, which is no longer held; for when the pipeline is idle.
    std::optional<Frame> take();

private:
    std::mutex lock_;
    platform::PixelBuffer frame_;
    platform::MediaTime pts_;
};

}  // namespace tavelo
