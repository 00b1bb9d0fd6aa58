// The displays the host prepares for the deck: the external 16:9 desktop while
// the deck asks for 1080p, its restore after the deck lets go or leaves, and
// the housekeeping of the deck-sized virtual display.
#include <algorithm>
#include <cstdio>

#include "host/video/HostVideoPipeline.h"

namespace tavelo {

namespace {

constexpr double externalDesktopRemovalDelay = 5;
constexpr double virtualDisplayRemovalDelay = 15;

// Writes, for example, (0, 0, 1920, 1080). Four %g values with their separators stay well below
// 128 characters, and snprintf would cut a longer text off instead of overrunning the buffer.
std::string describeRect(double x, double y, double width, double height) {
    char text[128];
    std::snprintf(text, sizeof text, "(%g, %g, %g, %g)", x, y, width, height);
    return text;
}

}  // namespace

void HostVideoPipeline::ensureExternalDesktop() {
    // A pending removal is cancelled before the early return, so a deck that comes back during the
    // delay keeps the desktop that is still running.
    externalDesktopRemoval_.cancel();
    // A stored error blocks further attempts, so a failed start is not repeated on each call.
    // restoreExternalDesktop and scheduleExternalDesktopRemoval clear it.
    if (!externalDesktop_ || !deckConnected() || externalDesktopError_ || externalDesktop_->session()) return;
    captureTargets_->applyLiveSelection(activeDisplays(), mainDisplayID());
    std::weak_ptr<HostVideoPipeline> weak = weak_from_this();
    externalDesktop_->start(captureTargets_->selectedDisplayID(), [weak](const ExternalDesktopController::Outcome& outcome) {
        auto self = weak.lock();
        // The outcome arrives through a callback, and by then the deck may have left or given up
        // 1080p. In that case neither the capture nor the error state is touched.
        if (!self || !self->captureTargets_->externalDisplay1080p() || !self->deckConnected()) return;
        if (outcome.display) {
            const uint32_t display = *outcome.display;
            // The focus plan is cleared before the switch, so the capture target is worked out for
            // the new display without it.
            self->captureTargets_->clearFocusCapturePlan();
            self->switchCaptureToHostDisplay(display);
            DisplayRect bounds;
            for (const auto& d : self->activeDisplays()) {
                if (d.displayID == display) bounds = d.bounds;
            }
            self->record("display", "external widescreen desktop ready display=" + std::to_string(display) +
                                        " bounds=" + describeRect(bounds.x, bounds.y, bounds.width, bounds.height) +
                                        " output=" + std::to_string(self->streamSize_.width) + "x" +
                                        std::to_string(self->streamSize_.height) + " destination=" +
                                        (self->captureDestinationRect_
                                             ? describeRect(self->captureDestinationRect_->x,
                                                            self->captureDestinationRect_->y,
                                                            self->captureDestinationRect_->width,
                                                            self->captureDestinationRect_->height)
                                             : std::string("nil")));
            return;
        }
        self->externalDesktopError_ = outcome.error;
        self->record("display", "external widescreen desktop failed: " + outcome.error);
        if (self->session_) {
            self->session_->setStatus((self->session_->usesChinese() ? "\u65E0\u6CD5\u5207\u6362\u5230 16:9 \u684C\u9762\uFF1A"
                                                                    : "Could not create a 16:9 desktop: ") +
                                      outcome.error);
        }
    });
}

// Requires a connected deck and a display in the active list; otherwise the selection stays as it
// was. This lets callers pass an ID that has only just been reported.
void HostVideoPipeline::switchCaptureToHostDisplay(uint32_t displayID) {
    const auto active = activeDisplays();
    const bool listed =
        std::any_of(active.begin(), active.end(), [displayID](const auto& d) { return d.displayID == displayID; });
    if (!deckConnected() || !listed) return;
    captureTargets_->setSelectedDisplayID(displayID);
    if (!windowFocusEnabled()) {
        setDisplayCaptureTarget(true, false);
    } else {
        // The focused window is laid out again on the new display; that
        // layout takes the transition over, and without one it ends here.
        const uint64_t generation = windowFocusGeneration();
        if (captureTargets_->focusLayoutVideoTransitionGeneration() != generation) {
            captureTargets_->beginFocusLayoutVideoTransition(generation);
        }
        // The restart happens here with the focused viewport kept. If no layout follows, the
        // second call below settles the target without another restart, and the transition is
        // closed.
        setDisplayCaptureTarget(true, true);
        if (!session_ || !session_->relayoutFocusedWindowAfterDisplayChange()) {
            setDisplayCaptureTarget(false, true);
            captureTargets_->finishFocusLayoutVideoTransition(generation);
        }
    }
    sendDisplayList();
    requestKeyframeIfStreaming();
    record("display", "stream switched to prepared display " + std::to_string(displayID));
}

// Also clears the stored error, even when there is no desktop to restore, so the next
// ensureExternalDesktop may try again.
void HostVideoPipeline::restoreExternalDesktop(const std::string& reason, bool updateCapture) {
    externalDesktopRemoval_.cancel();
    externalDesktopError_.reset();
    if (!externalDesktop_) return;
    // Read before stop, since the output ID comes from the session that stop ends.
    const auto output = externalDesktop_->session() ? std::optional<uint32_t>(externalDesktop_->session()->output)
                                                    : std::nullopt;
    const auto source = externalDesktop_->stop();
    if (!source) return;
    // Moves the selection back only if it still points at the prepared output. With output 9 and
    // source 2, a selection of 9 becomes 2, while a selection of 5 made in the meantime stays.
    if (output && captureTargets_->selectedDisplayID() == *output) captureTargets_->setSelectedDisplayID(*source);
    if (updateCapture && deckConnected()) {
        setDisplayCaptureTarget(true, false);
        sendDisplayList();
    }
    DisplayRect bounds;
    for (const auto& d : activeDisplays()) {
        if (d.displayID == *source) bounds = d.bounds;
    }
    record("display", "external desktop restored reason=" + reason + " display=" + std::to_string(*source) +
                          " bounds=" + describeRect(bounds.x, bounds.y, bounds.width, bounds.height));
}

void HostVideoPipeline::scheduleExternalDesktopRemoval() {
    externalDesktopError_.reset();
    externalDesktopRemoval_.cancel();
    if (!externalDesktop_ || !externalDesktop_->session()) return;
    // A desktop still starting up has nothing worth keeping for a returning deck, so it is
    // restored at once instead of after the delay.
    if (!externalDesktop_->session()->ready) {
        restoreExternalDesktop("startup disconnected", true);
        return;
    }
    std::weak_ptr<HostVideoPipeline> weak = weak_from_this();
    externalDesktopRemoval_.schedule(*mainQueue_, externalDesktopRemovalDelay, [weak] {
        auto self = weak.lock();
        // Checked again when the delay ends: if 1080p is wanted once more, the desktop stays.
        if (!self || self->captureTargets_->externalDisplay1080p()) return;
        self->restoreExternalDesktop("session disconnected", true);
    });
}

// While a removal is pending, further calls change neither its time nor its reason, so the first
// request decides both.
void HostVideoPipeline::scheduleDeckVirtualDisplayRemoval(const std::string& reason) {
    if (!deckVirtualDisplay_.holdsDisplay() || virtualDisplayRemoveWorkItem_.isPending()) return;
    std::weak_ptr<HostVideoPipeline> weak = weak_from_this();
    virtualDisplayRemoveWorkItem_.schedule(*mainQueue_, virtualDisplayRemovalDelay, [weak, reason] {
        auto self = weak.lock();
        if (!self) return;
        self->virtualDisplayRemoveWorkItem_.cancel();
        // The connection is checked at the end of the delay, so a deck that returned in time keeps
        // its virtual display.
        if (!self->deckConnected()) self->removeDeckVirtualDisplay(reason);
    });
}

void HostVideoPipeline::removeDeckVirtualDisplay(const std::string& reason) {
    virtualDisplayRemoveWorkItem_.cancel();
    if (!deckVirtualDisplay_.holdsDisplay()) return;
    // The ID is read before clear drops the display, because the log lines and the selection check
    // still need it. It is 0 when a display is held but none is active.
    const uint32_t id = deckVirtualDisplay_.active() ? deckVirtualDisplay_.active()->displayID : 0;
    deckVirtualDisplay_.clear();
    record("display", "virtual display removed id=" + std::to_string(id) + " reason=" + reason);
    systemLog("Virtual display " + std::to_string(id) + " removed (" + reason + ")");
    // A selection left on the removed display would point at nothing, so it moves to the main
    // display. A connected deck also gets a restarted capture and a new list; without one, only
    // the selection changes.
    if (captureTargets_->selectedDisplayID() == id) {
        captureTargets_->setSelectedDisplayID(mainDisplayID());
        if (deckConnected()) {
            setDisplayCaptureTarget(true, false);
            sendDisplayList();
        }
    }
}

}  // namespace tavelo
