/*
 * Carries out a layout as a chain of delayed steps on the main queue. Scheduling stamps a step
 * with a generation and a request ID, queue settles its target and posts it, and run checks
 * everything again, makes one attempt and either ends the run or queues a follow-up with smaller
 * counters. Staleness is judged against the shared mode state, so a change of either number there
 * retires steps already posted. A run that ends by itself also finishes its video transition,
 * while a stale step only gives up its own request ID.
 */
#include "host/focus/FocusLayoutScheduler.h"

#include "host/focus/HostWindowPresentation.h"

namespace tavelo {

std::shared_ptr<FocusLayoutScheduler> FocusLayoutScheduler::create(FocusLayoutContext& context,
                                                                   FocusedWindowLayout& layout, FocusPlatform platform,
                                                                   std::shared_ptr<SerialQueue> mainQueue,
                                                                   FocusLayoutRunServices services) {
    // The constructor is private, out of reach of std::make_shared. Shared ownership is needed
    // before any step is queued, because queue relies on weak_from_this.
    auto scheduler = std::shared_ptr<FocusLayoutScheduler>(
        new FocusLayoutScheduler(context, layout, std::move(platform), std::move(mainQueue), std::move(services)));
    // The layout gets a weak pointer, so its handler neither keeps the scheduler alive nor calls
    // one that is gone.
    layout.setFullscreenLeftHandler([weak = std::weak_ptr<FocusLayoutScheduler>(scheduler)] {
        if (auto self = weak.lock()) self->refreshAfterFullscreenChange();
    });
    return scheduler;
}

FocusLayoutScheduler::FocusLayoutScheduler(FocusLayoutContext& context, FocusedWindowLayout& layout,
                                           FocusPlatform platform, std::shared_ptr<SerialQueue> mainQueue,
                                           FocusLayoutRunServices services)
    : context_(context),
      layout_(layout),
      platform_(std::move(platform)),
      mainQueue_(std::move(mainQueue)),
      services_(std::move(services)) {}

bool FocusLayoutScheduler::isStale(const Step& step) const {
    // The request ID separates runs within one generation. Switching the mode off or opening the
    // AirPlay picker retires a step even when both numbers still match.
    const auto& state = context_.state();
    return step.generation != state.windowFocusGeneration || step.requestID != state.windowFocusLayoutRequestID ||
           !state.windowFocusMode.enabled || context_.video().airPlayPickerModeActive();
}

void FocusLayoutScheduler::clearActive(uint64_t requestID) {
    auto& active = context_.state().activeWindowFocusLayoutRequestID;
    // The active ID may already belong to a newer run and must then stay: a late step of run 4
    // leaves an active 5 untouched.
    if (active == requestID) active.reset();
}

void FocusLayoutScheduler::endRun(const Step& step) {
    clearActive(step.requestID);
    context_.video().finishFocusLayoutVideoTransition(step.generation);
}

void FocusLayoutScheduler::returnCapture(bool preserveFocusedViewport) {
    context_.video().setDisplayCaptureTarget(false, preserveFocusedViewport);
}

std::optional<platform::RunningApplication> FocusLayoutScheduler::stepTarget(
    const std::optional<platform::RunningApplication>& app) {
    // While the host's windows own the keyboard the host is the target, even when the caller
    // passed no application.
    if (HostWindowPresentation::ownsKeyboardFocus(*platform_.hostWindows)) return platform_.workspace->hostApplication();
    return app;
}

void FocusLayoutScheduler::scheduleFocusedWindowLayout(std::optional<platform::RunningApplication> app, double delay,
                                                       int attempts, uint64_t generation,
                                                       std::optional<uint64_t> requestID, bool allowFinalFallback,
                                                       int expansionAttempts) {
    auto& state = context_.state();
    if (!requestID) {
        // The increment makes all steps queued earlier stale at once: if the state holds 7, they
        // carry at most 7 and this run gets 8. A caller that passes an ID continues that run,
        // provided it is still the latest.
        requestID = ++state.windowFocusLayoutRequestID;
        state.activeWindowFocusLayoutRequestID = requestID;
    }
    Step step{generation, *requestID, {}, attempts, allowFinalFallback, expansionAttempts};
    if (isStale(step)) {
        clearActive(step.requestID);
        return;
    }
    queue(std::move(app), delay, step);
}

void FocusLayoutScheduler::queue(std::optional<platform::RunningApplication> app, double delay, Step step) {
    const auto target = stepTarget(app);
    if (!target) {
        returnCapture(true);
        endRun(step);
        return;
    }
    if (!layout_.choice().isWindowFocusTarget(*target)) {
        // The focused viewport is kept for another application and given up when the refused
        // target is the host itself.
        returnCapture(target->pid != platform_.workspace->hostApplication().pid);
        endRun(step);
        return;
    }
    step.app = *target;
    // The step is captured by value, and a step that fires after the scheduler is gone does
    // nothing.
    mainQueue_->asyncAfter(delay, [weak = weak_from_this(), step] {
        if (auto self = weak.lock()) self->run(step);
    });
}

std::optional<platform::RunningApplication> FocusLayoutScheduler::findApplication(const Step& step) {
    if (HostWindowPresentation::ownsKeyboardFocus(*platform_.hostWindows)) return platform_.workspace->hostApplication();
    // The process the step was queued for, while it runs; only once it has
    // quit, the first instance of its bundle: with two instances of one
    // application the step stays with the one it was queued for.
    const auto running = platform_.workspace->runningApplications();
    for (const auto& app : running) {
        if (!app.isTerminated && app.pid == step.app.pid) return app;
    }
    const auto& bundle = step.app.bundleIdentifier;
    // Two missing identifiers compare equal, so without this test the search below could pick an
    // unrelated application that has none either.
    if (!bundle || bundle->empty()) return std::nullopt;
    for (const auto& app : running) {
        if (!app.isTerminated && app.bundleIdentifier == bundle) return app;
    }
    return std::nullopt;
}

void FocusLayoutScheduler::run(Step step) {
    if (isStale(step)) {
        // Capture and video are left alone here, since a newer run of the same generation may be
        // using them.
        clearActive(step.requestID);
        return;
    }
    const auto app = findApplication(step);
    if (!app) {
        returnCapture(true);
        endRun(step);
        return;
    }
    if (!layout_.choice().isWindowFocusTarget(*app)) {
        returnCapture(app->pid != platform_.workspace->hostApplication().pid);
        endRun(step);
        return;
    }
    if (layout_.isUserMinimizedFocusTarget(*app)) {
        returnCapture(true);
        endRun(step);
        return;
    }
    // Every follow-up made through this costs one attempt, including those that only wait for the
    // application to come to the front.
    const auto next = [&](Step following) {
        following.attempts = step.attempts - 1;
        return following;
    };
    // Without the service no application counts as frontmost, so the run waits out its attempts
    // and ends without a layout.
    if (!services_.isEffectivelyFrontmost || !services_.isEffectivelyFrontmost(*app)) {
        if (step.attempts < 2) {
            returnCapture(true);
            endRun(step);
            return;
        }
        if (isStale(step)) {
            clearActive(step.requestID);
            return;
        }
        const auto front = platform_.workspace->frontmostApplication();
        // When another valid target is in front, the run switches to it after a short delay and
        // keeps it for later steps. Otherwise it waits longer for the same application.
        if (front && front->pid != app->pid && layout_.choice().isWindowFocusTarget(*front)) {
            queue(*front, followFrontmostDelay, next(step));
        } else {
            queue(*app, frontmostWait, next(step));
        }
        return;
    }

    // Only the last ordinary attempt may commit an unsettled layout. Verification steps also have
    // one attempt left, but they clear allowFinalFallback and so never may.
    const bool allowUnsettledCommit = step.allowFinalFallback && step.attempts < 2;
    const FocusedWindowLayoutOutcome outcome = layout_.applyFocusedWindowLayout(*app, allowUnsettledCommit);
    if (outcome.settled) {
        if (!outcome.available) returnCapture(true);
        endRun(step);
        return;
    }
    if (step.attempts >= 2) {
        // Checked again because the layout attempt ran in between; a run retired meanwhile must
        // not queue another step.
        if (isStale(step)) {
            clearActive(step.requestID);
            return;
        }
        queue(*app, retryDelay, next(step));
        return;
    }
    // A pending verification has its own budget once the ordinary attempts are spent. Starting
    // with 10 attempts and 16 verifications, a run makes at most 26 steps: attempts 10 down to 1,
    // then verifications 15 down to 0. With attempts held at 1, a verification step that finds its
    // application no longer in front ends the run.
    if (outcome.verificationPending && step.expansionVerificationAttempts >= 1) {
        if (isStale(step)) {
            clearActive(step.requestID);
            return;
        }
        Step verification = step;
        verification.attempts = 1;
        verification.allowFinalFallback = false;
        verification.expansionVerificationAttempts = step.expansionVerificationAttempts - 1;
        queue(*app, retryDelay, verification);
        return;
    }
    // Both budgets are spent or nothing is pending, so the run ends unsettled. Capture stays on
    // the window if the attempt could reach it.
    if (!outcome.available) returnCapture(true);
    endRun(step);
}

void FocusLayoutScheduler::refreshAfterFullscreenChange() {
    mainQueue_->asyncAfter(fullscreenFollowUpDelay, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->services_.hasSessionChannel || !self->services_.hasSessionChannel()) return;
        // Mode and generation are read after the delay, so a change made during the wait decides
        // which branch is taken. If several follow-ups are pending, each one starts a new run that
        // replaces the one before.
        auto& state = self->context_.state();
        if (state.windowFocusMode.enabled) {
            self->scheduleFocusedWindowLayout(self->layout_.choice().frontmostApplication(), 0.05, 10,
                                              state.windowFocusGeneration, std::nullopt, true,
                                              expansionVerificationAttempts);
        } else {
            self->context_.video().setDisplayCaptureTarget(true, true);
        }
        if (self->services_.refreshRunningAppsSoon) self->services_.refreshRunningAppsSoon();
    });
}

}  // namespace tavelo
