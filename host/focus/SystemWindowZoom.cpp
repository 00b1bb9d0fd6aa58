/*
 * Zooms a window in one request followed by repeated checks, which share per-window tables in the
 * layout state. requestSystemWindowZoom starts the zoom and leaves a pending entry under the
 * window's key. verifyPendingSystemZoom finds that entry on later passes, samples the frame into
 * it until the frame holds still, and then accepts it, hands it to the constrained fallback or
 * gives up. The key joins the failed set as soon as a zoom starts, so the window gets no second
 * one while it stays there.
 */
#include "host/focus/SystemWindowZoom.h"

#include <algorithm>
#include <cmath>

namespace tavelo {

namespace {

using Ctx = FocusLayoutContext;

constexpr const char* zoomedAttribute = "AXZoomed";

const char* sourceName(bool titlebar) { return titlebar ? "titlebar-double-click" : "AXZoomed"; }

// The four values are compared one by one: with a tolerance of 4 a frame may shift by 4 and grow
// by 4 and still match, while a shift of 5 on one axis does not.
bool stillWithin(const FocusRect& a, const FocusRect& b, double tolerance) {
    return std::abs(a.x - b.x) <= tolerance && std::abs(a.y - b.y) <= tolerance &&
           std::abs(a.width - b.width) <= tolerance && std::abs(a.height - b.height) <= tolerance;
}

}  // namespace

bool SystemWindowZoom::requestSystemWindowZoom(FocusRect from, FocusSize requestedSize,
                                               const platform::AXElement& window, const std::string& windowKey,
                                               bool allowed) {
    auto& state = context_.state();
    // A key in either table has had its zoom, so the request ends here, before the transition
    // begins or the window is touched.
    if (!allowed || state.systemZoomFailedFocusedWindowKeys.contains(windowKey) ||
        state.pendingFocusedWindowSystemZooms.contains(windowKey)) {
        return false;
    }
    context_.beginTransitionUnlessRunning();

    bool usedTitlebar = false;
    // An unknown answer counts as not settable and leads to the title-bar branch. A write that is
    // refused does not: it ends the attempt without a double-click.
    if (context_.ax().isAttributeSettable(window, zoomedAttribute).value_or(false)) {
        if (!context_.ax().setBoolAttribute(window, zoomedAttribute, true)) {
            state.systemZoomFailedFocusedWindowKeys.insert(windowKey);
            context_.record("system zoom rejected reason=attribute-write-failed current=" + Ctx::size(from.size()));
            return false;
        }
    } else if (FocusGeometry::targetNeedsPortraitRecovery(requestedSize, state.windowFocusMode.clientOrientation) &&
               performTitlebarDoubleClick(from)) {
        usedTitlebar = true;
    } else {
        state.systemZoomFailedFocusedWindowKeys.insert(windowKey);
        context_.record("system zoom skipped reason=attribute-not-settable current=" + Ctx::size(from.size()));
        return false;
    }

    // The requested size lets later checks recognise their own zoom, the starting size is kept for
    // the fallback, and the uptime starts the give-up clock. The two empty fields make the first
    // check store a sample.
    state.pendingFocusedWindowSystemZooms[windowKey] =
        PendingFocusedWindowSystemZoom{requestedSize, from.size(), context_.uptime(), std::nullopt, std::nullopt,
                                       usedTitlebar};
    // Marked although the zoom has just started: once the pending entry is erased, this is what
    // keeps a second zoom from following.
    state.systemZoomFailedFocusedWindowKeys.insert(windowKey);
    // These tables describe the frame the window is now leaving, so they are dropped with it.
    state.pendingFocusedWindowConstraints.erase(windowKey);
    state.focusedWindowExpansionTargets.erase(windowKey);
    state.appliedFocusedWindowLayouts.erase(windowKey);
    context_.record(std::string("system zoom requested source=") + sourceName(usedTitlebar) +
                    " base=" + Ctx::size(requestedSize) + " current=" + Ctx::size(from.size()));
    return true;
}

bool SystemWindowZoom::performTitlebarDoubleClick(FocusRect frame) {
    if (frame.width <= 160 || frame.height <= 40) return false;
    if (!poster_) return false;
    const auto remembered = poster_->cursorLocation();
    // Two percent of the height, held between 6 and 14: a height of 500 gives 10, 200 gives 6 and
    // 1000 gives 14.
    const double offset = std::clamp(frame.height * 0.02, 6.0, 14.0);
    const platform::ScreenPoint click{frame.x + frame.width / 2, frame.y + offset};
    for (const int64_t clickState : {1, 2}) {
        platform::MouseEvent down;
        down.type = platform::EventType::leftMouseDown;
        down.position = click;
        down.clickState = clickState;
        platform::MouseEvent up = down;
        up.type = platform::EventType::leftMouseUp;
        poster_->postMouseEvent(down);
        poster_->postMouseEvent(up);
    }
    // Where the pointer's place could not be read there is nothing to go back to, and no move is
    // posted.
    if (remembered) {
        platform::MouseEvent back;
        back.type = platform::EventType::mouseMoved;
        back.position = *remembered;
        poster_->postMouseEvent(back);
    }
    return true;
}

std::optional<FocusedWindowLayoutOutcome> SystemWindowZoom::verifyPendingSystemZoom(FocusSize requestedSize,
                                                                                    const platform::AXElement& window,
                                                                                    const std::string& windowKey,
                                                                                    bool allowFallbackAttempt) {
    auto& state = context_.state();
    const auto found = state.pendingFocusedWindowSystemZooms.find(windowKey);
    if (found == state.pendingFocusedWindowSystemZooms.end()) return std::nullopt;
    // A zoom asked for another target says nothing about this one. The entry goes but the failed
    // mark stays, so the new size does not start another zoom by itself.
    if (!Ctx::within(found->second.requestedSize, requestedSize, 1)) {
        state.pendingFocusedWindowSystemZooms.erase(found);
        return std::nullopt;
    }
    const auto frame = context_.readers().axFrame(window);
    // A missing or collapsed frame leaves the entry as it was, and the give-up time is not looked
    // at in this pass.
    if (!frame || frame->width <= 1 || frame->height <= 1) return FocusOutcome::waiting();

    // A copy, because the entry is erased below while its starting size is still needed for the
    // fallback.
    PendingFocusedWindowSystemZoom zoom = found->second;
    const double now = context_.uptime();
    const FocusRect usable = context_.usableRect();
    const bool zoomed = context_.readers().axBoolAttribute(zoomedAttribute, window).value_or(false);
    // Both sides must reach the fraction: a usable area of 1000 x 800 asks for at least 840 x 672,
    // unless the window reports itself zoomed.
    const bool qualifies = zoomed || (frame->width >= qualifyingFraction * usable.width &&
                                      frame->height >= qualifyingFraction * usable.height);
    bool still = false;
    // The comparison is with the frame that began the still period, not the latest sample, so slow
    // drift adds up. With x at 0, 3 and 6, the second sample matches and the third restarts the
    // clock.
    if (zoom.lastFrame && stillWithin(*frame, *zoom.lastFrame, stillTolerance)) {
        still = now - zoom.lastFrameObservedAt.value_or(now) >= stillDuration;
    } else {
        zoom.lastFrame = frame;
        zoom.lastFrameObservedAt = now;
    }
    // Stored before any of the returns below; otherwise each check would find no earlier frame and
    // stillness would never be reached.
    found->second = zoom;
    const char* source = sourceName(zoom.usedTitlebarDoubleClick);

    // Records the frame the window really has as the layout applied for the requested size, even
    // where the two differ.
    const auto accept = [&] {
        state.pendingFocusedWindowConstraints.erase(windowKey);
        state.focusedWindowExpansionTargets.erase(windowKey);
        state.appliedFocusedWindowLayouts[windowKey] = AppliedFocusedWindowLayout{
            requestedSize, frame->origin(), frame->size(), true, context_.now(), {}, {}, {}};
        return FocusOutcome::settled(*frame);
    };

    if (qualifies && still) {
        // The entry is kept, so a later call that allows the fallback can finish the zoom.
        if (!allowFallbackAttempt) return FocusOutcome::waiting(*frame);
        // Erased before the fallback is asked, so the next check finds no pending zoom whichever
        // way this one ends.
        state.pendingFocusedWindowSystemZooms.erase(windowKey);
        state.pendingFocusedWindowConstraints.erase(windowKey);
        state.focusedWindowExpansionTargets.erase(windowKey);
        if (fallback_.requestConstrainedWindowFallback(*frame, zoom.sourceConstraintSize, requestedSize, window,
                                                       windowKey, true)) {
            context_.record("system zoom prepared fallback frame=" + Ctx::size(frame->size()) + " source=" + source);
            return FocusOutcome::waiting();
        }
        const auto outcome = accept();
        context_.record("system zoom accepted frame=" + Ctx::size(frame->size()) + " attribute=" + Ctx::flag(zoomed) +
                        " source=" + source);
        return outcome;
    }
    // Time alone does not end a zoom, as a moving window keeps waiting. Requested at 10.0 and
    // still from 10.6, a frame that is too small waits at 10.85 and is given up at 10.95.
    if (now - zoom.requestedAt < giveUpAfter || !still || !allowFallbackAttempt) {
        return FocusOutcome::waiting(*frame);
    }
    state.pendingFocusedWindowSystemZooms.erase(windowKey);
    state.systemZoomFailedFocusedWindowKeys.insert(windowKey);
    context_.record("system zoom timed out frame=" + Ctx::size(frame->size()) + " attribute=" + Ctx::flag(zoomed));
    if (fallback_.requestConstrainedWindowFallback(*frame, zoom.sourceConstraintSize, requestedSize, window, windowKey,
                                                   allowFallbackAttempt)) {
        return FocusOutcome::waiting();
    }
    // The fallback declined as well, so the window keeps its present frame and that counts as
    // settled.
    return accept();
}

}  // namespace tavelo
