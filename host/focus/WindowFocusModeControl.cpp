// Window focus mode's control: the deck's requests, the follow-up timer, the
// activation and host-window handlers and the Escape interceptor.
#include "host/focus/HostWindowPresentation.h"
#include "host/focus/WindowFocusServices.h"

namespace tavelo {

namespace {

const char* orientationName(WindowFocusClientOrientation orientation) {
    switch (orientation) {
        case WindowFocusClientOrientation::portrait: return "portrait";
        case WindowFocusClientOrientation::landscape: return "landscape";
        default: return "unspecified";
    }
}

}  // namespace

// Turns the mode on, retargets it or turns it off. A request that changes something takes a new
// generation number, under which the video pause, the layout runs and the restoration then work.
void WindowFocusServices::setWindowFocusMode(const WindowFocusMode& request) {
    const WindowFocusMode mode = normalized(request);
    const WindowFocusMode previous = state_.windowFocusMode;
    const bool targetChanged = !previous.enabled || mode.targetWidth != previous.targetWidth ||
                               mode.targetHeight != previous.targetHeight ||
                               mode.clientOrientation != previous.clientOrientation;
    // Read before the picker mode is ended below, since several later branches depend on whether
    // it was on.
    const bool pickerWasActive = video().airPlayPickerModeActive();
    // An equal request is dropped when nothing needs repair. An enabled one whose timer was
    // invalidated goes on and starts the timer again.
    if (mode == previous && (state_.windowFocusTimer || !mode.enabled) && !pickerWasActive) return;

    video().endAirPlayPickerMode();
    const uint64_t generation = ++state_.windowFocusGeneration;
    ++state_.windowFocusLayoutRequestID;
    // An id left set here would keep the follow-up timer from requesting layouts.
    state_.activeWindowFocusLayoutRequestID.reset();
    state_.windowFocusMode = mode;
    setEscapeExitsFullscreen(mode.enabled);
    if (pickerWasActive) video().beginFocusLayoutVideoTransition(generation);
    if (ports_.log) {
        ports_.log->recordRepeatable(logCategory, std::string("command enabled=") + (mode.enabled ? "true" : "false") +
                                                      " target=" + std::to_string(mode.targetWidth) + "x" +
                                                      std::to_string(mode.targetHeight) + " orientation=" +
                                                      orientationName(mode.clientOrientation) +
                                                      " generation=" + std::to_string(generation));
    }

    if (mode.enabled) {
        if (!previous.enabled) {
            clearPendingWindowWork();
            state_.focusedWindowSelections.clear();
            state_.lastPointerCenteredWindowKey.reset();
            video().forgetFocusCaptureCanvases();
            video().beginFocusLayoutVideoTransition(generation);
        } else if (targetChanged) {
            clearPendingWindowWork();
            // A pause that is running moves to the new generation, the one later calls will name
            // when they finish it. A retarget alone starts none here.
            if (video().focusLayoutVideoTransitionGeneration()) video().beginFocusLayoutVideoTransition(generation);
        }
        // The mode stays enabled without access, but the pause is ended so that video is not held
        // for a layout that will not come. With no timer running, the same request sent again gets
        // past the early return and checks access anew.
        if (!trusted()) {
            video().finishFocusLayoutVideoTransition(generation);
            setStatus(focusNeedsAccessibilityStatus);
            return;
        }
        startWindowFocusTimer();
        requestLayout(choice().frontmostApplication(), 0.05, 10);
        return;
    }

    // Turning off an enabled mode pauses video while the windows go back. With neither the mode
    // nor the picker on before, a leftover pause is finished whatever its generation.
    if (previous.enabled) {
        video().beginFocusLayoutVideoTransition(generation);
    } else if (!pickerWasActive) {
        video().finishFocusLayoutVideoTransition(std::nullopt);
    }
    video().forgetFocusCaptureCanvases();
    state_.windowFocusTimer.reset();
    state_.lastPointerCenteredWindowKey.reset();
    state_.focusedWindowSelections.clear();
    if (previous.enabled) {
        state_.appliedFocusedWindowLayouts.clear();
        state_.knownFocusedWindowConstraints.clear();
        clearPendingWindowWork();
        state_.minimizedFocusedWindowKeys.clear();
        state_.userMinimizedFocusedWindowKeys.clear();
        auto frames = restoreFocusedWindowFrames();
        video().setDisplayCaptureTarget(true, true);
        // The frames are handed over because restoring took them out of the saved table, and the
        // pause must last until the windows have settled on them.
        finishFocusRestorationTransition(std::move(frames), generation, restorationAttempts);
        return;
    }
    video().setDisplayCaptureTarget(true, true);
    // Just the picker was on, so there are no windows to wait for and the pause begun above ends
    // after a short delay. The weak pointer lets these services go away before then.
    if (pickerWasActive) {
        mainQueue()->asyncAfter(restorationCheckDelay, [weak = weak_from_this(), generation] {
            if (auto self = weak.lock()) self->video().finishFocusLayoutVideoTransition(generation);
        });
    }
}

void WindowFocusServices::startWindowFocusTimer() {
    // A running timer is kept, so a retarget does not shift its rhythm.
    if (state_.windowFocusTimer) return;
    // The state owns the timer and these services own the state, so a strong pointer in the
    // callback would keep all of them alive.
    std::weak_ptr<WindowFocusServices> weak = weak_from_this();
    state_.windowFocusTimer = std::make_unique<RepeatingTimer>(mainQueue(), ports_.scheduler->clock(), [weak] {
        auto self = weak.lock();
        if (!self) return;
        const auto& state = self->state_;
        // A tick is skipped while video is paused or a layout run is active, so that the routine
        // follow-up does not cut into work under way.
        if (!state.windowFocusMode.enabled || self->video().airPlayPickerModeActive() ||
            self->video().focusLayoutVideoTransitionGeneration() || state.activeWindowFocusLayoutRequestID) {
            return;
        }
        // A light pass: no delay, two attempts and no final fallback. The requests made on a real
        // change allow 8 or 10 attempts.
        self->requestLayout(self->choice().frontmostApplication(), 0, 2, false);
    });
    state_.windowFocusTimer->start(followUpInterval, followUpInterval);
}

// True means that the request was handed on, not that a layout will run.
bool WindowFocusServices::relayoutAfterDisplayChange() {
    requestLayout(choice().frontmostApplication(), 0.15, 10);
    return true;
}

void WindowFocusServices::applicationActivated() {
    if (const auto app = ports_.platform.workspace->lastActivatedApplication()) applicationActivated(*app);
}

void WindowFocusServices::applicationActivated(const platform::RunningApplication& app) {
    // The pause starts with the notice, 0.18 s before the layout, and just for applications whose
    // windows the mode arranges.
    if (state_.windowFocusMode.enabled && choice().isWindowFocusTarget(app)) pauseUnlessRunning();
    requestLayout(app, 0.18, 10);
}

void WindowFocusServices::hostWindowBecameKey() {
    auto& windows = *ports_.platform.hostWindows;
    const auto key = windows.keyWindow();
    if (!key || !windows.window(*key)) return;
    // The session and its current channel must both have a cipher; otherwise the host window stays
    // where it is.
    const bool encrypted = session_ && session_->hasSessionCipher() && session_->currentChannel() &&
                           session_->currentChannel()->cipher();
    if (encrypted && session_->videoRequested()) {
        if (const auto display = video().streamedDisplayID()) {
            if (HostWindowPresentation::keepVisible(windows, *ports_.platform.displays, *key, *display)) {
                if (ports_.log) ports_.log->recordRepeatable("ui", "host window moved onto streamed display");
            }
        }
    }
    // Does not depend on the move above: the layout is requested with or without a streamed
    // display.
    if (state_.windowFocusMode.enabled) requestLayout(ports_.platform.workspace->hostApplication(), 0, 10);
}

// True means the window accepted the write that leaves full screen. The other paths return false
// and leave it as it was, including when a host window holds the keyboard, which is tested first.
bool WindowFocusServices::exitFullscreenOfFrontmostWindow() {
    if (!state_.windowFocusMode.enabled || HostWindowPresentation::ownsKeyboardFocus(*ports_.platform.hostWindows)) {
        return false;
    }
    if (!trusted()) return false;
    const auto front = ports_.platform.workspace->frontmostApplication();
    if (!front || !choice().isWindowFocusTarget(*front)) return false;
    const auto window = targetWindowOf(*front);
    if (!window) return false;
    auto& ax = *ports_.platform.accessibility;
    if (!ax.boolAttribute(*window, "AXFullScreen").value_or(false)) return false;
    if (!ax.setBoolAttribute(*window, "AXFullScreen", false)) return false;
    engine_->runs().refreshAfterFullscreenChange();
    return true;
}

}  // namespace tavelo
