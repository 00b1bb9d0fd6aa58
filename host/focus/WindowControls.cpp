// The deck's close, minimise and maximise buttons for the front window.
#include "host/focus/AccessibilityReaders.h"
#include "host/focus/WindowFocusServices.h"

namespace tavelo {

// Acts on the front application's target window. Close and minimise, once they succeed, drop what
// the state holds for that window and request a new layout; a step that fails returns before those
// tables change. Maximise returns early and keeps them.
void WindowFocusServices::performWindowControl(WindowControlAction action) {
    if (!trusted()) {
        setStatus(controlsNeedAccessibilityStatus);
        return;
    }
    // The host counts as frontmost while one of its windows holds the
    // keyboard, and the host is never a focus target.
    const auto app = choice().frontmostApplication();
    if (!app || !choice().isWindowFocusTarget(*app)) return;
    const auto window = targetWindowOf(*app);
    if (!window) return;
    auto& ax = *ports_.platform.accessibility;
    auto& read = engine_->context().readers();
    ax.setMessagingTimeout(*window, AccessibilityReaders::messagingTimeout);
    // Read before the press, since a closed window may no longer answer.
    const std::string key = choice().focusedWindowKey(*app, *window);
    // The pause begins ahead of the press so that the window's change falls inside it.
    if (state_.windowFocusMode.enabled) pauseUnlessRunning();

    const auto press = [&](const char* button) {
        const auto element = read.axElementAttribute(button, *window);
        if (!element) return false;
        ax.setMessagingTimeout(*element, AccessibilityReaders::messagingTimeout);
        return ax.performAction(*element, "AXPress");
    };
    switch (action) {
        case WindowControlAction::close:
            if (!press("AXCloseButton")) return;
            break;
        case WindowControlAction::minimize:
            // Writing the attribute is the second way, for a window whose button is missing or
            // does not take the press.
            if (!press("AXMinimizeButton") && !ax.setBoolAttribute(*window, "AXMinimized", true)) return;
            break;
        case WindowControlAction::maximize:
            if (!toggleFullscreenOrMaximize(*window)) return;
            apps_->refreshRunningAppsSoon();
            return;
    }

    // Without its saved frame the window is no longer put back when the mode ends.
    state_.savedFocusedWindowFrames.erase(key);
    state_.minimizedFocusedWindowKeys.erase(key);
    state_.appliedFocusedWindowLayouts.erase(key);
    state_.pendingFocusedWindowConstraints.erase(key);
    state_.pendingFocusedWindowSystemZooms.erase(key);
    // Lifts the limit of one zoom, so the window can be zoomed again if it returns.
    state_.systemZoomFailedFocusedWindowKeys.erase(key);
    state_.constrainedFallbackAttemptCounts.erase(key);
    state_.focusedWindowExpansionTargets.erase(key);
    if (action == WindowControlAction::minimize) {
        state_.userMinimizedFocusedWindowKeys.insert(key);
    } else {
        state_.userMinimizedFocusedWindowKeys.erase(key);
    }
    // A selection of another window of the same process stays.
    if (const auto selected = state_.focusedWindowSelections.find(app->pid);
        selected != state_.focusedWindowSelections.end() && selected->second.key == key) {
        state_.focusedWindowSelections.erase(selected);
    }
    // The front application is asked for anew, because closing or minimising may have brought
    // another one forward.
    requestLayout(choice().frontmostApplication(), 0.15, 8);
    apps_->refreshRunningAppsSoon();
}

// Leaving full screen is the whole action for a window that is in it; the window is maximised on a
// further request.
bool WindowFocusServices::toggleFullscreenOrMaximize(const platform::AXElement& window) {
    auto& ax = *ports_.platform.accessibility;
    ax.setMessagingTimeout(window, AccessibilityReaders::messagingTimeout);
    if (ax.boolAttribute(window, "AXFullScreen").value_or(false)) {
        if (!ax.setBoolAttribute(window, "AXFullScreen", false)) return false;
        engine_->runs().refreshAfterFullscreenChange();
        return true;
    }
    return maximizeWindow(window);
}

bool WindowFocusServices::maximizeWindow(const platform::AXElement& window) {
    auto& ax = *ports_.platform.accessibility;
    if (ax.boolAttribute(window, "AXFullScreen").value_or(false)) {
        if (!ax.setBoolAttribute(window, "AXFullScreen", false)) return false;
        engine_->runs().refreshAfterFullscreenChange();
    }
    // The result is not checked: a refusal does not stop the position and size from being written.
    ax.setBoolAttribute(window, "AXMinimized", false);
    auto& context = engine_->context();
    const FocusRect bounds = context.focusDisplayBounds();
    // Bounds of 1440 x 900 at 0, 0 give the origin 12, 34 and the size 1416 x 832.
    const FocusPoint origin{bounds.x + maximizeInsetX, bounds.y + maximizeInsetY};
    const FocusSize size{bounds.width - 2 * maximizeInsetX, bounds.height - 2 * maximizeInsetY};
    const bool moved = context.writePosition(window, origin);
    // Both writes run before the results are joined, so a refused move does not skip the resize.
    // One success is enough for true.
    const bool sized = context.writeSize(window, size);
    return moved || sized;
}

}  // namespace tavelo
