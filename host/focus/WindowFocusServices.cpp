/*
 * Holds the common ground of window focus: construction, the session link, the helpers and the
 * resets. create ties the layout engine to callbacks into the finished object, and from then on
 * requests and resets work on the same state. Raising the generation number there sets new work
 * apart from old. Status texts and the Escape setting reach a session once attachSession has
 * supplied one, and are dropped before that.
 */
#include "host/focus/WindowFocusServices.h"

#include <algorithm>
#include <cmath>

#include "host/focus/AccessibilityReaders.h"

namespace tavelo {

std::shared_ptr<WindowFocusServices> WindowFocusServices::create(Ports ports) {
    auto services = std::shared_ptr<WindowFocusServices>(new WindowFocusServices(std::move(ports)));
    // The engine is made here and not in the constructor, because a weak pointer needs a shared
    // owner first. Its callbacks hold the object weakly, since the object owns the engine and a
    // strong pointer would close a cycle.
    std::weak_ptr<WindowFocusServices> weak = services;
    FocusLayoutRunServices run;
    run.isEffectivelyFrontmost = [weak](const platform::RunningApplication& app) {
        auto self = weak.lock();
        return self && self->apps_->list().isEffectivelyFrontmost(app);
    };
    run.refreshRunningAppsSoon = [weak] {
        if (auto self = weak.lock()) self->apps_->refreshRunningAppsSoon();
    };
    run.hasSessionChannel = [weak] {
        auto self = weak.lock();
        return self && self->hasSessionChannel();
    };
    services->engine_ = std::make_unique<FocusLayoutEngine>(
        services->state_, static_cast<const FocusLayoutPorts&>(services->ports_), std::move(run));
    return services;
}

// apps_ reads the member, not the parameter, which has been moved from by then. This relies on
// ports_ being declared before apps_.
WindowFocusServices::WindowFocusServices(Ports ports) : ports_(std::move(ports)), apps_(ports_.apps) {}

// A request for 3840 x 2160 is scaled by two thirds, the width being the tighter side, and gives
// 2560 x 1440.
WindowFocusMode WindowFocusServices::normalized(const WindowFocusMode& request) {
    const FocusSize fitted = FocusGeometry::aspectFit({double(request.targetWidth), double(request.targetHeight)},
                                                      FocusGeometry::largestLayoutTarget);
    const auto side = [](double value) {
        const double rounded = std::round(value);
        // Written as a negation so that a value that is not a number also gives 0.
        if (!(rounded >= 0)) return uint16_t(0);
        // Limited before the cast, because converting a value beyond the range of uint16_t is
        // undefined.
        return static_cast<uint16_t>(std::min(rounded, 65535.0));
    };
    WindowFocusMode mode = request;
    mode.targetWidth = side(fitted.width);
    mode.targetHeight = side(fitted.height);
    return mode;
}

void WindowFocusServices::attachSession(std::shared_ptr<FocusSessionContext> session) {
    // The app list gets its copy first, as the move on the next line empties the pointer.
    apps_->attachSession(session);
    session_ = std::move(session);
}

// Asked anew on each call, so access granted or withdrawn while the host runs counts from the next
// request.
bool WindowFocusServices::trusted() const { return ports_.platform.accessibility->isProcessTrusted(); }

void WindowFocusServices::record(const std::string& message) {
    if (ports_.log) ports_.log->record(logCategory, message);
}

void WindowFocusServices::setStatus(const std::string& text) {
    if (session_) session_->setStatus(text);
}

void WindowFocusServices::setEscapeExitsFullscreen(bool enabled) {
    if (session_) session_->setEscapeExitsFullscreen(enabled);
}

bool WindowFocusServices::hasSessionChannel() const { return session_ && session_->currentChannel() != nullptr; }

// The generation is read now, not when the delay has passed, so a mode change in between leaves
// this run with an outdated number.
void WindowFocusServices::requestLayout(std::optional<platform::RunningApplication> app, double delay, int attempts,
                                        bool allowFinalFallback) {
    engine_->runs().scheduleFocusedWindowLayout(std::move(app), delay, attempts, state_.windowFocusGeneration,
                                                std::nullopt, allowFinalFallback, expansionAttempts);
}

void WindowFocusServices::pauseUnlessRunning() {
    // With no pause running the optional is empty and equals no number, so a pause begins; the
    // same happens when one runs under an older generation.
    if (video().focusLayoutVideoTransitionGeneration() == state_.windowFocusGeneration) return;
    video().beginFocusLayoutVideoTransition(state_.windowFocusGeneration);
}

void WindowFocusServices::clearPendingWindowWork() {
    state_.pendingFocusedWindowConstraints.clear();
    state_.pendingFocusedWindowSystemZooms.clear();
    // Clearing the failed marks and the attempt counts gives each window a fresh try at the new
    // target.
    state_.systemZoomFailedFocusedWindowKeys.clear();
    state_.constrainedFallbackAttemptCounts.clear();
    state_.focusedWindowExpansionTargets.clear();
}

void WindowFocusServices::resetWindowFocus() {
    // The windows go back before the tables below are emptied. The returned frames are not used:
    // no pause waits for them to settle here.
    restoreFocusedWindowFrames();
    state_.windowFocusTimer.reset();
    // Raising both numbers leaves work that was scheduled earlier with outdated ones.
    ++state_.windowFocusGeneration;
    ++state_.windowFocusLayoutRequestID;
    state_.activeWindowFocusLayoutRequestID.reset();
    state_.focusedWindowSelections.clear();
    state_.windowFocusMode = WindowFocusState::defaultMode();
    setEscapeExitsFullscreen(false);
    state_.lastPointerCenteredWindowKey.reset();
    state_.appWindowRequestTimes.clear();
    state_.appliedFocusedWindowLayouts.clear();
    state_.knownFocusedWindowConstraints.clear();
    clearPendingWindowWork();
    state_.minimizedFocusedWindowKeys.clear();
    state_.userMinimizedFocusedWindowKeys.clear();
}

void WindowFocusServices::resetForSessionEnd() {
    // Whether or not the mode is on; the AirPlay picker mode and the
    // planner's canvases go with it (the capture plan is streaming's own).
    resetWindowFocus();
    video().endAirPlayPickerMode();
    video().forgetFocusCaptureCanvases();
}

void WindowFocusServices::endForDisplaySelection() {
    // With the mode off the generation stays as it is. With it on, the picker mode is not ended
    // here, unlike at a session's end.
    if (!state_.windowFocusMode.enabled) return;
    resetWindowFocus();
}

std::optional<platform::AXElement> WindowFocusServices::targetWindowOf(const platform::RunningApplication& app) {
    auto& ax = *ports_.platform.accessibility;
    const platform::AXElement appElement = ax.applicationElement(app.pid);
    // Set before the window is looked up, so that an application that does not answer holds up the
    // main thread for a limited time.
    ax.setMessagingTimeout(appElement, AccessibilityReaders::messagingTimeout);
    return choice().targetWindow(appElement, app);
}

}  // namespace tavelo
