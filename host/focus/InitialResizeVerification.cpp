/*
 * Judges a window's resize over repeated calls, each of which reads the frame once and returns
 * without blocking. While positioning is pending, a call waits for the move to settle and then
 * writes the size; later calls want a still frame and a minimum time since that write. The stable
 * size may be learned as a constraint, after which the window is recorded as applied or offered to
 * the fallback and the zoom. Progress lives in the context's state under the window key, so the
 * caller must pass the stored pending entry back in.
 */
#include "host/focus/InitialResizeVerification.h"

#include <algorithm>
#include <cmath>

namespace tavelo {

namespace {

using Ctx = FocusLayoutContext;

}  // namespace

FocusedWindowLayoutOutcome InitialResizeVerification::verifyPendingFocusedWindowConstraint(
    PendingFocusedWindowConstraint pending, FocusSize requestedSize, const platform::AXElement& window,
    const std::string& windowKey, bool allowExpansionAttempt) {
    auto& state = context_.state();
    const auto frame = context_.readers().axFrame(window);
    if (!frame || frame->width <= 1 || frame->height <= 1) return FocusOutcome::waiting();
    const double now = context_.uptime();
    const WallTime date = context_.now();

    if (pending.positioning) {
        if (!pending.positioning->isReadyToResize(frame->origin(), now)) {
            state.pendingFocusedWindowConstraints[windowKey] = pending;
            return FocusOutcome::waiting();
        }
        // A window already within 2 of the target gets no write but counts as accepted, so it goes
        // through the same stability wait and can still teach its constraints.
        const bool alreadyThere = Ctx::within(frame->size(), pending.resizeTarget, sizeTolerance);
        const bool accepted = alreadyThere || context_.writeSize(window, pending.resizeTarget);
        // Dropping the positioning part sends the next call on to the judging below, with both the
        // request time and the quiet time starting at this write.
        state.pendingFocusedWindowConstraints[windowKey] = PendingFocusedWindowConstraint{
            requestedSize, pending.resizeTarget, accepted, now, frame->origin(), frame->size(), now, std::nullopt};
        context_.record("initial resize written after-move target=" + Ctx::size(pending.resizeTarget) +
                        " sizeWrite=" + Ctx::flag(!alreadyThere) + " accepted=" + Ctx::flag(accepted));
        return FocusOutcome::waiting();
    }

    if (!Ctx::within(frame->origin(), pending.position, positionTolerance) ||
        !Ctx::within(frame->size(), pending.size, sizeTolerance)) {
        // Any movement restarts the quiet time only; requestedAt stays at the write. The entry is
        // a copy, so it must be stored again for the change to last.
        pending.position = frame->origin();
        pending.size = frame->size();
        pending.firstObservedAt = now;
        state.pendingFocusedWindowConstraints[windowKey] = pending;
        return FocusOutcome::waiting(*frame);
    }
    const bool met = Ctx::within(frame->size(), pending.resizeTarget, sizeTolerance);
    // A window short of its target that last changed 0.1 s after the write has been quiet long
    // enough at 0.4 s, yet is not judged before 0.72 s; had it met the target, 0.4 s would do.
    if (now - pending.firstObservedAt < quietDuration || now - pending.requestedAt < (met ? metWait : shortWait)) {
        return FocusOutcome::waiting(*frame);
    }

    const FocusRect usable = context_.usableRect();
    // A refused write teaches nothing about the window's limits. Nor does a met target that
    // differs from the request by more than 1, since it does not show how the request itself would
    // fare.
    if (pending.resizeAccepted && (!met || Ctx::within(pending.resizeTarget, requestedSize, 1))) {
        auto constraints = state.knownFocusedWindowConstraints.contains(windowKey)
                               ? state.knownFocusedWindowConstraints.at(windowKey)
                               : FocusWindowConstraints{};
        constraints.observeStableResize(pending.resizeTarget, frame->size(), usable.size(), now);
        state.knownFocusedWindowConstraints[windowKey] = constraints;
    }

    const auto accept = [&] {
        state.pendingFocusedWindowConstraints.erase(windowKey);
        state.appliedFocusedWindowLayouts[windowKey] =
            AppliedFocusedWindowLayout{requestedSize, frame->origin(), frame->size(), true, date, {}, {}, {}};
        context_.record("initial resize accepted requested=" + Ctx::size(requestedSize) +
                        " actual=" + Ctx::size(frame->size()) +
                        " reason=" + (met ? "target-stable" : "constraint-stable") +
                        " elapsedMs=" + Ctx::number((now - pending.requestedAt) * 1000));
        return FocusOutcome::settled(*frame);
    };
    if (met) return accept();

    const auto best = FocusGeometry::bestAvailableContainingSize(frame->size(), requestedSize, Ctx::inside(usable));
    // Coming up short is fine when the containing size worked out for the usable area is the one
    // the window already has.
    if (best && Ctx::within(*best, frame->size(), sizeTolerance)) return accept();
    // The zoom is asked only if the fallback declines. When either takes over, the window is not
    // recorded as applied here, and the caller keeps waiting.
    if (fallback_.requestConstrainedWindowFallback(*frame, std::nullopt, requestedSize, window, windowKey,
                                                   allowExpansionAttempt) ||
        zoom_.requestSystemWindowZoom(*frame, requestedSize, window, windowKey, allowExpansionAttempt)) {
        return FocusOutcome::waiting();
    }
    // With expansion allowed and both helpers declining, the size the window kept is final.
    // Otherwise the pending entry stays, so a later call can judge it again.
    if (allowExpansionAttempt) return accept();
    return FocusOutcome::waiting(*frame);
}

}  // namespace tavelo
