#include "host/video/HeldCaptureFrame.h"

namespace tavelo {

std::optional<HeldCaptureFrame::Frame> HeldCaptureFrame::offer(platform::PixelBuffer frame, platform::MediaTime pts,
                                                               const std::function<bool()>& busy) {
    if (!busy()) {
        std::lock_guard guard(lock_);
        frame_ = nullptr;
        return Frame{std::move(frame), pts};
    }
    {
        std::lock_guard guard(lock_);
        frame_ = std::move(frame);
        pts_ = pts;
    }
    // The pipeline may have become idle since it was asked, and found nothing held.
    return busy() ? std::nullopt : take();
}

std::optional<HeldCaptureFrame::Frame> HeldCaptureFrame::take() {
    std::lock_guard guard(lock_);
    if (!frame_) return std::nullopt;
    return Frame{std::exchange(frame_, nullptr), pts_};
}

}  // namespace tavelo
