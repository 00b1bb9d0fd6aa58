/*
 * Passes the focus layout's video requests on to the pipeline's capture targets and AirPlay
 * picker. Each method locks the weak pointer for one call, so the pipeline cannot be destroyed
 * midway yet is not kept alive between calls. Once it is gone, commands do nothing and queries
 * return a fixed answer.
 */
#include "host/focus/CaptureTargetFocusVideo.h"

namespace tavelo {

bool CaptureTargetFocusVideo::airPlayPickerModeActive() const {
    auto pipeline = pipeline_.lock();
    return pipeline && pipeline->airPlayPickerModeActive();
}

void CaptureTargetFocusVideo::endAirPlayPickerMode() {
    // Its delayed re-target sees the new generation and does nothing.
    if (auto pipeline = pipeline_.lock()) pipeline->airPlayPicker().leave();
}

// No value means either that the pipeline is gone or that the capture targets report no
// generation; a caller cannot tell which.
std::optional<uint64_t> CaptureTargetFocusVideo::focusLayoutVideoTransitionGeneration() const {
    auto pipeline = pipeline_.lock();
    return pipeline ? pipeline->captureTargets().focusLayoutVideoTransitionGeneration() : std::nullopt;
}

void CaptureTargetFocusVideo::beginFocusLayoutVideoTransition(uint64_t generation) {
    if (auto pipeline = pipeline_.lock()) pipeline->captureTargets().beginFocusLayoutVideoTransition(generation);
}

void CaptureTargetFocusVideo::finishFocusLayoutVideoTransition(std::optional<uint64_t> generation) {
    if (auto pipeline = pipeline_.lock()) pipeline->captureTargets().finishFocusLayoutVideoTransition(generation);
}

void CaptureTargetFocusVideo::setDisplayCaptureTarget(bool restartIfNeeded, bool preserveFocusedViewport) {
    if (auto pipeline = pipeline_.lock()) pipeline->setDisplayCaptureTarget(restartIfNeeded, preserveFocusedViewport);
}

// False covers both a missing pipeline and a viewport the capture targets did not accept.
bool CaptureTargetFocusVideo::setFocusedDisplayViewport(FocusPoint windowPosition, FocusSize windowSize) {
    auto pipeline = pipeline_.lock();
    return pipeline && pipeline->captureTargets().setFocusedDisplayViewport(
                           FocusRect{windowPosition.x, windowPosition.y, windowSize.width, windowSize.height});
}

void CaptureTargetFocusVideo::forgetFocusCaptureCanvases() {
    if (auto pipeline = pipeline_.lock()) pipeline->captureTargets().planner().clear();
}

std::optional<uint32_t> CaptureTargetFocusVideo::streamedDisplayID() const {
    auto pipeline = pipeline_.lock();
    if (!pipeline) return std::nullopt;
    return pipeline->captureTargets().captureDisplayID();
}

// Unlike streamedDisplayID, this cannot report absence: with the pipeline gone it answers 1, which
// looks the same as display 1 being selected.
uint32_t CaptureTargetFocusVideo::selectedDisplayID() const {
    auto pipeline = pipeline_.lock();
    return pipeline ? pipeline->captureTargets().selectedDisplayID() : 1;
}

}  // namespace tavelo
