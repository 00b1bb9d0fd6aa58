// The displays of the video pipeline: the display list and geometry sent to
// the deck, the deck's display choice, the recovery after the displays
// changed, and the pipeline's side of the capture target control.
#include <algorithm>

#include "core/video/VideoQualityPolicy.h"
#include "host/video/DisplayListing.h"
#include "host/video/HostVideoPipeline.h"

namespace tavelo {

namespace {

constexpr double displayRecoveryDelay = 0.7;

}  // namespace

// MARK: - Active displays

std::vector<ActiveDisplay> HostVideoPipeline::activeDisplays() const {
    // With a display service in env_ the result is never empty, thanks to the main display
    // fallback below. Without one it comes from displays_ and can be empty, so callers must cope
    // with that.
    std::vector<ActiveDisplay> active;
    if (env_.displays) {
        auto& displays = *env_.displays;
        if (const auto ids = displays.activeDisplayIDs()) {
            for (const uint32_t id : *ids) {
                const auto b = displays.bounds(id);
                // Displays of width or height 1 or less are left out, so a 1x1 entry never reaches
                // the deck's list or counts as a choice.
                if (b.width > 1 && b.height > 1) active.push_back({id, {b.x, b.y, b.width, b.height}});
            }
        }
        // The main display is added without the size check, so its bounds may be as small as those
        // just filtered out.
        if (active.empty()) {
            const uint32_t main = displays.mainDisplayID();
            const auto b = displays.bounds(main);
            active.push_back({main, {b.x, b.y, b.width, b.height}});
        }
        return active;
    }
    for (const auto& d : displays_) {
        if (d.frame.width > 1 && d.frame.height > 1) {
            active.push_back({d.displayID, {d.frame.x, d.frame.y, d.frame.width, d.frame.height}});
        }
    }
    return active;
}

// Without a display service the first known display counts as the main one, and with no displays
// at all the current selection is handed back unchanged.
uint32_t HostVideoPipeline::mainDisplayID() const {
    if (env_.displays) return env_.displays->mainDisplayID();
    return displays_.empty() ? captureTargets_->selectedDisplayID() : displays_.front().displayID;
}

int HostVideoPipeline::activeDisplayCount() const {
    // Never below 1, even when activeDisplays returns nothing.
    return std::max<int>(1, static_cast<int>(activeDisplays().size()));
}

// Ratio of the mode's pixel width to its pixelsWide. A modePixelWidth of 2880 over a pixelsWide of
// 1440 gives 2. A missing configuration, a zero width or a ratio of 1 or less gives 1, which also
// rules out a division by zero.
float HostVideoPipeline::displayScale(uint32_t displayID) const {
    if (!env_.displayConfig) return 1;
    const auto mode = env_.displayConfig->currentMode(displayID);
    if (mode.pixelsWide <= 0 || mode.modePixelWidth <= mode.pixelsWide) return 1;
    return static_cast<float>(mode.modePixelWidth) / static_cast<float>(mode.pixelsWide);
}

uint32_t HostVideoPipeline::pointerDisplayID() const { return captureTargets_->captureDisplayID(); }

// MARK: - Capture target control

bool HostVideoPipeline::windowFocusEnabled() const { return session_ && session_->windowFocusEnabled(); }

uint64_t HostVideoPipeline::windowFocusGeneration() const { return session_ ? session_->windowFocusGeneration() : 0; }

// A legacy tablet gets balanced in place of sharp or native. The stored choice in quality_ is left
// as it is, so other client classes still see it.
StreamQuality HostVideoPipeline::effectiveStreamQuality() const {
    const StreamQuality quality = quality_->streamQuality();
    if (videoClientClass() == VideoClientClass::legacyTablet &&
        (quality == StreamQuality::sharp || quality == StreamQuality::native)) {
        return StreamQuality::balanced;
    }
    return quality;
}

bool HostVideoPipeline::deckAnnouncesHostNotices() const {
    return session_ && session_->clientCapabilities().contains(ClientCapabilities::hostNotices);
}

void HostVideoPipeline::showConnectedStatus() {
    if (!session_) return;
    if (const auto name = session_->connectedDeckName()) session_->setStatus(connectedStatus(*name));
}

void HostVideoPipeline::reconfigureRunningCapture(const ScreenCapturer::StreamProfile& profile,
                                                  ScreenCapturer::ReconfigureCompletion completion) {
    capturer_->reconfigure(profile, std::move(completion));
}

// An empty result has three causes: no stream, a stream without a profile, or a profile that has
// no source rect.
std::optional<platform::CaptureRect> HostVideoPipeline::capturerSourceRect() const {
    if (!capturer_->hasStream()) return std::nullopt;
    const auto profile = capturer_->profile();
    return profile ? profile->sourceRect : std::nullopt;
}

// The flag is kept even when there is no sender yet, so the pending transition is remembered
// either way.
void HostVideoPipeline::setTransmissionPaused(bool paused) {
    focusLayoutTransitionPending_ = paused;
    if (videoSender_) videoSender_->setTransmissionPaused(paused);
}

// Copies the control's wanted capture into the pipeline. These copies are what sendDisplayGeometry
// reports as size and what recoverAfterDisplayChange compares with the running capture, so they
// have to be refreshed whenever the control's plan changes.
void HostVideoPipeline::wantedCaptureChanged() {
    captureTarget_ = captureTargets_->captureTarget();
    streamSize_ = captureTargets_->streamSize();
    captureSourceRect_ = captureTargets_->captureSourceRect();
    captureDestinationRect_ = captureTargets_->captureDestinationRect();
}

void HostVideoPipeline::pointerFollowsCapture(uint32_t displayID, std::optional<platform::CaptureRect> mappingRect) {
    if (env_.pointerFollowsCapture) env_.pointerFollowsCapture(displayID, mappingRect);
}


void HostVideoPipeline::setDisplayCaptureTarget(bool restartIfNeeded, bool preserveFocusedViewport) {
    captureTargets_->setDisplayCaptureTarget(restartIfNeeded, preserveFocusedViewport);
}

// MARK: - Display list and geometry

bool HostVideoPipeline::sessionEncrypted() const {
    auto channel = currentChannel();
    return hasSessionCipher() && channel && channel->cipher();
}

void HostVideoPipeline::sendDisplayList() {
    if (!sessionEncrypted()) return;
    const auto active = activeDisplays();
    // Comes before pointerDisplayID is read further down, so the list is built from the control's
    // state after it has seen the same displays that are being sent.
    captureTargets_->applyLiveSelection(active, mainDisplayID());
    DisplayListing::DisplayFacts facts;
    facts.name = [this](uint32_t id) -> std::optional<std::string> {
        return env_.displays ? env_.displays->displayName(id) : std::nullopt;
    };
    // The configured mode wins; the display's bounds are the fallback, and an unknown display
    // reports 0 by 0. The lambda refers to the local list, so facts must not outlive this call.
    facts.pixelSize = [this, &active](uint32_t id) -> std::pair<int, int> {
        if (env_.displayConfig) {
            const auto mode = env_.displayConfig->currentMode(id);
            if (mode.pixelsWide > 0 && mode.pixelsHigh > 0) return {mode.pixelsWide, mode.pixelsHigh};
        }
        for (const auto& d : active) {
            if (d.displayID == id) {
                // The cap is applied while the value is still a double, so a width of 70000
                // becomes 65535 before the conversion to int.
                return {static_cast<int>(std::min(d.bounds.width, 65535.0)),
                        static_cast<int>(std::min(d.bounds.height, 65535.0))};
            }
        }
        return {0, 0};
    };
    facts.scale = [this](uint32_t id) { return displayScale(id); };
    currentChannel()->send(DisplayListing::build(active, pointerDisplayID(), mainDisplayID(), facts));
}

void HostVideoPipeline::sendDisplayGeometry() {
    if (!sessionEncrypted()) return;
    auto channel = currentChannel();
    const auto& control = *captureTargets_;
    DisplayGeometry geometry;
    geometry.scale = displayScale(pointerDisplayID());
    // The fields are 16 bits wide. Without the clamp a width of 65536 would wrap to 0 and a
    // negative one would turn into a large number.
    geometry.width = static_cast<uint16_t>(std::clamp(streamSize_.width, 0, 65535));
    geometry.height = static_cast<uint16_t>(std::clamp(streamSize_.height, 0, 65535));
    geometry.externalConnected = activeDisplays().size() > 1;
    geometry.viewport = DisplayListing::geometryViewport(control.videoViewport(), control.videoContentViewport(),
                                                         control.externalDisplay1080p(), windowFocusEnabled());
    // Only an open focus layout transition fills these fields. The sender's next frame ID is taken
    // at the moment the geometry is built, which ties the new viewport to a point in the stream;
    // without a sender it is 0.
    if (control.focusLayoutVideoTransitionGeneration()) {
        geometry.videoEpoch = videoStreamEpoch_;
        geometry.viewportTransitionID = control.focusLayoutVideoTransitionID();
        geometry.minimumFrameID = videoSender_ ? videoSender_->nextFrameID() : 0;
    }
    geometry.captureSourceIsWindow = control.captureSourceRect().has_value();
    channel->send(geometry);
}

// MARK: - Display choice

void HostVideoPipeline::selectDisplay(uint32_t displayID) {
    const auto active = activeDisplays();
    const bool online = std::any_of(active.begin(), active.end(),
                                    [displayID](const auto& d) { return d.displayID == displayID; });
    if (!online) {
        captureTargets_->applyLiveSelection(active, mainDisplayID());
        if (env_.diagnostics) {
            env_.diagnostics->recordRepeatable("display",
                                               "select display ignored displayID=" + std::to_string(displayID));
        }
        sendDisplayList();
        sendDisplayGeometry();
        return;
    }
    // The selection is set first, then everything that could hold the capture elsewhere is
    // dropped: AirPlay, the planner's state and window focus. Only then is the capture target set,
    // with a restart allowed and no focused viewport kept.
    captureTargets_->setSelectedDisplayID(displayID);
    airPlay_->leave();
    captureTargets_->planner().clear();
    if (session_) session_->endWindowFocusForDisplaySelection();
    setDisplayCaptureTarget(true, false);
    sendDisplayList();
    requestKeyframeIfStreaming();
}

// AirPlay and quality are reset in every case. The capture region is cleared only on request, so a
// caller can end a session and keep the region.
void HostVideoPipeline::resetStreamForSessionEnd(bool clearCaptureRegion) {
    airPlay_->leave();
    quality_->resetForSessionEnd();
    if (clearCaptureRegion) captureTargets_->clearForSessionEnd();
}

// MARK: - Display-change recovery

void HostVideoPipeline::scheduleDisplayRecovery() {
    // The delayed work holds the pipeline weakly, so a pipeline destroyed during the wait is
    // simply skipped.
    std::weak_ptr<HostVideoPipeline> weak = weak_from_this();
    displayChangeWorkItem_.schedule(*mainQueue_, displayRecoveryDelay, [weak] {
        if (auto self = weak.lock()) self->recoverAfterDisplayChange();
    });
}

// Selection and display list are brought up to date first, as both paths below build on them.
// Connection is checked here and not when the work is scheduled, because the deck can leave during
// the delay.
void HostVideoPipeline::recoverAfterDisplayChange() {
    if (!deckConnected()) return;
    record("display", "recovering after a display change");
    captureTargets_->applyLiveSelection(activeDisplays(), mainDisplayID());
    sendDisplayList();
    if (!windowFocusEnabled()) {
        // No restart is asked for here because restartVideo follows below once status and geometry
        // are sent, and only if video is wanted.
        setDisplayCaptureTarget(false, true);
        showConnectedStatus();
        sendDisplayGeometry();
        if (videoRequested_) restartVideo(true);
        return;
    }
    // Window focus mode: the capture follows the focused window's plan while
    // its layout settles; the transition ends with the layout.
    const uint64_t generation = windowFocusGeneration();
    // A transition already open for this generation is reused. With generation 7 open and 7
    // current nothing begins; with 6 open, one for 7 does.
    if (captureTargets_->focusLayoutVideoTransitionGeneration() != generation) {
        captureTargets_->beginFocusLayoutVideoTransition(generation);
    }
    setDisplayCaptureTarget(false, true);
    if (videoRequested_) {
        // Compares the running target, size and source rect with the wanted ones. A running target
        // or size that is not set counts as stale, so the capture restarts; if all match, the
        // stream goes on without interruption.
        const bool current = runningCaptureTarget_ && *runningCaptureTarget_ == captureTarget_ && runningStreamSize_ &&
                             *runningStreamSize_ == streamSize_ && runningCaptureSourceRect_ == captureSourceRect_;
        if (!current) {
            record("focus", "display recovery restarting stale running capture profile");
            restartVideo(true);
        }
    }
    // A window-focus layout takes the transition over; without one it ends here.
    if (session_ && session_->relayoutFocusedWindowAfterDisplayChange()) return;
    // Nothing else will close the transition on this path, so the target is settled once more and
    // the transition finished under the same generation it was opened with.
    setDisplayCaptureTarget(false, true);
    captureTargets_->finishFocusLayoutVideoTransition(generation);
}

}  // namespace tavelo
