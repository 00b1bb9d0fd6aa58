#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/Scheduler.h"
#include "base/runtime/WorkItemSlot.h"
#include "core/focus/FocusGeometry.h"
#include "core/wire/VideoMessages.h"
#include "host/session/CaptureHelpers.h"
#include "host/video/DisplayModeController.h"
#include "host/video/FocusCaptureRegionPlanner.h"
#include "host/video/ScreenCapturer.h"
#include "host/video/StreamSize.h"
#include "platform/ScreenCapture.h"

namespace tavelo {

// What the stream captures and how a change of it reaches the running stream.
// Keeps the wished capture geometry (target, stream size, source and
// destination rectangles, content viewport and the viewport reported to the
// deck), chooses the display and the stream size, and applies every change the
// least disruptive way: a display geometry message only, an in-place move of
// the capture region, an in-place resize of the pipeline, or a restart. Also
// plans the region around a focused window and pauses transmission while the
// window-focus layout moves windows. Main queue only.
class CaptureTargetControl : public std::enable_shared_from_this<CaptureTargetControl> {
public:
    static constexpr double regionMoveTimeout = 2.5;
    static constexpr double focusTransitionTimeout = 3.0;
    static constexpr double minimumWindowDimension = 40;
    static constexpr double focusViewportEpsilon = 0.0005;
    static constexpr double viewportEpsilon = 0.0001;

    using CaptureTarget = ScreenCapturer::CaptureTarget;
    using Rect = platform::CaptureRect;

    // The pipeline and session as the control sees them.
    class Host {
    public:
        virtual ~Host() = default;
        // Online displays wider and taller than a point, in the system's order.
        virtual std::vector<ActiveDisplay> activeDisplays() const = 0;
        virtual uint32_t mainDisplayID() const = 0;
        virtual bool windowFocusEnabled() const = 0;
        virtual uint64_t windowFocusGeneration() const = 0;
        // The stream quality, balanced instead of sharp or native for a legacy tablet.
        virtual StreamQuality effectiveStreamQuality() const = 0;
        virtual bool deckAnnouncesHostNotices() const = 0;
        virtual bool deckConnected() const = 0;
        // The status line shows the connected text with the stream size.
        virtual void showConnectedStatus() = 0;
        virtual bool videoRequested() const = 0;
        virtual bool hasVideoSender() const = 0;
        virtual std::optional<CaptureTarget> runningCaptureTarget() const = 0;
        virtual std::optional<StreamSize> runningCaptureStreamSize() const = 0;
        virtual void setRunningCaptureSourceRect(std::optional<Rect> rect) = 0;
        virtual uint64_t videoControlGeneration() const = 0;
        virtual int targetVideoFPS() const = 0;
        // Applies the profile to the running capture in place; the completion
        // may run on any thread.
        virtual void reconfigureRunningCapture(const ScreenCapturer::StreamProfile& profile,
                                               ScreenCapturer::ReconfigureCompletion completion) = 0;
        // The source rectangle of the capturer's recorded profile while it has a stream.
        virtual std::optional<Rect> capturerSourceRect() const = 0;
        virtual void resizeRunningVideo() = 0;
        // Restarts video with a fresh capture-recovery budget.
        virtual void restartVideoResettingRecovery() = 0;
        virtual void sendDisplayGeometry() = 0;
        virtual void setTransmissionPaused(bool paused) = 0;
        // The wished geometry changed (target, size, rectangles).
        virtual void wantedCaptureChanged() = 0;
        // The pointer follows a captured display; the mapping rectangle is none
        // for the whole display.
        virtual void pointerFollowsCapture(uint32_t displayID, std::optional<Rect> mappingRect) = 0;
        // The cursor tracker's rectangles follow the capture (while its channel is on).
        virtual void cursorFollowsCapture(Rect displayBounds, std::optional<Rect> mappingRect, Rect visibleRect) = 0;
        virtual void recordDiagnostic(const std::string& category, const std::string& message) = 0;
    };

    // Without display modes a whole display keeps the wished stream size and a
    // region is fitted as points equal pixels.
    CaptureTargetControl(std::shared_ptr<SerialQueue> mainQueue, std::shared_ptr<const Clock> clock, Host& host,
                         const DisplayModeController* modes);
    CaptureTargetControl(const CaptureTargetControl&) = delete;
    CaptureTargetControl& operator=(const CaptureTargetControl&) = delete;

    // Two absent rectangles are close; present ones when each of x, y, width
    // and height differ by less than half a point.
    static bool captureRectsAreClose(const std::optional<Rect>& a, const std::optional<Rect>& b);

    // Re-targets the capture to the chosen display: the whole display, or with
    // `preserveFocusedViewport` in window focus mode the focus plan's region.
    void setDisplayCaptureTarget(bool restartIfNeeded, bool preserveFocusedViewport);
    // Applies a complete capture geometry, choosing how.
    void setCaptureTarget(CaptureTarget target, StreamSize streamSize, std::optional<Rect> sourceRect,
                          VideoViewport viewport, bool restartIfNeeded);
    // The focused window's frame (global points); false when less than 40 x 40
    // points of it are on the capture display (nothing changes then).
    bool setFocusedDisplayViewport(FocusRect window);
    // The global rectangle the deck's normalised pointer positions cover; none
    // for the whole captured display.
    std::optional<Rect> videoInputMappingRect();

    void reconfigureRunningCaptureRegion();
    void completeCaptureRegionReconfigure(uint64_t serial, bool applied, uint64_t generation, double startedAt);
    // The pipeline stopped, restarted, resized or held video warm: a region move
    // in flight is forgotten.
    void abandonRegionMove();

    void beginFocusLayoutVideoTransition(uint64_t generation);
    void finishFocusLayoutVideoTransition(std::optional<uint64_t> generation);
    // The pipeline stopped or held video warm: a pending transition is
    // forgotten with its time-out, so the next one gets a new identifier.
    void dropFocusLayoutVideoTransition();

    // The display the capture looks at: the target's, or the selected one for a window.
    uint32_t captureDisplayID() const;
    // Selection repair: the selected display when listed, else the main display
    // when listed, else the first; unchanged with no display.
    void applyLiveSelection(const std::vector<ActiveDisplay>& displays, uint32_t mainDisplayID);
    // The session ended: no region, no plan, no canvases, no 16:9 output.
    void clearForSessionEnd();
    // No focus plan and no source rectangle (a prepared display is streamed whole).
    void clearFocusCapturePlan() {
        focusCapturePlan_.reset();
        captureSourceRect_.reset();
    }

    uint32_t selectedDisplayID() const { return selectedDisplayID_; }
    void setSelectedDisplayID(uint32_t id) { selectedDisplayID_ = id; }
    const CaptureTarget& captureTarget() const { return captureTarget_; }
    const StreamSize& streamSize() const { return streamSize_; }
    // Sets the wished target and size without applying them (the initial state).
    void setWanted(StreamSize size, CaptureTarget target);
    const std::optional<Rect>& captureSourceRect() const { return captureSourceRect_; }
    const std::optional<Rect>& captureDestinationRect() const { return captureDestinationRect_; }
    const VideoViewport& videoViewport() const { return videoViewport_; }
    const VideoViewport& videoContentViewport() const { return videoContentViewport_; }
    bool externalDisplay1080p() const { return externalDisplay1080p_; }
    void setExternalDisplay1080p(bool on) { externalDisplay1080p_ = on; }
    FocusCaptureRegionPlanner& planner() { return planner_; }
    const std::optional<FocusCaptureRegionPlanner::Plan>& focusCapturePlan() const { return focusCapturePlan_; }
    std::optional<uint64_t> focusLayoutVideoTransitionGeneration() const { return transitionGeneration_; }
    uint32_t focusLayoutVideoTransitionID() const { return transitionID_; }
    void setFocusLayoutVideoTransitionIDForTesting(uint32_t id) { transitionID_ = id; }
    uint64_t captureRegionReconfigureSerial() const { return regionSerial_; }
    bool captureRegionReconfigureInFlight() const { return regionInFlight_; }

private:
    std::optional<FocusRect> boundsOf(uint32_t displayID, const std::vector<ActiveDisplay>& displays) const;
    uint32_t focusCaptureDisplay(const std::vector<ActiveDisplay>& displays);
    StreamSize displayStreamSize(uint32_t displayID, StreamQuality quality) const;
    StreamSize regionStreamSize(const FocusRect& region, uint32_t displayID, StreamQuality quality) const;
    void finishTransitionAfterMove(bool owned, bool deferredPending, std::optional<uint64_t> deferredGeneration);

    std::shared_ptr<SerialQueue> mainQueue_;
    std::shared_ptr<const Clock> clock_;
    Host& host_;
    const DisplayModeController* modes_;

    uint32_t selectedDisplayID_ = 1;
    CaptureTarget captureTarget_ = CaptureTarget::display(1);
    StreamSize streamSize_;
    std::optional<Rect> captureSourceRect_;
    std::optional<Rect> captureDestinationRect_;
    VideoViewport videoContentViewport_ = VideoViewport::fullscreen;
    VideoViewport videoViewport_ = VideoViewport::fullscreen;
    bool externalDisplay1080p_ = false;
    FocusCaptureRegionPlanner planner_;
    std::optional<FocusCaptureRegionPlanner::Plan> focusCapturePlan_;

    uint64_t regionSerial_ = 0;
    bool regionInFlight_ = false;
    bool regionTransitionOwned_ = false;
    bool deferredFinishPending_ = false;
    std::optional<uint64_t> deferredFinishGeneration_;
    WorkItemSlot regionTimeout_;

    std::optional<uint64_t> transitionGeneration_;
    uint32_t transitionID_ = 0;
    WorkItemSlot transitionTimeout_;
};

}  // namespace tavelo
