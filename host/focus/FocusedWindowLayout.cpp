/*
 * Brings an application's window into the focus layout over repeated calls and points the stream's
 * crop at it. applyFocusedWindowLayout chooses the window, saves its original frame once, lets
 * setFocusedWindow take the next step and commits the crop when the result allows it. What a
 * window is waiting for lives in the shared state under its key, as a pending zoom, expansion,
 * constraint or applied layout. Nothing here waits or sets a timer, so an unsettled outcome moves
 * on only when the layout is applied again.
 */
#include "host/focus/FocusedWindowLayout.h"

namespace tavelo {

namespace {

using Ctx = FocusLayoutContext;
using Kind = FocusedWindowFrameMatch::Kind;

constexpr double timeout = AccessibilityReaders::messagingTimeout;
// How long a moved window of unchanged size must hold still, on the uptime() clock, before its new
// position is adopted.
constexpr double adoptMoveAfter = 0.3;
// How long a window must keep a new size before the change is taken as real; longer than for a
// mere move.
constexpr double judgeResizeAfter = 0.72;

}  // namespace

// The platform is copied into platform_ and then moved into choice_. Members are initialised in
// declaration order, so platform_ has to be declared before choice_, or it would copy an emptied
// value.
FocusedWindowLayout::FocusedWindowLayout(FocusLayoutContext& context, FocusPlatform platform,
                                         ConstrainedWindowFallback& fallback, SystemWindowZoom& zoom,
                                         InitialResizeVerification& initial,
                                         std::function<void(FocusPoint)> movePointer)
    : context_(context),
      platform_(platform),
      fallback_(fallback),
      zoom_(zoom),
      initial_(initial),
      movePointer_(std::move(movePointer)),
      choice_(std::move(platform), context.state()) {}

// Fills appElement even when no window is found. The timeout is set first, ahead of the attribute
// reads that the choice makes on that element.
std::optional<platform::AXElement> FocusedWindowLayout::targetWindow(const platform::RunningApplication& app,
                                                                     platform::AXElement& appElement) {
    appElement = context_.ax().applicationElement(app.pid);
    context_.ax().setMessagingTimeout(appElement, timeout);
    return choice_.targetWindow(appElement, app);
}

// Unavailable results mean nothing was laid out in this call, though the window may have been
// raised or taken out of full screen, so that a later call can go on. With allowUnsettledCommit
// the crop may follow a window that has not settled yet, and expansion attempts are turned off.
FocusedWindowLayoutOutcome FocusedWindowLayout::applyFocusedWindowLayout(const platform::RunningApplication& app,
                                                                         bool allowUnsettledCommit) {
    auto& state = context_.state();
    auto& ax = context_.ax();
    auto& read = context_.readers();
    if (!ax.isProcessTrusted()) return FocusedWindowLayoutOutcome::unavailable;
    platform::AXElement appElement;
    const auto found = targetWindow(app, appElement);
    if (!found) return FocusedWindowLayoutOutcome::unavailable;
    const platform::AXElement window = *found;
    ax.setMessagingTimeout(window, timeout);
    const std::string key = choice_.focusedWindowKey(app, window);
    // A window the user minimised is left alone; this check stands before the raises below, which
    // would unminimise it.
    if (state.userMinimizedFocusedWindowKeys.contains(key)) return FocusedWindowLayoutOutcome::unavailable;

    // Leaving full screen ends this call, and the window is laid out by a later one. The callback
    // runs only when the attribute write was accepted.
    if (read.axBoolAttribute("AXFullScreen", window).value_or(false)) {
        if (ax.setBoolAttribute(window, "AXFullScreen", false) && fullscreenLeft_) fullscreenLeft_();
        return FocusedWindowLayoutOutcome::unavailable;
    }
    const bool minimized = read.axBoolAttribute("AXMinimized", window).value_or(false);
    // Noted here because the raise below unminimises the window. The first call on a minimised
    // window stores the key and returns; a later call finds it open, and this note is what makes
    // the saved frame say it was minimised.
    if (minimized) state.minimizedFocusedWindowKeys.insert(key);

    const bool saved = state.savedFocusedWindowFrames.contains(key);
    const bool applied = state.appliedFocusedWindowLayouts.contains(key);
    // A window already saved or laid out is raised again only if it is minimised, so repeated
    // calls do not keep pulling it to the front.
    if (saved || applied) {
        if (minimized) {
            raiseApplicationWindow(app, window, true);
            return FocusedWindowLayoutOutcome::unavailable;
        }
    } else {
        raiseApplicationWindow(app, window, true);
        if (minimized) return FocusedWindowLayoutOutcome::unavailable;
    }

    const FocusSize size = context_.windowFocusSize();
    // Saved once per key, before the first layout write. Saving again later would replace the
    // user's frame with the one the layout made, and restoring would put the window back there.
    if (!saved) {
        const auto position = read.axPosition(window);
        const auto current = read.axSize(window);
        if (!position || !current) return FocusedWindowLayoutOutcome::unavailable;
        const bool wasMinimized = state.minimizedFocusedWindowKeys.erase(key) > 0;
        const bool wasZoomed = read.axBoolAttribute("AXZoomed", window).value_or(false);
        state.savedFocusedWindowFrames[key] = SavedWindowFrame{window, *position, *current, wasMinimized, wasZoomed};
    }

    const FocusedWindowLayoutOutcome outcome = setFocusedWindow(size, window, key, !allowUnsettledCommit);
    // Asked after setFocusedWindow, which may itself have added or removed a pending step. While
    // one is pending, an unsettled result is not committed, even with allowUnsettledCommit.
    if (context_.verificationPending(key)) {
        if (!outcome.available) return {false, false, outcome.windowFrame, true};
        if (outcome.settled) return commit(true, outcome, app, window, key, size);
        return {true, false, outcome.windowFrame, true};
    }
    if (!outcome.available) return {false, false, outcome.windowFrame, false};
    if (outcome.settled) return commit(true, outcome, app, window, key, size);
    if (!allowUnsettledCommit) return {true, false, outcome.windowFrame, false};
    // An unsettled crop is committed only for a window with no applied layout yet. One that has a
    // layout keeps its present crop until it settles.
    if (!state.appliedFocusedWindowLayouts.contains(key)) return commit(false, outcome, app, window, key, size);
    return outcome;
}

// Crops the stream to the window, then centres the pointer and remembers the window. Without a
// frame in the outcome the frame is read afresh, and one of 1 point or less either way is refused.
FocusedWindowLayoutOutcome FocusedWindowLayout::commit(bool settled, const FocusedWindowLayoutOutcome& outcome,
                                                       const platform::RunningApplication& app,
                                                       const platform::AXElement& window, const std::string& windowKey,
                                                       FocusSize size) {
    auto& state = context_.state();
    FocusRect frame;
    if (outcome.windowFrame) {
        frame = *outcome.windowFrame;
    } else {
        const auto read = context_.readers().axFrame(window);
        if (!read || read->width <= 1 || read->height <= 1) return {false, false, std::nullopt, false};
        frame = *read;
    }
    const FocusRect measured{frame.x, frame.y, std::abs(frame.width), std::abs(frame.height)};
    const FocusRect crop =
        FocusGeometry::focusedViewportFrame(measured, size, context_.focusDisplayBounds(), true);
    // On rejection the function returns before the pointer is moved or the selection changed, so
    // both still refer to the earlier window.
    if (!context_.video().setFocusedDisplayViewport(crop.origin(), crop.size())) {
        context_.record("viewport rejected reason=outside-selected-display actual=" + Ctx::size(frame.size()));
        return {false, false, frame, context_.verificationPending(windowKey)};
    }
    std::string name = "unknown";
    if (app.bundleIdentifier) {
        name = *app.bundleIdentifier;
    } else if (app.localizedName) {
        name = *app.localizedName;
    }
    context_.record("viewport committed app=" + name + " policy=preserve-entire-window requested=" + Ctx::size(size) +
                    " actual=" + Ctx::size(frame.size()) + " crop=" + Ctx::size(crop.size()) +
                    " settled=" + Ctx::flag(settled));
    centerPointerInFocusedWindowIfNeeded(windowKey, crop.origin(), crop.size());
    // Only a settled window is remembered. FocusWindowChoice later hands this key to the policy as
    // the previous choice, so a window still in motion does not gain that standing.
    if (settled) state.focusedWindowSelections[app.pid] = FocusedWindowSelection{windowKey, window};
    return {true, settled, frame, context_.verificationPending(windowKey)};
}

// Takes one step for the window. Work already begun is checked first, in the order zoom,
// expansion, constraint; then the last applied layout is compared with the real frame; only when
// none of these answers does a new move start. Moving the start further up would begin a second
// change while the first is still being verified.
FocusedWindowLayoutOutcome FocusedWindowLayout::setFocusedWindow(FocusSize size, const platform::AXElement& window,
                                                                 const std::string& windowKey,
                                                                 bool allowExpansionAttempt) {
    auto& state = context_.state();
    auto& read = context_.readers();
    if (auto outcome = zoom_.verifyPendingSystemZoom(size, window, windowKey, allowExpansionAttempt)) return *outcome;
    // An expansion belongs to the size it was started for. If the requested size has since changed
    // by more than a point, the entry is dropped and the steps below begin anew for the new size.
    if (const auto target = state.focusedWindowExpansionTargets.find(windowKey);
        target != state.focusedWindowExpansionTargets.end()) {
        if (Ctx::within(target->second.requestedSize, size, 1)) {
            return fallback_.verifyFocusedWindowExpansion(target->second, size, window, windowKey);
        }
        state.focusedWindowExpansionTargets.erase(target);
    }
    // The same rule holds for a pending constraint: one stored for 1200 by 800 is verified while
    // that size is asked for, and dropped when 1200 by 810 is.
    if (const auto pending = state.pendingFocusedWindowConstraints.find(windowKey);
        pending != state.pendingFocusedWindowConstraints.end()) {
        if (Ctx::within(pending->second.requestedSize, size, 1)) {
            return initial_.verifyPendingFocusedWindowConstraint(pending->second, size, window, windowKey,
                                                                 allowExpansionAttempt);
        }
        state.pendingFocusedWindowConstraints.erase(pending);
    }

    const FocusRect usable = context_.usableRect();
    FocusSize resizeTarget = size;
    bool knownConstraint = false;
    // A window known to refuse the requested size is aimed at the size its constraint yields. If
    // that yields nothing, the requested size stands.
    if (const auto known = state.knownFocusedWindowConstraints.find(windowKey);
        known != state.knownFocusedWindowConstraints.end()) {
        if (const auto target = known->second.resizeTarget(size, usable.size(), context_.uptime())) {
            resizeTarget = *target;
            knownConstraint = true;
        }
    }

    if (const auto match = focusedWindowFrameMatchingLastApplied(size, window, windowKey)) {
        switch (match->kind) {
        case Kind::matched:
            state.focusedWindowExpansionTargets.erase(windowKey);
            return {true, true, match->frame, false};
        case Kind::unsettled:
            // The frame is still changing or could not be read, so nothing is written to the
            // window and the next call looks again.
            return {true, false, std::nullopt, false};
        // The window has kept a new size. If that is within 2 points of the best size available,
        // it is accepted at once. Otherwise the constrained fallback is tried, and the system zoom
        // only if the fallback declines; when neither starts, the size is accepted as it is.
        case Kind::changed: {
            const FocusRect f = match->frame;
            const auto best = FocusGeometry::bestAvailableContainingSize(f.size(), size, Ctx::inside(usable));
            if (!best || !Ctx::within(*best, f.size(), 2)) {
                if (fallback_.requestConstrainedWindowFallback(f, std::nullopt, size, window, windowKey,
                                                               allowExpansionAttempt) ||
                    zoom_.requestSystemWindowZoom(f, size, window, windowKey, allowExpansionAttempt)) {
                    return {true, false, std::nullopt, false};
                }
            }
            state.pendingFocusedWindowConstraints.erase(windowKey);
            state.focusedWindowExpansionTargets.erase(windowKey);
            // The frame as found becomes the settled one, so the next call compares against it and
            // reports a match instead of judging the same change again.
            state.appliedFocusedWindowLayouts[windowKey] =
                AppliedFocusedWindowLayout{size, f.origin(), f.size(), true, context_.now(), {}, {}, {}};
            return {true, true, f, false};
        }
        }
    }

    const auto sizeRead = read.axSize(window);
    const auto positionRead = read.axPosition(window);
    // Reached when the requested size differs from the applied one. If the window already stands
    // where the new request would put it, only the record is renewed. Example: a window held to
    // 1000 by 800 was applied for 1200 by 800; a request for 1300 by 800 with the same resize
    // target needs no move.
    if (const auto applied = state.appliedFocusedWindowLayouts.find(windowKey);
        applied != state.appliedFocusedWindowLayouts.end() && applied->second.layoutApplied && sizeRead &&
        positionRead && Ctx::within(*sizeRead, resizeTarget, 2) && Ctx::within(*sizeRead, applied->second.settledSize, 2) &&
        Ctx::within(*positionRead, applied->second.settledPosition, 3) && Ctx::within(*positionRead, usable.origin(), 3)) {
        applied->second =
            AppliedFocusedWindowLayout{size, *positionRead, *sizeRead, true, context_.now(), {}, {}, {}};
        return {true, true, FocusRect{positionRead->x, positionRead->y, sizeRead->width, sizeRead->height}, false};
    }
    return initialMove(size, resizeTarget, knownConstraint, sizeRead, positionRead, window, windowKey);
}

// Writes the position only. The size is left to the verification that the pending entry stored
// here leads to on the next call for this size, and resizeNeeded goes into the record alone.
FocusedWindowLayoutOutcome FocusedWindowLayout::initialMove(FocusSize size, FocusSize resizeTarget,
                                                            bool knownConstraint, std::optional<FocusSize> sizeRead,
                                                            std::optional<FocusPoint> positionRead,
                                                            const platform::AXElement& window,
                                                            const std::string& windowKey) {
    // Begun before the position write, so that the move falls within the transition.
    context_.beginTransitionUnlessRunning();
    const FocusRect usable = context_.usableRect();
    const bool resizeNeeded = !sizeRead || !Ctx::within(*sizeRead, resizeTarget, 2);
    bool positionWrite = false;
    // Stays true when no write was needed, so a false in the record means that a write was made
    // and refused.
    bool positionAccepted = true;
    if (!positionRead || !Ctx::within(*positionRead, usable.origin(), 2)) {
        positionWrite = true;
        positionAccepted = context_.writePosition(window, usable.origin());
    }
    // Read again after the write, because the window may have answered it with another size. If
    // that fails, the earlier reading is used, then the target.
    const FocusSize observedSize = context_.readers().axSize(window).value_or(sizeRead.value_or(resizeTarget));
    const FocusPoint observedPosition = context_.readers().axPosition(window).value_or(usable.origin());
    const double now = context_.uptime();
    context_.state().pendingFocusedWindowConstraints[windowKey] = PendingFocusedWindowConstraint{
        size, resizeTarget, false, now, observedPosition, observedSize, now, FocusWindowPositioning{}};
    context_.record("initial move requested requested=" + Ctx::size(size) + " observed=" + Ctx::size(observedSize) +
                    " resizeTarget=" + Ctx::size(resizeTarget) + " knownConstraint=" + Ctx::flag(knownConstraint) +
                    " resizeNeeded=" + Ctx::flag(resizeNeeded) + " positionWrite=" + Ctx::flag(positionWrite) +
                    " positionAccepted=" + Ctx::flag(positionAccepted));
    return {true, false, FocusRect{observedPosition.x, observedPosition.y, observedSize.width, observedSize.height},
            true};
}

// Compares the window with its last applied layout. No value means there is no applied layout for
// this size and the caller goes on; an empty match means there is one but the frame is unreadable
// or not yet steady. A difference must be seen twice, far enough apart in time, before it counts,
// which keeps frames caught in the middle of a drag or resize from being acted on.
std::optional<FocusedWindowFrameMatch> FocusedWindowLayout::focusedWindowFrameMatchingLastApplied(
    FocusSize size, const platform::AXElement& window, const std::string& windowKey) {
    auto& layouts = context_.state().appliedFocusedWindowLayouts;
    const auto found = layouts.find(windowKey);
    if (found == layouts.end() || !found->second.layoutApplied || !Ctx::within(found->second.requestedSize, size, 1)) {
        return std::nullopt;
    }
    AppliedFocusedWindowLayout& a = found->second;
    const auto current = context_.readers().axSize(window);
    const auto position = current ? context_.readers().axPosition(window) : std::nullopt;
    if (!current || !position) return FocusedWindowFrameMatch{};
    const double now = context_.uptime();
    const FocusRect frame{position->x, position->y, current->width, current->height};
    const bool positionMatches = Ctx::within(*position, a.settledPosition, 3);
    const bool sizeChanged = !Ctx::within(*current, a.settledSize, 4);
    const auto setPending = [&] {
        a.pendingPosition = *position;
        a.pendingSize = *current;
        a.pendingObservedAt = now;
    };
    // Say the settled size is 1200 by 800 and 1000 by 800 is read at 10.0. That reading is stored;
    // the same one at 10.5 is still undecided, and at 10.8 it is reported as changed. A reading
    // that strays from the stored one restarts the clock.
    if (sizeChanged) {
        // A collapsed size is not stored as pending, so it can never be reported as the window's
        // new size.
        if (current->width <= 1 || current->height <= 1) return FocusedWindowFrameMatch{};
        if (a.pendingSize && Ctx::within(*a.pendingSize, *current, 2) && a.pendingPosition &&
            Ctx::within(*a.pendingPosition, *position, 4)) {
            if (a.pendingObservedAt && now - *a.pendingObservedAt >= judgeResizeAfter) {
                return FocusedWindowFrameMatch{Kind::changed, frame};
            }
            return FocusedWindowFrameMatch{};
        }
        setPending();
        return FocusedWindowFrameMatch{};
    }
    // Returns the settled frame rather than the one just read, so drifts within the tolerance do
    // not shift the crop. Clearing the pending values makes the next difference start its own
    // wait.
    if (positionMatches) {
        a.pendingPosition.reset();
        a.pendingSize.reset();
        a.pendingObservedAt.reset();
        return FocusedWindowFrameMatch{
            Kind::matched, {a.settledPosition.x, a.settledPosition.y, a.settledSize.width, a.settledSize.height}};
    }
    // A window that only moved is followed, not pushed back: once it has held the new position for
    // long enough, that position becomes the settled one and the crop is committed there.
    if (a.pendingPosition && Ctx::within(*a.pendingPosition, *position, 3) && a.pendingSize &&
        Ctx::within(*a.pendingSize, *current, 2)) {
        if (a.pendingObservedAt && now - *a.pendingObservedAt >= adoptMoveAfter) {
            a.requestedSize = size;
            a.settledPosition = *position;
            a.settledSize = *current;
            a.pendingPosition.reset();
            a.pendingSize.reset();
            a.pendingObservedAt.reset();
            return FocusedWindowFrameMatch{Kind::matched, frame};
        }
        return FocusedWindowFrameMatch{};
    }
    setPending();
    return FocusedWindowFrameMatch{};
}

// True when at least one counted step succeeded. Activation comes before the trust check, so it is
// tried even where accessibility may not be used; without trust it is the whole result.
bool FocusedWindowLayout::raiseApplicationWindow(const platform::RunningApplication& app,
                                                 std::optional<platform::AXElement> window, bool allowUnminimize) {
    auto& ax = context_.ax();
    bool ok = platform_.workspace->activate(app.pid);
    if (!ax.isProcessTrusted()) return ok;
    platform::AXElement appElement = ax.applicationElement(app.pid);
    ax.setMessagingTimeout(appElement, timeout);
    if (ax.setBoolAttribute(appElement, "AXFrontmost", true)) ok = true;
    std::optional<platform::AXElement> target = window;
    if (!target) target = choice_.targetWindow(appElement, app);
    if (!target) return ok;
    ax.setMessagingTimeout(*target, timeout);
    if (allowUnminimize && ax.setBoolAttribute(*target, "AXMinimized", false)) ok = true;
    // The three results are stored before they are combined. Put into one condition, the first
    // success would skip the remaining calls.
    const auto bringForward = [&] {
        const bool main = ax.setElementAttribute(appElement, "AXMainWindow", *target);
        const bool focused = ax.setElementAttribute(appElement, "AXFocusedWindow", *target);
        const bool raised = ax.performAction(*target, "AXRaise");
        return main || focused || raised;
    };
    // Kept in a variable for the same reason: the second activation runs whatever this returns.
    // The repeat at the end does not affect the result.
    const bool forward = bringForward();
    const bool activated = platform_.workspace->activate(app.pid);
    if (activated || forward) ok = true;
    ax.setBoolAttribute(appElement, "AXFrontmost", true);
    bringForward();
    return ok;
}

// Centres once for each change of window, so repeated commits do not pull the pointer away from
// where the user has moved it. Going from one window to another and back centres again. A crop at
// 100, 50 of 800 by 600 puts the pointer at 500, 350.
void FocusedWindowLayout::centerPointerInFocusedWindowIfNeeded(const std::string& windowKey, FocusPoint position,
                                                               FocusSize size) {
    auto& last = context_.state().lastPointerCenteredWindowKey;
    if (last == windowKey) return;
    last = windowKey;
    if (movePointer_) movePointer_({position.x + size.width * 0.5, position.y + size.height * 0.5});
}

// Also tidies the set: a key whose window is no longer minimised, or whose state cannot be read,
// is erased, and applyFocusedWindowLayout may then act on that window again.
bool FocusedWindowLayout::isUserMinimizedFocusTarget(const platform::RunningApplication& app) {
    if (!context_.ax().isProcessTrusted()) return false;
    platform::AXElement appElement;
    const auto window = targetWindow(app, appElement);
    if (!window) return false;
    auto& keys = context_.state().userMinimizedFocusedWindowKeys;
    const std::string key = choice_.focusedWindowKey(app, *window);
    if (!keys.contains(key)) return false;
    if (context_.readers().axBoolAttribute("AXMinimized", *window).value_or(false)) return true;
    keys.erase(key);
    return false;
}

}  // namespace tavelo
