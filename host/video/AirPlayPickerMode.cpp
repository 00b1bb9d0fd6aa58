/*
 * Points the capture at the top-right area of a display, moves the pointer there and opens Control
 * Center. open() hops to the main queue and enter() does the work, then repeats the capture target
 * after retargetDelay. generation_ ties that delayed step to the entry that scheduled it, so a
 * later enter() or leave() cancels it. Control Center is opened on a separate queue, and its
 * result comes back to the main queue before the host is touched.
 */
#include "host/video/AirPlayPickerMode.h"

#include <algorithm>
#include <utility>

namespace tavelo {

// mainQueue_ is taken from the member scheduler_, as the parameter has been moved from; scheduler_
// must therefore stay declared first. The host and capture targets are held by reference and must
// outlive this object.
AirPlayPickerMode::AirPlayPickerMode(std::shared_ptr<Scheduler> scheduler,
                                     std::shared_ptr<platform::ControlCenterOpener> opener, Host& host,
                                     CaptureTargetControl& captureTargets)
    : scheduler_(std::move(scheduler)),
      mainQueue_(scheduler_->mainQueue()),
      opener_(std::move(opener)),
      host_(host),
      captureTargets_(captureTargets) {}

// The object must be owned by a shared_ptr; otherwise the weak pointer is empty and the queued
// work does nothing.
void AirPlayPickerMode::open(uint16_t targetWidth, uint16_t targetHeight) {
    std::weak_ptr<AirPlayPickerMode> weak = weak_from_this();
    mainQueue_->async([weak, targetWidth, targetHeight] {
        if (auto self = weak.lock()) self->enter(targetWidth, targetHeight);
    });
}

void AirPlayPickerMode::enter(uint16_t targetWidth, uint16_t targetHeight) {
    const uint64_t generation = ++generation_;
    const uint64_t focusGeneration = host_.windowFocusGeneration();
    // A transition already begun for this focus generation is reused. It has to be open before
    // applyViewport() sets the capture target and is finished right after.
    if (captureTargets_.focusLayoutVideoTransitionGeneration() != focusGeneration) {
        captureTargets_.beginFocusLayoutVideoTransition(focusGeneration);
    }
    active_ = true;
    targetWidth_ = targetWidth;
    targetHeight_ = targetHeight;
    host_.recordRepeatableDiagnostic("capture", "AirPlay picker mode target=" + std::to_string(targetWidth) + "x" +
                                                    std::to_string(targetHeight));
    applyViewport(targetWidth, targetHeight, true);
    captureTargets_.finishFocusLayoutVideoTransition(host_.windowFocusGeneration());
    openControlCenter();

    std::weak_ptr<AirPlayPickerMode> weak = weak_from_this();
    mainQueue_->asyncAfter(retargetDelay, [weak, generation] {
        auto self = weak.lock();
        // If open() runs twice within the delay, the first timer carries the older generation and
        // returns here, so just the second one retargets.
        if (!self || !self->host_.hasSessionChannel() || !self->active_ || self->generation_ != generation) return;
        // Worked out afresh, since the displays or stream size may have changed during the delay.
        // The pointer is not centred again, so the user's own movement stays.
        const Target t = self->target(self->targetWidth_, self->targetHeight_);
        self->captureTargets_.setCaptureTarget(ScreenCapturer::CaptureTarget::display(t.display), t.streamSize,
                                               std::nullopt, t.viewport, true);
        self->host_.requestKeyframeIfStreaming();
    });
}

void AirPlayPickerMode::applyViewport(uint16_t targetWidth, uint16_t targetHeight, bool centerPointer) {
    const Target t = target(targetWidth, targetHeight);
    captureTargets_.setCaptureTarget(ScreenCapturer::CaptureTarget::display(t.display), t.streamSize, std::nullopt,
                                     t.viewport, true);
    if (centerPointer) centerPointerInViewport(t.viewport, t.display);
    host_.requestKeyframeIfStreaming();
}

AirPlayPickerMode::Target AirPlayPickerMode::target(uint16_t targetWidth, uint16_t targetHeight) const {
    Target t;
    t.display = globalTopRightDisplayID(host_.activeDisplays(), host_.mainDisplayID());
    t.streamSize = host_.preferredStreamSize(t.display, host_.effectiveStreamQuality());
    // Small requests are raised side by side: 100 x 300 becomes 160 x 300.
    t.viewport = viewport(t.streamSize, std::max(targetWidth, minimumTargetWidth),
                          std::max(targetHeight, minimumTargetHeight));
    return t;
}

VideoViewport AirPlayPickerMode::viewport(StreamSize streamSize, double targetWidth, double targetHeight) {
    return airPlayPickerViewport(streamSize, targetWidth, targetHeight);
}

FocusPoint AirPlayPickerMode::viewportCentre(const VideoViewport& viewport, const DisplayRect& bounds) {
    VideoViewport v = viewport;
    // Written as a negated comparison so that NaN also falls back to the full screen.
    if (!(v.width > 0.001f) || !(v.height > 0.001f)) v = VideoViewport::fullscreen;
    const DisplayRect b = bounds.standardized();
    // Viewport values are fractions of the display: with x 0.75 and width 0.25 on a display 1440
    // wide starting at 0, the centre is 1440 * 0.875 = 1260.
    return {b.x + b.width * (double(v.x) + double(v.width) / 2), b.y + b.height * (double(v.y) + double(v.height) / 2)};
}

// If the display is no longer active, the pointer stays where it is.
void AirPlayPickerMode::centerPointerInViewport(const VideoViewport& viewport, uint32_t display) {
    for (const auto& d : host_.activeDisplays()) {
        if (d.displayID != display) continue;
        const FocusPoint p = viewportCentre(viewport, d.bounds);
        host_.movePointer(p.x, p.y);
        return;
    }
}

void AirPlayPickerMode::openControlCenter() {
    if (!scriptQueue_) scriptQueue_ = scheduler_->makeQueue("tavelo.applescript");
    std::weak_ptr<AirPlayPickerMode> weak = weak_from_this();
    auto opener = opener_;
    auto main = mainQueue_;
    scriptQueue_->async([weak, opener, main] {
        // A missing opener counts as not opened, so the user still gets the status text. The
        // opener is captured by itself, so this queue never holds the mode alive.
        const bool opened = opener && !weak.expired() && opener->open();
        main->async([weak, opened] {
            if (opened) return;
            if (auto self = weak.lock()) self->host_.setStatus(openFailedStatus);
        });
    });
}

// Raising the generation makes a pending retarget void even if the mode is entered again before it
// fires. The capture target itself is left as it is.
void AirPlayPickerMode::leave() {
    active_ = false;
    ++generation_;
}

}  // namespace tavelo
