/*
 * Gives a window that refused its requested size a substitute one, in two phases.
 * requestConstrainedWindowFallback picks the target, starts the move and stores a record under the
 * window's key; verifyFocusedWindowExpansion is then called repeatedly, writes the size once the
 * move has settled, and watches the frame until it can be accepted. The record in
 * focusedWindowExpansionTargets marks a fallback as under way. The attempt count is kept apart
 * from it and survives it, which is what limits retries.
 */
#include "host/focus/ConstrainedWindowFallback.h"

namespace tavelo {

namespace {

using Ctx = FocusLayoutContext;

}  // namespace

// A refusal does not always cost an attempt. Being disallowed, having a fallback under way, or a
// target that would change nothing leave the count alone. A minimum that cannot fit in portrait
// recovery and a size that is not settable both add one, so two such refusals end the tries for
// that window.
bool ConstrainedWindowFallback::requestConstrainedWindowFallback(FocusRect from, std::optional<FocusSize> minimumSize,
                                                                 FocusSize requestedSize,
                                                                 const platform::AXElement& window,
                                                                 const std::string& windowKey, bool allowed) {
    auto& state = context_.state();
    const int count = state.constrainedFallbackAttemptCounts.contains(windowKey)
                          ? state.constrainedFallbackAttemptCounts.at(windowKey)
                          : 0;
    if (!allowed || count >= maximumAttempts) return false;
    // Starting again now would overwrite the stored record and restart its timing.
    if (state.focusedWindowExpansionTargets.contains(windowKey)) return false;

    const FocusRect usable = context_.usableRect();
    const FocusSize inside = Ctx::inside(usable);
    const FocusSize base = minimumSize.value_or(from.size());
    const bool portrait =
        FocusGeometry::targetNeedsPortraitRecovery(requestedSize, state.windowFocusMode.clientOrientation);
    const auto preferredWidth = [&] {
        return FocusGeometry::constrainedWindowTarget(requestedSize, FocusGeometry::constrainedWindowPreferredWidth,
                                                      inside);
    };

    FocusSize target;
    std::string policy;
    // With an aspect-matched size available, attempt one (count 0) uses it. Attempt two (count 1)
    // switches to the preferred width, since the matched size has had its turn, except in portrait
    // recovery, which uses the matched size again.
    if (const auto matched = FocusGeometry::aspectMatchedContainingSize(base, requestedSize, inside)) {
        if (count == 0 || portrait) {
            target = *matched;
            policy = "aspect-matched";
        } else {
            target = preferredWidth();
            policy = "preferred-width";
        }
    } else if (const auto best = FocusGeometry::bestAvailableContainingSize(base, requestedSize, inside)) {
        target = *best;
        policy = "best-available-complete-window";
    } else if (portrait) {
        state.constrainedFallbackAttemptCounts[windowKey] = count + 1;
        context_.record("constraint fallback skipped reason=minimum-cannot-fit minimum=" + Ctx::size(base) +
                        " available=" + Ctx::size(usable.size()));
        return false;
    } else {
        // Reached when neither containing size exists and portrait recovery is not needed.
        target = preferredWidth();
        policy = "preferred-width";
    }

    // Nothing is started when the target is what the window already has, or, with no known
    // minimum, when it is the requested size that was just refused. A target of 1200x800 for a
    // window at 1201x799 is inside the tolerance of 2 and is skipped.
    if ((!minimumSize && Ctx::within(target, requestedSize, sizeTolerance)) ||
        Ctx::within(target, from.size(), sizeTolerance)) {
        return false;
    }

    // An unknown answer counts as not settable.
    if (!context_.ax().isAttributeSettable(window, "AXSize").value_or(false)) {
        state.constrainedFallbackAttemptCounts[windowKey] = count + 1;
        context_.record("constraint fallback skipped reason=size-not-settable constrained=" + Ctx::size(from.size()));
        return false;
    }

    state.constrainedFallbackAttemptCounts[windowKey] = count + 1;
    context_.beginTransition();
    // Read again so that the move uses the usable area as it stands after beginTransition.
    const FocusRect area = context_.usableRect();
    // Stays true when the window is already at the corner and no write is made, so the logged flag
    // means "not refused" rather than "moved".
    bool positionAccepted = true;
    if (!Ctx::within(from.origin(), area.origin(), sizeTolerance)) {
        positionAccepted = context_.writePosition(window, area.origin());
    }

    const double now = context_.uptime();
    FocusedWindowExpansionTarget record;
    record.requestedSize = requestedSize;
    record.expandedSize = target;
    record.requestedAt = now;
    if (const auto current = context_.readers().axSize(window)) {
        record.settleTracker.observe(*current, now, sizeTolerance, quietDuration);
    }
    if (const auto position = context_.readers().axPosition(window)) {
        record.lastObservedPosition = position;
        record.positionUnchangedSince = now;
    }
    // A present `positioning` marks the move phase. The size is not written here; the verify step
    // does that and then clears this field.
    record.positioning = FocusWindowPositioning{};
    state.focusedWindowExpansionTargets[windowKey] = record;
    // The earlier constraint and applied layout describe a frame that is about to change.
    state.pendingFocusedWindowConstraints.erase(windowKey);
    state.appliedFocusedWindowLayouts.erase(windowKey);

    context_.record("constraint fallback requested policy=" + policy + " base=" + Ctx::size(requestedSize) +
                    " constrained=" + Ctx::size(from.size()) + " minimum=" + Ctx::size(base) +
                    " fallback=" + Ctx::size(target) + " attempt=" + std::to_string(count + 1) +
                    " positionAccepted=" + Ctx::flag(positionAccepted));
    return true;
}

// `target` is a copy, so any change to it is lost unless it is stored back under the window's key
// before returning.
FocusedWindowLayoutOutcome ConstrainedWindowFallback::verifyFocusedWindowExpansion(FocusedWindowExpansionTarget target,
                                                                                   FocusSize requestedSize,
                                                                                   const platform::AXElement& window,
                                                                                   const std::string& windowKey) {
    auto& state = context_.state();
    // The record was made for another requested size, so it is discarded rather than advanced.
    if (!Ctx::within(target.requestedSize, requestedSize, 1)) {
        state.focusedWindowExpansionTargets.erase(windowKey);
        return FocusOutcome::dropped();
    }
    const auto frame = context_.readers().axFrame(window);
    // An unreadable or degenerate frame ends only this pass. The record stays stored, so a later
    // call can carry on.
    if (!frame || frame->width <= 1 || frame->height <= 1) return FocusOutcome::dropped();
    const double now = context_.uptime();

    if (target.positioning) {
        if (!target.positioning->isReadyToResize(frame->origin(), now)) {
            state.focusedWindowExpansionTargets[windowKey] = target;
            return FocusOutcome::waiting();
        }
        const bool accepted = context_.writeSize(window, target.expandedSize);
        // Everything timed so far belonged to the move. Clearing it makes the quiet periods and
        // the elapsed time count from the resize.
        target.positioning.reset();
        target.requestedAt = now;
        target.settleTracker = {};
        target.lastObservedPosition.reset();
        target.positionUnchangedSince.reset();
        state.focusedWindowExpansionTargets[windowKey] = target;
        context_.record("constraint resize written after-move target=" + Ctx::size(target.expandedSize) +
                        " accepted=" + Ctx::flag(accepted));
        return FocusOutcome::waiting();
    }

    const bool sizeSettled = target.settleTracker.observe(frame->size(), now, sizeTolerance, quietDuration);
    const double elapsed = std::max(now - target.requestedAt, 0.0);
    const bool matches = Ctx::within(frame->size(), target.expandedSize, sizeTolerance);
    // A steady size is not enough by itself. At 0.5 s after the resize a steady frame that matches
    // the target is done (0.3 s needed), while one of another size waits until 0.72 s, leaving the
    // application time for a late resize.
    const bool done = sizeSettled && elapsed >= (matches ? matchedWait : unmatchedWait);

    bool positionStable = false;
    // The comparison is with the origin that started the timer, not the previous sample, so a slow
    // drift beyond the tolerance restarts it. An origin first seen at 10.0 s is not yet stable at
    // 10.2 s but is at 10.35 s.
    if (target.lastObservedPosition && Ctx::within(*target.lastObservedPosition, frame->origin(), sizeTolerance) &&
        target.positionUnchangedSince) {
        positionStable = *target.positionUnchangedSince <= now && now - *target.positionUnchangedSince >= quietDuration;
    } else {
        target.lastObservedPosition = frame->origin();
        target.positionUnchangedSince = now;
    }
    const FocusRect usable = context_.usableRect();
    const bool aligned = Ctx::within(frame->origin(), usable.origin(), alignmentTolerance);

    const auto keepWaiting = [&] {
        state.focusedWindowExpansionTargets[windowKey] = target;
        return FocusOutcome::waiting(*frame);
    };
    if (!done) return keepWaiting();
    std::string position;
    // The logged word "centered" stands for an origin within 3 of the usable area's top-left
    // corner.
    if (aligned) {
        if (!positionStable) return keepWaiting();
        position = "centered";
    } else if (!target.positionCorrectionAttempted) {
        // One correction is made. The position timer is cleared so that stability is judged after
        // the move, and keepWaiting stores the attempted flag, so a window that ends up elsewhere
        // again is accepted there once it is still.
        target.lastObservedPosition.reset();
        target.positionUnchangedSince.reset();
        target.positionCorrectionAttempted = true;
        context_.beginTransitionUnlessRunning();
        context_.writePosition(window, usable.origin());
        return keepWaiting();
    } else {
        if (!positionStable) return keepWaiting();
        position = "app-constrained";
    }

    state.pendingFocusedWindowConstraints.erase(windowKey);
    state.focusedWindowExpansionTargets.erase(windowKey);
    // The requested size is stored beside the frame the window really kept, not beside the
    // expanded target. The attempt count is not reset, so a later fallback for this window
    // continues from it.
    state.appliedFocusedWindowLayouts[windowKey] =
        AppliedFocusedWindowLayout{requestedSize, frame->origin(), frame->size(), true, context_.now(), {}, {}, {}};
    context_.record("constraint fallback accepted base=" + Ctx::size(requestedSize) +
                    " target=" + Ctx::size(target.expandedSize) + " actual=" + Ctx::size(frame->size()) +
                    " reason=" + (matches ? "target-stable" : "constraint-stable") + " position=" + position +
                    " elapsedMs=" + Ctx::number(elapsed * 1000));
    return FocusOutcome::settled(*frame);
}

}  // namespace tavelo
