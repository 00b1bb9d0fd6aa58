#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "platform/ScreenCapture.h"

namespace tavelo {

// The newest captured frame that came while the video pacer was busy, kept
// until the pacer is idle again; a newer frame takes its place. Any thread.
class HeldCaptureFrame {
public:
    void hold(platform::PixelBuffer frame, platform::MediaTime pts);
    void clear();
    // The held frame and its presentation time, which are no longer held.
    std::optional<std::pair<platform::PixelBuffer, platform::MediaTime>> take();

private:
    std::mutex lock_;
    platform::PixelBuffer frame_;
    platform::MediaTime pts_;
};

}  // namespace tavelo
