// Putting windows back when window focus mode ends, and holding the paused
// video until they have settled.
#include "host/focus/AccessibilityReaders.h"
#include "host/focus/FocusLayoutContext.h"
#include "host/focus/WindowFocusServices.h"

namespace tavelo {

// The saved map is emptied before any window is written, so a second call returns an empty list
// and moves nothing again. Without accessibility trust the frames are still handed back, but no
// window is touched.
std::vector<SavedWindowFrame> WindowFocusServices::restoreFocusedWindowFrames() {
    if (state_.savedFocusedWindowFrames.empty()) return {};
    std::vector<SavedWindowFrame> frames;
    for (auto& [key, frame] : state_.savedFocusedWindowFrames) frames.push_back(frame);
    state_.savedFocusedWindowFrames.clear();
    if (!trusted()) return frames;
    auto& context = engine_->context();
    auto& ax = *ports_.platform.accessibility;
    for (const auto& frame : frames) {
        // Unminimised first so it can move, unzoomed before the frame is
        // written and zoomed again after, minimised again last.
        ax.setMessagingTimeout(frame.window, AccessibilityReaders::messagingTimeout);
        ax.setBoolAttribute(frame.window, "AXMinimized", false);
        if (!frame.wasZoomed) ax.setBoolAttribute(frame.window, "AXZoomed", false);
        context.writeSize(frame.window, frame.size);
        context.writePosition(frame.window, frame.position);
        if (frame.wasZoomed) ax.setBoolAttribute(frame.window, "AXZoomed", true);
        if (frame.wasMinimized) ax.setBoolAttribute(frame.window, "AXMinimized", true);
    }
    return frames;
}

// Looks at the windows after restorationCheckDelay and schedules itself again until they have
// settled or the attempts run out; either way the pause ends. With attempts at 3, a window that
// stays unsettled is looked at three times, and the third look ends the pause.
void WindowFocusServices::finishFocusRestorationTransition(std::vector<SavedWindowFrame> frames, uint64_t generation,
                                                           int attempts) {
    mainQueue()->asyncAfter(restorationCheckDelay, [weak = weak_from_this(), frames = std::move(frames), generation,
                                                    attempts]() mutable {
        auto self = weak.lock();
        // An absent generation differs from any number, so the check also stops when no pause
        // runs.
        if (!self || self->video().focusLayoutVideoTransitionGeneration() != generation ||
            self->state_.windowFocusMode.enabled) {
            return;
        }
        auto& read = self->engine_->context().readers();
        for (const auto& frame : frames) {
            // A window that was minimised again is not waited for.
            if (frame.wasMinimized) continue;
            const auto position = read.axPosition(frame.window);
            const auto size = read.axSize(frame.window);
            // An unreadable position or size counts as unsettled, so a window that stops answering
            // uses up the attempts.
            const bool settled = position && size &&
                                 FocusLayoutContext::within(*position, frame.position, settledPositionTolerance) &&
                                 FocusLayoutContext::within(*size, frame.size, settledSizeTolerance);
            if (settled) continue;
            if (attempts > 1) {
                // The move empties the vector this loop walks over, so the function has to return
                // right after it.
                self->finishFocusRestorationTransition(std::move(frames), generation, attempts - 1);
            } else {
                self->video().finishFocusLayoutVideoTransition(generation);
            }
            return;
        }
        self->video().finishFocusLayoutVideoTransition(generation);
    });
}

}  // namespace tavelo
