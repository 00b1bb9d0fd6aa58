// Bringing the application the deck tapped to the front, with a window of it
// visible: activation or opening, surfacing, the reopen and Command-N when it
// shows no window, and the Dock-activation refresh.
#include "host/focus/WindowFocusServices.h"

namespace tavelo {

namespace {

// Turns an empty identifier into an absent one, so that a refresh pass looks up by pid alone
// instead of by an empty string.
std::optional<std::string> nonEmpty(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

void WindowFocusServices::activate(const platform::RunningApplication& app) {
    ports_.platform.workspace->activate(app.pid);
}

void WindowFocusServices::sendLists() {
    apps_->sendRunningApps();
    if (session_) session_->sendDisplayGeometry();
}

// Returns the workspace's current record for the pid, not the caller's copy, so that delayed steps
// go on with fresh data. A terminated process gives nothing even while it is still listed.
std::optional<platform::RunningApplication> WindowFocusServices::stillRunning(const platform::RunningApplication& app) {
    for (const auto& running : ports_.platform.workspace->runningApplications()) {
        if (running.pid == app.pid && !running.isTerminated) return running;
    }
    return std::nullopt;
}

std::optional<platform::RunningApplication> WindowFocusServices::firstWithBundle(
    const std::optional<std::string>& bundleIdentifier) {
    // An absent or empty identifier would otherwise compare equal to that of an application which
    // also has none.
    if (!bundleIdentifier || bundleIdentifier->empty()) return std::nullopt;
    for (const auto& running : ports_.platform.workspace->runningApplications()) {
        if (!running.isTerminated && running.bundleIdentifier == bundleIdentifier) return running;
    }
    return std::nullopt;
}

// The first attempt is made at once. The refresh then repeats it on the main queue, counting down
// until a pass settles the outcome or none is left.
void WindowFocusServices::activateDockApp(uint32_t pid, const std::string& bundleIdentifier) {
    if (state_.windowFocusMode.enabled) pauseUnlessRunning();
    // A newer activation takes over the refresh: the deck wants its app in front.
    ++dockActivationSerial_;
    const auto app = activateApp(pid, bundleIdentifier);
    refreshDockActivation(app, static_cast<int32_t>(pid), bundleIdentifier, dockActivationPasses);
}

// The pid decides first; the bundle identifier is tried only when no listed process has that pid.
// An application that has to be opened gives nothing here, because opening finishes later, and the
// refresh passes then look it up themselves.
std::optional<platform::RunningApplication> WindowFocusServices::activateApp(uint32_t pid,
                                                                             const std::string& bundleIdentifier) {
    const auto running = ports_.platform.workspace->runningApplications();
    std::optional<platform::RunningApplication> app;
    for (const auto& candidate : running) {
        if (candidate.pid == static_cast<int32_t>(pid)) {
            app = candidate;
            break;
        }
    }
    if (!app && !bundleIdentifier.empty()) {
        for (const auto& candidate : running) {
            if (candidate.bundleIdentifier && *candidate.bundleIdentifier == bundleIdentifier) {
                app = candidate;
                break;
            }
        }
    }
    if (app) {
        clearUserMinimizedFocusSuppression(*app);
        activate(*app);
        surfaceApplicationWindows(*app, bundleIdentifier, true);
        requestLayout(*app, 0.18, 10);
        return app;
    }
    const auto url = ports_.platform.workspace->applicationURL(bundleIdentifier);
    if (!url) return std::nullopt;
    openApplication(*url, std::nullopt, bundleIdentifier, 0.18);
    return std::nullopt;
}

void WindowFocusServices::clearUserMinimizedFocusSuppression(const platform::RunningApplication& app) {
    // The colon ends the number: pid 12 gives "12:", which matches "12:5" but not "123:5", so the
    // keys of other processes stay.
    const std::string prefix = std::to_string(app.pid) + ":";
    std::erase_if(state_.userMinimizedFocusedWindowKeys,
                  [&prefix](const std::string& key) { return key.rfind(prefix, 0) == 0; });
}

// True when either the activation or the first raise worked. The steps scheduled by
// requestApplicationWindow come back here with createIfMissing false, which keeps a request from
// starting itself again.
bool WindowFocusServices::surfaceApplicationWindows(const platform::RunningApplication& app,
                                                    const std::optional<std::string>& bundleIdentifier,
                                                    bool createIfMissing) {
    const bool activated = ports_.platform.workspace->activate(app.pid);
    if (!trusted()) {
        if (createIfMissing) requestApplicationWindow(app, bundleIdentifier);
        return activated;
    }
    const auto window = targetWindowOf(app);
    if (!window) {
        if (createIfMissing) requestApplicationWindow(app, bundleIdentifier);
        return activated;
    }
    const bool raised = engine_->layout().raiseApplicationWindow(app, window, true);
    // The same window is raised once more 0.08 seconds later. The application is looked up again
    // first, so one that has quit in between is left alone.
    mainQueue()->asyncAfter(0.08, [weak = weak_from_this(), app, window = *window] {
        auto self = weak.lock();
        if (!self) return;
        if (const auto current = self->stillRunning(app)) self->engine_->layout().raiseApplicationWindow(*current, window, true);
    });
    return activated || raised;
}

// The pid serves only when both identifiers are missing or empty. Two processes with one bundle
// identifier therefore share a throttle slot.
std::string WindowFocusServices::applicationRequestKey(const platform::RunningApplication& app,
                                                       const std::optional<std::string>& bundleIdentifier) {
    if (bundleIdentifier && !bundleIdentifier->empty()) return *bundleIdentifier;
    if (app.bundleIdentifier && !app.bundleIdentifier->empty()) return *app.bundleIdentifier;
    return std::to_string(app.pid);
}

// Two steps run independently: reopening the bundle, when its location is known, and a check after
// 0.32 seconds that may send Command-N. The check does not wait for the opening to complete.
void WindowFocusServices::requestApplicationWindow(const platform::RunningApplication& app,
                                                   const std::optional<std::string>& bundleIdentifier) {
    const std::string key = applicationRequestKey(app, bundleIdentifier);
    // Timed on the uptime clock: a wall clock stepped back must not hold
    // requests off until it has caught up.
    const double now = ports_.scheduler->clock()->uptime();
    if (const auto last = state_.appWindowRequestTimes.find(key);
        last != state_.appWindowRequestTimes.end() && now - last->second < windowRequestThrottle) {
        return;
    }
    // Stored only for requests that pass. Refused ones do not prolong the wait, so under steady
    // requests one still gets through after each throttle period.
    state_.appWindowRequestTimes[key] = now;
    std::optional<std::string> url = app.bundlePath;
    if (!url && bundleIdentifier) url = ports_.platform.workspace->applicationURL(*bundleIdentifier);
    std::weak_ptr<WindowFocusServices> weak = weak_from_this();
    if (url) {
        auto queue = mainQueue();
        // The completion only hands over to the main queue, where the weak reference is locked and
        // the state is touched. The 0.12 seconds count from the completion, not from the request.
        ports_.platform.workspace->openApplication(
            *url, [weak, queue, app, bundleIdentifier](std::optional<platform::RunningApplication> opened) {
                queue->asyncAfter(0.12, [weak, opened, app, bundleIdentifier] {
                    if (auto self = weak.lock()) self->reopenStep(opened, app, bundleIdentifier);
                });
            });
    }
    mainQueue()->asyncAfter(0.32, [weak, app, bundleIdentifier] {
        if (auto self = weak.lock()) self->newWindowCheck(app, bundleIdentifier);
    });
}

void WindowFocusServices::reopenStep(std::optional<platform::RunningApplication> opened,
                                     platform::RunningApplication requested,
                                     std::optional<std::string> bundleIdentifier) {
    // The process reported by the opening comes first, then the requested one if it still runs,
    // then any live process of the bundle, which covers an application that came back under a new
    // pid.
    std::optional<platform::RunningApplication> target = opened;
    if (!target) target = stillRunning(requested);
    if (!target) target = firstWithBundle(bundleIdentifier);
    if (!target) return;
    activate(*target);
    surfaceApplicationWindows(*target, bundleIdentifier, false);
    if (state_.windowFocusMode.enabled) requestLayout(*target, 0.08, 6);
    sendLists();
}

void WindowFocusServices::newWindowCheck(platform::RunningApplication requested,
                                         std::optional<std::string> bundleIdentifier) {
    std::optional<platform::RunningApplication> candidate = stillRunning(requested);
    if (!candidate) candidate = firstWithBundle(bundleIdentifier);
    if (!candidate) return;
    // The keystroke goes to whichever application is in front, so the candidate must be that one,
    // or another application would get the Command-N. A window that has appeared in the meantime
    // also stops it.
    if (!apps_->list().isFrontmost(*candidate) || !trusted() || targetWindowOf(*candidate)) return;
    sendCommandNToFrontmostApplication();
    mainQueue()->asyncAfter(0.28, [weak = weak_from_this(), candidate = *candidate, bundleIdentifier] {
        if (auto self = weak.lock()) self->afterNewWindow(candidate, bundleIdentifier);
    });
}

void WindowFocusServices::afterNewWindow(platform::RunningApplication candidate,
                                         std::optional<std::string> bundleIdentifier) {
    std::optional<platform::RunningApplication> app = stillRunning(candidate);
    if (!app) app = firstWithBundle(bundleIdentifier);
    if (!app) return;
    surfaceApplicationWindows(*app, bundleIdentifier, false);
    if (state_.windowFocusMode.enabled) requestLayout(*app, 0.05, 6);
    sendLists();
}

// The pid and bundle identifier are the fallback for an opening that reports no application.
// Either way the result must be a window focus target, or nothing is activated, laid out or sent.
void WindowFocusServices::openApplication(const std::string& url, std::optional<int32_t> pid,
                                          const std::optional<std::string>& bundleIdentifier, double layoutDelay) {
    std::weak_ptr<WindowFocusServices> weak = weak_from_this();
    auto queue = mainQueue();
    ports_.platform.workspace->openApplication(
        url, [weak, queue, pid, bundleIdentifier, layoutDelay](std::optional<platform::RunningApplication> opened) {
            queue->async([weak, opened, pid, bundleIdentifier, layoutDelay] {
                auto self = weak.lock();
                if (!self) return;
                std::optional<platform::RunningApplication> target = opened;
                if (!target) target = self->apps_->list().runningApplication(pid, bundleIdentifier);
                if (!target || !self->choice().isWindowFocusTarget(*target)) return;
                self->activate(*target);
                self->surfaceApplicationWindows(*target, bundleIdentifier, true);
                if (self->state_.windowFocusMode.enabled) self->requestLayout(*target, layoutDelay, 8);
                self->sendLists();
            });
        });
}

// Each pass is a delayed task that schedules the next one itself. The serial is captured here, so
// once activateDockApp has raised it, a waiting pass of the older activation does nothing and its
// chain ends.
void WindowFocusServices::refreshDockActivation(std::optional<platform::RunningApplication> app,
                                                std::optional<int32_t> pid, const std::string& bundleIdentifier,
                                                int attempts) {
    // The first pass waits 0.18 seconds and later ones 0.24 each, so a third pass runs about 0.66
    // seconds after the activation.
    const double delay = attempts == dockActivationPasses ? 0.18 : 0.24;
    mainQueue()->asyncAfter(delay, [weak = weak_from_this(), serial = dockActivationSerial_, app, pid,
                                     bundleIdentifier, attempts] {
        auto self = weak.lock();
        if (!self || self->dockActivationSerial_ != serial) return;
        self->dockActivationPass(app, pid, bundleIdentifier, attempts);
    });
}

void WindowFocusServices::dockActivationPass(std::optional<platform::RunningApplication> given,
                                             std::optional<int32_t> pid, const std::string& bundleIdentifier,
                                             int attempts) {
    if (!hasSessionChannel()) return;
    std::optional<platform::RunningApplication> app;
    if (given) app = stillRunning(*given);
    if (!app) app = apps_->list().runningApplication(pid, nonEmpty(bundleIdentifier));
    bool frontmost = false;
    if (app) {
        activate(*app);
        // A new window may be requested only while more than five attempts remain, this one
        // included; later passes just raise what is there.
        surfaceApplicationWindows(*app, nonEmpty(bundleIdentifier), attempts > 5);
        frontmost = apps_->list().isEffectivelyFrontmost(*app);
    }
    // Attempts count down and 1 marks the last pass, which falls through instead of scheduling
    // another. If no application was found, the next pass searches by pid and bundle identifier
    // again.
    if ((!app || !frontmost) && attempts >= 2) {
        sendLists();
        refreshDockActivation(app, pid, bundleIdentifier, attempts - 1);
        return;
    }
    if (state_.windowFocusMode.enabled) {
        if (app && choice().isWindowFocusTarget(*app) && apps_->list().isEffectivelyFrontmost(*app)) {
            requestLayout(*app, 0.02, 8);
            sendLists();
            return;
        }
        if (attempts >= 2) {
            refreshDockActivation(app, pid, bundleIdentifier, attempts - 1);
            sendLists();
            return;
        }
    }
    // Reached with focus mode off once the application is in front, and in either mode when the
    // last pass ends without success.
    video().setDisplayCaptureTarget(false, true);
    sendLists();
}

// The release is a copy of the press, so both carry the same key code and Command flag.
void WindowFocusServices::sendCommandNToFrontmostApplication() {
    platform::KeyboardEvent down;
    down.type = platform::EventType::keyDown;
    down.keyCode = keyCodeN;
    down.keyDown = true;
    down.flags = commandFlag;
    platform::KeyboardEvent up = down;
    up.type = platform::EventType::keyUp;
    up.keyDown = false;
    ports_.poster->postKeyboardEvent(down);
    ports_.poster->postKeyboardEvent(up);
}

}  // namespace tavelo
