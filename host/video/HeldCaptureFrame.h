#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/ScreenCapture.h"

namespace tavelo {

// The newest captured frame that came while the video pacer was busy, kept
// until the pacer is idle again; a newer frame takes its place. Any thread.
class HeldCaptureFrame {
public:
    using Frame = std::pair<platform::PixelBuffer, platform::MediaTime>;
    // A captured frame: returned to be encoded now when the pacer is idle
    // (any frame held before is dropped), held otherwise.
    std::optional<Frame> offer(platform::PixelBuffer frame, platform::MediaTime pts,
                               const std::function<bool()>& pacerBusy);
    // The held frame, which is no longer held; for when the pacer is idle.
    std::optional<Frame> take();

private:
    std::mutex lock_;
    platform::PixelBuffer frame_;
    platform::MediaTime pts_;
};

}  // namespace tavelo
