#include "host/video/HeldCaptureFrame.h"

namespace tavelo {

void HeldCaptureFrame::hold(platform::PixelBuffer frame, platform::MediaTime pts) {
    std::lock_guard guard(lock_);
    frame_ = std::move(frame);
    pts_ = pts;
}

void HeldCaptureFrame::clear() {
    std::lock_guard guard(lock_);
    frame_ = nullptr;
}

std::optional<std::pair<platform::PixelBuffer, platform::MediaTime>> HeldCaptureFrame::take() {
    std::lock_guard guard(lock_);
    if (!frame_) return std::nullopt;
    return std::pair{std::exchange(frame_, nullptr), pts_};
}

}  // namespace tavelo
