/*
 * Turns each wish about what to capture into stored geometry, compares it with the previous wish
 * and picks a route to the running stream. Whole-display and focused-window requests both end in
 * setCaptureTarget, which updates pointer and cursor mapping and then sends geometry, resizes,
 * restarts or starts an in-place region move. Such a move is asynchronous: its completion and its
 * time-out both come back on the main queue, and a serial number decides which of them still
 * counts. Region moves and focus transitions share state, because a transition cannot resume
 * transmission while a move is in flight.
 */
#include "host/video/CaptureTargetControl.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "core/video/ExternalDisplayVideoPolicy.h"

namespace tavelo {

namespace {

CaptureTargetControl::Rect toRect(const FocusRect& r) { return {r.x, r.y, r.width, r.height}; }

// A difference exactly equal to epsilon still counts as the same viewport. The fields are widened
// to double before subtracting, so the small tolerances are not rounded again in float.
bool viewportsDiffer(const VideoViewport& a, const VideoViewport& b, double epsilon) {
    return std::abs(double(a.x) - double(b.x)) > epsilon || std::abs(double(a.y) - double(b.y)) > epsilon ||
           std::abs(double(a.width) - double(b.width)) > epsilon ||
           std::abs(double(a.height) - double(b.height)) > epsilon;
}

// An exception_ptr cannot be inspected directly, so it is rethrown and caught here to reach its
// text. The pointer must not be null, which the caller checks first.
std::string describeError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Values are cut toward zero, not rounded: a region at 10.9, 20 sized 800.7 by 600 reads "10,20
// 800x600". An absent rectangle means the whole display.
std::string describeRegion(const std::optional<CaptureTargetControl::Rect>& r) {
    if (!r) return "display";
    auto whole = [](double v) { return std::to_string(static_cast<long long>(v)); };
    return whole(r->x) + "," + whole(r->y) + " " + whole(r->width) + "x" + whole(r->height);
}

}  // namespace

CaptureTargetControl::CaptureTargetControl(std::shared_ptr<SerialQueue> mainQueue, std::shared_ptr<const Clock> clock,
                                           Host& host, const DisplayModeController* modes)
    : mainQueue_(std::move(mainQueue)), clock_(std::move(clock)), host_(host), modes_(modes) {}

// Without display modes this returns the size already wished, so re-targeting a display by itself
// causes no size change.
StreamSize CaptureTargetControl::displayStreamSize(uint32_t displayID, StreamQuality quality) const {
    return modes_ ? modes_->preferredStreamSize(displayID, quality) : streamSize_;
}

StreamSize CaptureTargetControl::regionStreamSize(const FocusRect& region, uint32_t displayID,
                                                  StreamQuality quality) const {
    return modes_ ? modes_->preferredRegionStreamSize(region.width, region.height, displayID, quality)
                  : DisplayModeController::fit(region.width, region.height, quality);
}

bool CaptureTargetControl::captureRectsAreClose(const std::optional<Rect>& a, const std::optional<Rect>& b) {
    // One present and one absent rectangle count as different, which is how a switch between whole
    // display and region is noticed.
    if (!a || !b) return !a && !b;
    return std::abs(a->x - b->x) < 0.5 && std::abs(a->y - b->y) < 0.5 && std::abs(a->width - b->width) < 0.5 &&
           std::abs(a->height - b->height) < 0.5;
}

void CaptureTargetControl::setWanted(StreamSize size, CaptureTarget target) {
    streamSize_ = size;
    captureTarget_ = target;
    // A window target leaves the selection as it was, and captureDisplayID then falls back to that
    // selection.
    if (target.kind == CaptureTarget::Kind::display) selectedDisplayID_ = target.id;
}

uint32_t CaptureTargetControl::captureDisplayID() const {
    return captureTarget_.kind == CaptureTarget::Kind::display ? captureTarget_.id : selectedDisplayID_;
}

std::optional<FocusRect> CaptureTargetControl::boundsOf(uint32_t displayID,
                                                        const std::vector<ActiveDisplay>& displays) const {
    for (const auto& d : displays) {
        if (d.displayID == displayID) return FocusRect{d.bounds.x, d.bounds.y, d.bounds.width, d.bounds.height};
    }
    return std::nullopt;
}

void CaptureTargetControl::applyLiveSelection(const std::vector<ActiveDisplay>& displays, uint32_t mainDisplayID) {
    // With displays 1 and 2 listed and 2 as main, a selection of 3 becomes 2, while a selection of
    // 1 stays although it is not the main display.
    if (displays.empty() || boundsOf(selectedDisplayID_, displays)) return;
    selectedDisplayID_ = boundsOf(mainDisplayID, displays) ? mainDisplayID : displays.front().displayID;
}

// Unlike applyLiveSelection this leaves the selection untouched, and the main display it falls
// back to need not be in the list.
uint32_t CaptureTargetControl::focusCaptureDisplay(const std::vector<ActiveDisplay>& displays) {
    return boundsOf(selectedDisplayID_, displays) ? selectedDisplayID_ : host_.mainDisplayID();
}

void CaptureTargetControl::setDisplayCaptureTarget(bool restartIfNeeded, bool preserveFocusedViewport) {
    const auto displays = host_.activeDisplays();
    applyLiveSelection(displays, host_.mainDisplayID());
    const bool focus = host_.windowFocusEnabled();
    const uint32_t display = focus ? focusCaptureDisplay(displays) : selectedDisplayID_;
    const StreamQuality quality = host_.effectiveStreamQuality();
    // The region of the existing plan is kept, but its stream size is computed again because the
    // effective quality or the display may have changed since the plan was made.
    if (preserveFocusedViewport && focus && focusCapturePlan_) {
        const auto plan = *focusCapturePlan_;
        const StreamSize size = regionStreamSize(plan.sourceRect, display, quality);
        setCaptureTarget(CaptureTarget::display(display), size, toRect(plan.sourceRect), plan.viewport,
                         restartIfNeeded);
        return;
    }
    // From here the whole display is captured, so a kept plan would no longer describe the source
    // rectangle. A cropped viewport can still survive below, which keeps the focused window framed
    // without a region.
    focusCapturePlan_.reset();
    VideoViewport viewport = VideoViewport::fullscreen;
    if (preserveFocusedViewport && focus && videoViewport_.isCropped()) viewport = videoViewport_;
    setCaptureTarget(CaptureTarget::display(display), displayStreamSize(display, quality), std::nullopt,
                     viewport, restartIfNeeded);
}

void CaptureTargetControl::setCaptureTarget(CaptureTarget target, StreamSize streamSize,
                                            std::optional<Rect> sourceRect, VideoViewport viewport,
                                            bool restartIfNeeded) {
    const auto displays = host_.activeDisplays();
    const bool isDisplay = target.kind == CaptureTarget::Kind::display;
    const std::optional<FocusRect> targetBounds = isDisplay ? boundsOf(target.id, displays) : std::nullopt;

    // With 1080p output the frame size is fixed, and the requested size then matters only as the
    // content shape of a window target.
    const StreamSize size = externalDisplay1080p_ ? StreamSize{1920, 1080} : streamSize;
    VideoViewport content = VideoViewport::fullscreen;
    std::optional<Rect> destination;
    if (externalDisplay1080p_) {
        FocusSize contentSize{double(streamSize.width), double(streamSize.height)};
        // The content shape comes from what is really captured: first the region, then the
        // display's bounds, and the requested stream size only for a window without a region.
        if (sourceRect) {
            contentSize = {sourceRect->width, sourceRect->height};
        } else if (isDisplay) {
            contentSize = targetBounds ? targetBounds->size() : FocusSize{};
        }
        content = ExternalDisplayVideoPolicy::contentViewport(contentSize);
        // The normalised content viewport becomes whole frame pixels. On a frame 1920 wide, x
        // 0.125 and width 0.75 give a destination starting at 240 and 1440 wide.
        destination = Rect{std::round(ExternalDisplayVideoPolicy::frameWidth * content.x),
                           std::round(ExternalDisplayVideoPolicy::frameHeight * content.y),
                           std::round(ExternalDisplayVideoPolicy::frameWidth * content.width),
                           std::round(ExternalDisplayVideoPolicy::frameHeight * content.height)};
    }

    // All comparisons must run before the assignments below, which overwrite the old geometry they
    // compare against.
    const bool targetOrSizeChanged = !(target == captureTarget_) || size != streamSize_;
    const bool sourceChanged = !captureRectsAreClose(sourceRect, captureSourceRect_);
    const bool destinationChanged = !captureRectsAreClose(destination, captureDestinationRect_);
    const double epsilon = host_.windowFocusEnabled() ? focusViewportEpsilon : viewportEpsilon;
    const bool viewportChanged = viewportsDiffer(viewport, videoViewport_, epsilon);
    const bool anythingChanged = targetOrSizeChanged || sourceChanged || destinationChanged || viewportChanged;

    captureTarget_ = target;
    streamSize_ = size;
    captureSourceRect_ = sourceRect;
    videoContentViewport_ = content;
    captureDestinationRect_ = destination;
    // Small viewport differences are not stored, so they add up against the last accepted value.
    // With a tolerance of 0.0001, a first step of 0.00006 is ignored, and a second one makes
    // 0.00012 and counts as a change.
    if (anythingChanged) videoViewport_ = viewport;
    host_.wantedCaptureChanged();

    // This runs before the early return, so pointer and cursor receive the current display bounds
    // even when the geometry compares equal. It must follow the assignments above, because
    // videoInputMappingRect reads the stored target, source rectangle and content viewport.
    if (isDisplay) {
        const auto mapping = videoInputMappingRect();
        host_.pointerFollowsCapture(target.id, mapping);
        const Rect bounds = toRect(targetBounds.value_or(FocusRect{}));
        host_.cursorFollowsCapture(bounds, mapping, sourceRect.value_or(bounds));
    }
    if (!anythingChanged) return;
    if (host_.deckConnected()) host_.showConnectedStatus();

    if (targetOrSizeChanged) {
        host_.sendDisplayGeometry();
        // If no restart was asked for and the source is unchanged, the new target or size is just
        // stored and announced. Otherwise a pipeline already running on this target is resized,
        // and any other case needs a restart.
        if ((restartIfNeeded || sourceChanged) && host_.videoRequested()) {
            const auto running = host_.runningCaptureTarget();
            if (running && *running == target && host_.runningCaptureStreamSize() && host_.hasVideoSender()) {
                host_.resizeRunningVideo();
            } else {
                host_.restartVideoResettingRecovery();
            }
        }
        return;
    }
    // An in-place move needs a running capture of the same target. A change of viewport alone
    // skips this and reaches the deck through the geometry message below.
    if (sourceChanged || destinationChanged) {
        const auto running = host_.runningCaptureTarget();
        if (host_.videoRequested() && host_.hasVideoSender() && running && *running == target) {
            reconfigureRunningCaptureRegion();
        }
    }
    host_.sendDisplayGeometry();
}

std::optional<CaptureTargetControl::Rect> CaptureTargetControl::videoInputMappingRect() {
    if (!externalDisplay1080p_) return captureSourceRect_;
    Rect r;
    if (captureSourceRect_) {
        r = *captureSourceRect_;
    } else {
        r = toRect(boundsOf(captureDisplayID(), host_.activeDisplays()).value_or(FocusRect{}));
    }
    const VideoViewport& v = videoContentViewport_;
    // The captured area is enlarged to what the full frame would cover, bars included. A 1440x1080
    // display at 0,0 with content x 0.125, width 0.75 and full height maps to x -240, width 1920,
    // so a pointer at 0.125 lands on the display's left edge. A nearly empty content viewport
    // skips the division and leaves the rectangle as it is.
    if (v.width > 0.001f && v.height > 0.001f) {
        const double width = r.width / v.width;
        const double height = r.height / v.height;
        r = {r.x - v.x * width, r.y - v.y * height, width, height};
    }
    return r;
}

bool CaptureTargetControl::setFocusedDisplayViewport(FocusRect window) {
    const auto displays = host_.activeDisplays();
    const uint32_t display = focusCaptureDisplay(displays);
    const FocusRect bounds = boundsOf(display, displays).value_or(FocusRect{});
    const double left = std::max(window.minX(), bounds.minX());
    const double top = std::max(window.minY(), bounds.minY());
    const double right = std::min(window.maxX(), bounds.maxX());
    const double bottom = std::min(window.maxY(), bounds.maxY());
    const FocusRect visible{left, top, right - left, bottom - top};
    // The negated comparisons also reject NaN, and a window fully off the display gives a negative
    // size that fails as well. A window from x 1900 to 2300 on a display ending at 1920 shows 20
    // points and is refused before any state changes.
    if (!visible.isFinite() || !(visible.width >= minimumWindowDimension) ||
        !(visible.height >= minimumWindowDimension)) {
        return false;
    }
    const StreamQuality quality = host_.effectiveStreamQuality();
    if (host_.deckAnnouncesHostNotices()) {
        if (auto plan = planner_.plan(visible, bounds)) {
            // The plan is stored so that setDisplayCaptureTarget can later reuse its region and
            // viewport.
            focusCapturePlan_ = plan;
            const StreamSize size = regionStreamSize(plan->sourceRect, display, quality);
            if (plan->createdCanvas) {
                host_.recordDiagnostic("focus", "capture canvas " +
                                          std::to_string(static_cast<long long>(plan->sourceRect.width)) + "x" +
                                          std::to_string(static_cast<long long>(plan->sourceRect.height)) + "pt -> " +
                                          std::to_string(size.width) + "x" + std::to_string(size.height) + " (" +
                                          std::to_string(planner_.canvases().size()) + " kept)");
            }
            setCaptureTarget(CaptureTarget::display(display), size, toRect(plan->sourceRect), plan->viewport, true);
            return true;
        }
    }
    // Reached when the deck does not announce host notices or the planner gives no plan: the whole
    // display is captured and the window is framed by the viewport alone.
    focusCapturePlan_.reset();
    setCaptureTarget(CaptureTarget::display(display), displayStreamSize(display, quality), std::nullopt,
                     FocusGeometry::viewport(visible, bounds, minimumWindowDimension), true);
    return true;
}

void CaptureTargetControl::reconfigureRunningCaptureRegion() {
    const auto running = host_.runningCaptureStreamSize();
    // A move changes rectangles, not the frame size, so the running size must already equal the
    // wished one.
    if (!host_.videoRequested() || !host_.hasVideoSender() || !running || *running != streamSize_) return;
    // In window focus mode a move opens its own transition if none is open, and the owned flag
    // makes its end close it. A newer move that replaces this one inherits the flag and any
    // deferred finish.
    if (host_.windowFocusEnabled() && !transitionGeneration_) {
        regionTransitionOwned_ = true;
        beginFocusLayoutVideoTransition(host_.windowFocusGeneration());
    }
    // The new serial makes the completion and time-out of an earlier move stale.
    const uint64_t serial = ++regionSerial_;
    regionInFlight_ = true;
    ScreenCapturer::StreamProfile profile;
    profile.width = running->width;
    profile.height = running->height;
    profile.fps = host_.targetVideoFPS();
    profile.sourceRect = captureSourceRect_;
    profile.destinationRect = captureDestinationRect_;
    // Remembered so that a failed or timed-out move restarts video only if the control generation
    // has not changed meanwhile.
    const uint64_t generation = host_.videoControlGeneration();
    const double startedAt = clock_->uptime();
    std::weak_ptr<CaptureTargetControl> weak = weak_from_this();
    auto queue = mainQueue_;
    // The completion may run on any thread, so it touches nothing but its captures and hops to the
    // main queue before locking the weak pointer.
    host_.reconfigureRunningCapture(profile, [weak, queue, serial, generation, startedAt](bool applied,
                                                                                        std::exception_ptr error) {
        queue->async([weak, serial, generation, startedAt, applied, error] {
            auto self = weak.lock();
            if (!self) return;
            if (error) self->host_.recordDiagnostic("capture", "in-place region change failed error=" + describeError(error));
            self->completeCaptureRegionReconfigure(serial, applied && !error, generation, startedAt);
        });
    });
    regionTimeout_.schedule(*mainQueue_, regionMoveTimeout, [weak, serial, generation] {
        auto self = weak.lock();
        if (!self || !self->regionInFlight_ || self->regionSerial_ != serial) return;
        self->host_.recordDiagnostic("capture", "in-place region change timed out; restarting capture");
        // Cleared first, so that a late completion is ignored and the finish below is not deferred
        // again.
        self->regionInFlight_ = false;
        // The flags are taken into locals before the restart, since abandonRegionMove would clear
        // the members.
        const bool owned = std::exchange(self->regionTransitionOwned_, false);
        const bool deferred = std::exchange(self->deferredFinishPending_, false);
        const auto deferredGeneration = std::exchange(self->deferredFinishGeneration_, std::nullopt);
        if (self->host_.videoControlGeneration() == generation && self->host_.videoRequested()) {
            self->host_.restartVideoResettingRecovery();
        }
        self->finishTransitionAfterMove(owned, deferred, deferredGeneration);
    });
}

void CaptureTargetControl::completeCaptureRegionReconfigure(uint64_t serial, bool applied, uint64_t generation,
                                                            double startedAt) {
    if (serial != regionSerial_ || !regionInFlight_) return;
    regionInFlight_ = false;
    regionTimeout_.cancel();
    const bool owned = std::exchange(regionTransitionOwned_, false);
    const bool deferred = std::exchange(deferredFinishPending_, false);
    const auto deferredGeneration = std::exchange(deferredFinishGeneration_, std::nullopt);
    if (applied) {
        const auto recorded = host_.capturerSourceRect();
        const auto appliedRect = recorded ? recorded : captureSourceRect_;
        host_.setRunningCaptureSourceRect(appliedRect);
        const double elapsedMs = (clock_->uptime() - startedAt) * 1000;
        host_.recordDiagnostic("capture", "capture region moved in place to " + describeRegion(appliedRect) + " in " +
                                    std::to_string(static_cast<long long>(elapsedMs)) + "ms");
        // The wish can change while a move is under way, so the applied rectangle is checked
        // against the current wish and a further move is started if they differ.
        if (!captureRectsAreClose(appliedRect, captureSourceRect_)) {
            host_.recordDiagnostic("capture", "capture region differs from the wished one after the move; moving again");
            reconfigureRunningCaptureRegion();
        }
    } else if (host_.videoControlGeneration() == generation && host_.videoRequested()) {
        host_.restartVideoResettingRecovery();
    }
    // If another move was just started, this finish finds it in flight and is deferred, so
    // transmission stays paused until that second move ends.
    finishTransitionAfterMove(owned, deferred, deferredGeneration);
}

void CaptureTargetControl::finishTransitionAfterMove(bool owned, bool deferredPending,
                                                     std::optional<uint64_t> deferredGeneration) {
    // A deferred finish takes precedence and keeps the generation it was asked with, where none
    // matches any transition. An owned transition is closed with the current focus generation and
    // stays open if that has moved on.
    if (deferredPending) {
        finishFocusLayoutVideoTransition(deferredGeneration);
    } else if (owned) {
        finishFocusLayoutVideoTransition(host_.windowFocusGeneration());
    }
}

void CaptureTargetControl::abandonRegionMove() {
    // Raising the serial is enough to silence both the pending completion and the time-out. An
    // open transition is left as it is.
    ++regionSerial_;
    regionInFlight_ = false;
    regionTransitionOwned_ = false;
    deferredFinishPending_ = false;
    deferredFinishGeneration_.reset();
}

void CaptureTargetControl::beginFocusLayoutVideoTransition(uint64_t generation) {
    transitionTimeout_.cancel();
    if (!transitionGeneration_) {
        // The identifier advances only when no transition is open, so a repeated begin keeps it
        // while taking the new generation and a fresh time-out. It wraps to 1, skipping the
        // initial 0.
        transitionID_ = transitionID_ == UINT32_MAX ? 1 : transitionID_ + 1;
    }
    transitionGeneration_ = generation;
    host_.setTransmissionPaused(true);
    host_.recordDiagnostic("focus", "video transition paused generation=" + std::to_string(generation));
    std::weak_ptr<CaptureTargetControl> weak = weak_from_this();
    transitionTimeout_.schedule(*mainQueue_, focusTransitionTimeout, [weak, generation] {
        if (auto self = weak.lock()) self->finishFocusLayoutVideoTransition(generation);
    });
}

void CaptureTargetControl::finishFocusLayoutVideoTransition(std::optional<uint64_t> generation) {
    if (!transitionGeneration_) return;
    if (generation && *generation != *transitionGeneration_) return;
    // Resuming now could send frames of the old region, so the request waits for the move to end.
    // This also holds for the transition's own time-out, so a pause can outlast
    // focusTransitionTimeout.
    if (regionInFlight_) {
        deferredFinishPending_ = true;
        deferredFinishGeneration_ = generation;
        return;
    }
    transitionTimeout_.cancel();
    transitionGeneration_.reset();
    host_.setTransmissionPaused(false);
    host_.recordDiagnostic("focus", "video transition resumed generation=" +
                              (generation ? std::to_string(*generation) : std::string("current")));
}

// Unlike a finish, this does not lift the transmission pause or record a resume.
void CaptureTargetControl::dropFocusLayoutVideoTransition() {
    transitionTimeout_.cancel();
    transitionGeneration_.reset();
}

// Target, stream size and selected display survive the session. The content viewport is not reset
// either, but the input mapping ignores it once 1080p output is off.
void CaptureTargetControl::clearForSessionEnd() {
    captureSourceRect_.reset();
    captureDestinationRect_.reset();
    focusCapturePlan_.reset();
    planner_.clear();
    externalDisplay1080p_ = false;
    host_.wantedCaptureChanged();
}

}  // namespace tavelo
