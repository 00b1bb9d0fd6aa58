#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/RepeatingTimer.h"
#include "base/runtime/Scheduler.h"
#include "base/runtime/WorkItemSlot.h"
#include "core/wire/SessionMessages.h"
#include "host/session/StreamingServices.h"
#include "host/session/VideoSubmitSnapshot.h"
#include "host/video/AirPlayPickerMode.h"
#include "host/video/CaptureTargetControl.h"
#include "host/video/CompressionSession.h"
#include "host/video/CursorTracker.h"
#include "host/video/DisplayModeController.h"
#include "host/video/ExternalDesktopController.h"
#include "host/video/ScreenCapturer.h"
#include "host/video/StreamQualityControl.h"
#include "host/video/VideoEncoder.h"
#include "host/video/VideoPacingGate.h"
#include "host/video/VideoSender.h"
#include "platform/ControlCenterOpener.h"
#include "platform/DiagnosticSink.h"
#include "platform/DisplayConfig.h"
#include "platform/DisplayConfiguration.h"
#include "platform/Displays.h"
#include "platform/Permissions.h"
#include "platform/ScreenCapture.h"
#include "platform/VirtualDisplayRuntime.h"

namespace tavelo {

// The lock-protected copy of the pipeline state that off-main code reads (the
// capture queue's frame gate, the channel thread's feedback handling).
using PipelineSubmitSnapshot = VideoSubmitSnapshot<VideoSender, MessageChannel>;

// What the video pipeline is built from.
struct VideoPipelineEnvironment {
    std::shared_ptr<Scheduler> scheduler;
    std::shared_ptr<platform::ScreenCapture> screenCapture;
    std::shared_ptr<CompressionSessionFactory> compressionSessions;
    std::shared_ptr<platform::Permissions> permissions;
    std::shared_ptr<platform::DiagnosticSink> diagnostics;
    // Error-level and informational lines of the system log; dropped when none.
    std::function<void(const std::string&)> systemLog;
    // The displays' current modes, for the stream size of each quality; none:
    // every display counts as 1920 x 1080.
    std::shared_ptr<platform::DisplayConfig> displayConfig;
    // The online displays, their bounds and names; none: the displays the
    // capture facility lists, the first one main.
    std::shared_ptr<platform::Displays> displays;
    // The pointer follows the captured display and maps the deck's positions
    // over the rectangle (none: the whole display); nothing when unset.
    std::function<void(uint32_t displayID, std::optional<platform::CaptureRect> mappingRect)> pointerFollowsCapture;
    // The pointer and cursor for a deck that draws the pointer itself; none:
    // the cursor channel sends nothing. The seed of the cursor shape keys.
    std::shared_ptr<platform::CursorSource> cursorSource;
    uint64_t cursorHashSeed = 0;
    // The sequence number of the last deck pointer record applied; 0 when unset.
    std::function<uint32_t()> lastAppliedPointerSeq;
    // Where a changed stream quality moves the capture target; none: the
    // pipeline's own display target.
    std::function<void(bool restartIfNeeded, bool preserveFocusedViewport)> captureTargetAfterQualityChange;
    // Moves the pointer to a global point (the AirPlay picker mode centres it);
    // nothing when unset.
    std::function<void(double x, double y)> movePointer;
    // Opens Control Center for the AirPlay picker mode; none: it never opens.
    std::shared_ptr<platform::ControlCenterOpener> controlCenter;
    // Modes, mirroring and arrangement of the displays for the external 16:9
    // desktop; none: the desktop cannot be made 16:9.
    std::shared_ptr<platform::DisplayConfiguration> displayConfiguration;
    // The private virtual-display classes; none: no virtual display can be made.
    std::shared_ptr<platform::VirtualDisplayRuntime> virtualDisplays;
};

// The host's one video pipeline and its control: the screen capturer feeds
// frames through the frame gate into the encoder, whose output the video
// sender of the running pipeline slices and sends on the session's channel.
// The capturer and encoder live as long as this object; a sender exists only
// while a pipeline runs and is replaced at every rebuild.
//
// Everything runs on the main queue except the frame handler (capture queue)
// and the deck feedback (channel's delivery thread), which read the submit
// snapshot instead of main-thread fields. Every asynchronous step remembers the
// video control generation (and sender, channel) it was made under and does
// nothing when it has moved on. Locks, never nested: submitLock_, the pacing
// gate's, retainedFrameLock_; the capturer's, encoder's and sender's own.
class HostVideoPipeline final : public StreamingServices,
                                private StreamQualityControl::Host,
                                private CaptureTargetControl::Host,
                                private AirPlayPickerMode::Host,
                                public std::enable_shared_from_this<HostVideoPipeline> {
public:
    static constexpr double staticRefinementDelay = 0.1;
    static constexpr double staticRefinementMinimumStill = 0.08;
    static constexpr double staticRefinementMinimumSpacing = 0.35;
    static constexpr double keepAliveInterval = 0.4;
    static constexpr double keepAliveStillPeriod = 0.75;
    static constexpr double handshakeProbeInterval = 0.65;
    static constexpr int handshakeProbeLimit = 10;
    static constexpr double firstFrameWatchdogDelay = 1.2;
    static constexpr double deckRequestThrottle = 0.3;
    static constexpr uint32_t senderSeedStep = 1'000'000;
    static constexpr int captureRecoveryBudget = 4;
    static constexpr double captureRecoveryDelays[captureRecoveryBudget] = {0.35, 0.8, 1.6, 3.2};
    static constexpr double warmHoldSeconds = 12;
    static constexpr const char* captureUnavailableStatus =
        "Screen capture is unavailable; unlock or wake this Mac to retry.";

    static std::shared_ptr<HostVideoPipeline> create(VideoPipelineEnvironment environment);
    ~HostVideoPipeline() override;
    HostVideoPipeline(const HostVideoPipeline&) = delete;
    HostVideoPipeline& operator=(const HostVideoPipeline&) = delete;

    // StreamingServices
    void attachSession(std::shared_ptr<StreamingSessionContext> session) override;
    void buildDisplayControllers() override;
    void clearRetainedCaptureFrame(const std::string& reason) override;
    void scheduleCaptureRefresh(const std::string& reason, double delay) override;
    void cancelCaptureRefresh() override;
    void cancelCaptureRecovery() override;
    void resetCaptureRecoveryAttempt() override { captureRecoveryAttempt_ = 0; }
    void clearExternalDisplay1080p() override { captureTargets_->setExternalDisplay1080p(false); }
    void scheduleDisplayRecovery() override;
    void detachCaptureHandlers() override;
    void restoreExternalDesktop(const std::string& reason, bool updateCapture) override;
    void removeDeckVirtualDisplay(const std::string& reason) override;
    void scheduleExternalDesktopRemoval() override;
    void scheduleDeckVirtualDisplayRemoval(const std::string& reason) override;
    void stopVideo(bool clearRequest) override;
    void holdVideoWarm() override;
    void startCursorChannelIfSupported(const std::shared_ptr<MessageChannel>& channel,
                                       ClientCapabilities capabilities) override;
    void stopCursorChannel() override;
    bool videoRequested() const override { return videoRequested_; }
    std::string connectedStatus(const std::string& deckName) const override;
    const DisplayModeController& displayModes() const { return displayModes_; }
    int activeDisplayCount() const override;
    void setEncoderLTREnabled(bool enabled) override;
    void setPeriodicKeyframeInterval(double seconds) override;
    void resetLossRecord() override;
    void requestKeyframeIfStreaming() override;
    bool hasVideoSender() const override { return videoSender_ != nullptr; }
    bool cursorChannelActive() const { return cursorChannelActive_; }
    bool cursorSamplingActive() const { return cursorSamplingActive_; }
    void setVideoPerformanceTarget(uint32_t kbps) override;
    void selectDisplay(uint32_t displayID) override;
    void applyVideoStreamControl(const VideoStreamControl& control) override;
    void refreshVideoSubmitSnapshot(const std::shared_ptr<MessageChannel>& channel, uint64_t generation) override;
    void resetClientKeyframeRequestTime() override;
    void setDisplayCaptureTarget(bool restartIfNeeded, bool preserveFocusedViewport) override;
    uint32_t pointerDisplayID() const override;
    void sendDisplayList() override;
    void sendDisplayGeometry() override;
    void cancelDisplayChangeWork() override { displayChangeWorkItem_.cancel(); }
    // The recovery after the displays changed (0.7 s after the last change).
    void recoverAfterDisplayChange();
    CaptureTargetControl& captureTargets() { return *captureTargets_; }
    void cancelVirtualDisplayRemoval() override { virtualDisplayRemoveWorkItem_.cancel(); }
    // The external 16:9 desktop while the deck asks for 1080p.
    void ensureExternalDesktop();
    // Streams a display the host prepared.
    void switchCaptureToHostDisplay(uint32_t displayID);
    ExternalDesktopController* externalDesktop() { return externalDesktop_.get(); }
    VirtualDisplayController& deckVirtualDisplay() { return deckVirtualDisplay_; }
    const std::optional<std::string>& externalDesktopError() const { return externalDesktopError_; }
    bool externalDesktopRemovalPending() const { return externalDesktopRemoval_.isPending(); }
    void resetStreamForSessionEnd(bool clearCaptureRegion) override;
    // Deck feedback (channel's delivery thread) and the handshake's answer (main thread).
    void handleVideoRecoveryRequestOffMain(bool recovery, KeyframeRequestReason reason,
                                           const std::shared_ptr<MessageChannel>& channel) override;
    void acknowledgeVideoFrameOffMain(uint32_t frameID, const std::shared_ptr<MessageChannel>& channel) override;
    void acknowledgeVideoStreamReady(const VideoStreamReady& ready) override;
    void openAirPlayPicker(uint16_t targetWidth, uint16_t targetHeight) override;
    // While the AirPlay picker mode is on no window layout runs.
    bool airPlayPickerModeActive() const { return airPlay_->active(); }
    AirPlayPickerMode& airPlayPicker() { return *airPlay_; }

    // Pipeline control (main thread).
    void startVideoIfNeeded();
    void setVideoStreaming(bool enabled);
    void restartVideo(bool resetCaptureRecoveryBudget);
    // New stream size, frame rate or rectangles applied to the running capture;
    // encoder session and sender are rebuilt.
    void resizeRunningVideo() override;
    // Re-times the running capture in place (logged, never restarted).
    void applyRunningCaptureFrameRate(int fps) override;

    // Wanted capture geometry (written by the capture-target code).
    void setWantedCapture(StreamSize size, ScreenCapturer::CaptureTarget target);
    // A focus-layout video transition is pending: re-encodes of a still
    // picture wait and the handshake sends no display geometry.
    void setFocusLayoutTransitionPending(bool pending) { focusLayoutTransitionPending_ = pending; }

    // Frame gate and re-encodes.
    bool shouldSubmitVideoFrame(platform::MediaTime pts, bool reliableLaneOnly) {
        return pacing_.shouldSubmit(pts, reliableLaneOnly);
    }
    bool encodeRetainedVideoFrameIfAvailable(bool respectingPacing);

    // Handshake.
    void beginVideoStreamHandshake(const std::string& reason);
    void cancelVideoStreamHandshake();


    // Capture recovery and loss notes.
    void scheduleCaptureRecovery(const std::string& reason);
    void noteVideoLossReported() { quality_->noteVideoLossReported(); }
    int parityGroupSize() const { return quality_->parityGroupSize(); }
    StreamQualityControl& quality() { return *quality_; }
    const StreamSize& streamSize() const { return streamSize_; }
    const std::optional<StreamSize>& runningStreamSize() const { return runningStreamSize_; }
    bool warmHoldPending() const { return videoWarmHoldWorkItem_.isPending(); }
    bool restartPending() const { return videoRestartTask_ != nullptr; }
    // The wanted source and destination rectangles (written by the capture-target code).
    void setWantedCaptureRects(std::optional<platform::CaptureRect> source,
                               std::optional<platform::CaptureRect> destination) {
        captureSourceRect_ = source;
        captureDestinationRect_ = destination;
    }

    // Read-outs (main thread unless noted).
    const std::shared_ptr<VideoSender>& videoSender() const { return videoSender_; }
    uint64_t videoControlGeneration() const { return videoControlGeneration_; }
    uint32_t videoFormatGenerationSeed() const { return videoFormatGenerationSeed_; }
    uint32_t videoStreamEpoch() const { return videoStreamEpoch_; }
    std::optional<uint32_t> awaitingVideoReadyEpoch() const { return awaitingVideoReadyEpoch_; }
    int videoReadyRetryAttempt() const { return videoReadyRetryAttempt_; }
    int captureRecoveryAttempt() const { return captureRecoveryAttempt_; }
    bool hasRetainedFrame() const;  // any thread
    PipelineSubmitSnapshot submitSnapshot() const;  // any thread
    uint32_t selectedDisplayID() const { return captureTargets_->selectedDisplayID(); }
    uint32_t videoBitrateHintKbps() const { return quality_->lastVideoBitrateHintKbps(); }
    const std::shared_ptr<ScreenCapturer>& capturer() const { return capturer_; }
    const std::shared_ptr<VideoEncoder>& encoder() const { return encoder_; }
    VideoPacingGate& pacing() { return pacing_; }
    // For tests: set the handshake's last epoch.
    void setVideoStreamEpochForTesting(uint32_t epoch) { videoStreamEpoch_ = epoch; }

private:
    explicit HostVideoPipeline(VideoPipelineEnvironment environment);

    // A capture stop running in the background; a later start waits for it.
    struct StopTask {
        std::mutex lock;
        bool done = false;
        std::vector<std::function<void()>> waiters;
        void whenDone(std::function<void()> work);
        void finish();
    };
    struct StartTask {
        bool cancelled = false;  // main thread
    };
    using RestartTask = StartTask;

    double now() const { return clock_->uptime(); }
    void record(const std::string& category, const std::string& message) const;
    void systemLog(const std::string& line) const;
    bool deckConnected() const override;
    std::shared_ptr<MessageChannel> currentChannel() const;
    bool hasSessionCipher() const;
    void refreshVideoSubmitSnapshot();
    void setVideoRequested(bool requested);
    bool runningProfileMatches() const;

    // Start and stop.
    void assemble(uint64_t generation, std::weak_ptr<MessageChannel> weakChannel);
    void captureStarted(uint64_t generation, const std::shared_ptr<VideoSender>& sender,
                        const std::shared_ptr<MessageChannel>& channel, double startedAt, int startFPS);
    void captureStartFailed(uint64_t generation, const std::shared_ptr<VideoSender>& sender,
                            const std::shared_ptr<MessageChannel>& channel, std::exception_ptr error);
    void teardownPipeline(bool clearRequest, bool resetRecovery);
    // The focus-layout transition ends without resuming anything: no sender is left to pause.
    void dropFocusLayoutVideoTransition();
    std::shared_ptr<VideoSender> makeSender(const std::shared_ptr<MessageChannel>& channel);

    // Frame gate and re-encodes.
    void bindCaptureCallbacks(const std::shared_ptr<VideoSender>& sender,
                              const std::shared_ptr<MessageChannel>& channel, uint64_t generation);
    bool pipelineStillCurrent(uint64_t generation, const std::shared_ptr<VideoSender>& sender,
                              const std::shared_ptr<MessageChannel>& channel) const;
    void noteCapturedFrame(platform::PixelBuffer frame, bool submitted);
    void startVideoKeepAliveTimer();
    void stopVideoKeepAliveTimer();
    void keepAliveTick();
    void scheduleStaticRefinement();
    void runStaticRefinement();
    void dropRetainedFrame();
    platform::PixelBuffer retainedFrame() const;

    // Handshake.
    void sendVideoStreamHandshakeProbe(const std::string& reason);
    void scheduleVideoNoFrameRecovery(const std::shared_ptr<VideoSender>& sender, double attemptStartedAt);
    bool sessionEncrypted() const;

    // Warm hold and in-place resize.
    void reuseWarmPipeline(const std::shared_ptr<MessageChannel>& channel);
    void finishResize(uint64_t generation, const std::shared_ptr<MessageChannel>& channel, bool applied,
                      StreamSize size, std::optional<platform::CaptureRect> source, int fps, double startedAt);
    void applyCaptureChangesAfterStart(const std::optional<platform::CaptureRect>& usedSource, int usedFPS);

    // StreamQualityControl::Host
    VideoClientClass videoClientClass() const override;
    bool deckAcceptsParity() const override;
    bool relaySession() const override;
    bool channelHasDatagrams() const override;
    std::optional<uint8_t> networkInterfaceMask() const override;
    bool highFrameRateAgreed() const override;
    int targetFPS() const override { return pacing_.rates().targetFPS; }
    void setPacing(int fps, int reliableFallbackFPS) override;
    void setEncoderTargets(uint32_t kbps, int fps) override;
    void setSenderBitrate(uint32_t kbps) override;
    void setSenderParity(int groupSize) override;
    void streamQualityChanged(StreamQuality quality) override;
    void recordDiagnostic(const std::string& category, const std::string& message) override {
        record(category, message);
    }
    void recordRepeatableDiagnostic(const std::string& category, const std::string& message) override {
        record(category, message);
    }

    // CaptureTargetControl::Host (displays and capture geometry)
    std::vector<ActiveDisplay> activeDisplays() const override;
    uint32_t mainDisplayID() const override;
    bool windowFocusEnabled() const override;
    uint64_t windowFocusGeneration() const override;
    StreamQuality effectiveStreamQuality() const override;
    bool deckAnnouncesHostNotices() const override;
    void showConnectedStatus() override;
    std::optional<ScreenCapturer::CaptureTarget> runningCaptureTarget() const override { return runningCaptureTarget_; }
    std::optional<StreamSize> runningCaptureStreamSize() const override { return runningStreamSize_; }
    void setRunningCaptureSourceRect(std::optional<platform::CaptureRect> rect) override {
        runningCaptureSourceRect_ = rect;
    }
    int targetVideoFPS() const override { return pacing_.rates().targetFPS; }
    void reconfigureRunningCapture(const ScreenCapturer::StreamProfile& profile,
                                   ScreenCapturer::ReconfigureCompletion completion) override;
    std::optional<platform::CaptureRect> capturerSourceRect() const override;
    void restartVideoResettingRecovery() override { restartVideo(true); }
    void setTransmissionPaused(bool paused) override;
    void wantedCaptureChanged() override;
    void pointerFollowsCapture(uint32_t displayID, std::optional<platform::CaptureRect> mappingRect) override;
    void cursorFollowsCapture(platform::CaptureRect displayBounds, std::optional<platform::CaptureRect> mappingRect,
                              platform::CaptureRect visibleRect) override;
    float displayScale(uint32_t displayID) const;

    // AirPlayPickerMode::Host
    StreamSize preferredStreamSize(uint32_t displayID, StreamQuality quality) const override;
    bool hasSessionChannel() const override { return currentChannel() != nullptr; }
    void movePointer(double x, double y) override;
    void setStatus(const std::string& text) override;

    // Cursor channel: sampling runs while the channel is on and video is requested.
    void refreshCursorSampling();
    DisplayRect capturedDisplayBounds() const;

    // Capture recovery.
    bool recoveryAllowed() const;
    // The host runs and is awake, no transport rebuild waits, video is wanted
    // and a deck with a channel is connected.
    bool captureRefreshAllowed() const;
    void captureStateChanged(ScreenCapturer::StreamState state);
    void captureStopped(std::exception_ptr error);
    void followUpDeckRequest(std::weak_ptr<VideoSender> sender, bool encodedRetained, bool lossReported);

    VideoPipelineEnvironment env_;
    std::shared_ptr<SerialQueue> mainQueue_;
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<StreamingSessionContext> session_;

    std::shared_ptr<ScreenCapturer> capturer_;
    std::shared_ptr<VideoEncoder> encoder_;

    // Main thread.
    bool videoRequested_ = false;
    std::shared_ptr<VideoSender> videoSender_;
    std::shared_ptr<StartTask> videoStartTask_;
    std::shared_ptr<StopTask> videoStopTask_;
    std::shared_ptr<RestartTask> videoRestartTask_;
    WorkItemSlot videoWarmHoldWorkItem_;
    uint64_t videoControlGeneration_ = 0;
    uint32_t videoFormatGenerationSeed_ = 0;
    std::optional<StreamSize> runningStreamSize_;
    std::optional<ScreenCapturer::CaptureTarget> runningCaptureTarget_;
    std::optional<platform::CaptureRect> runningCaptureSourceRect_;
    std::optional<bool> runningShowsCursor_;
    StreamSize streamSize_;
    ScreenCapturer::CaptureTarget captureTarget_ = ScreenCapturer::CaptureTarget::display(1);
    std::optional<platform::CaptureRect> captureSourceRect_;
    std::optional<platform::CaptureRect> captureDestinationRect_;
    bool focusLayoutTransitionPending_ = false;
    // The displays that can be captured, as the capture facility last listed them.
    std::vector<platform::ShareableDisplay> displays_;
    DisplayModeController displayModes_;
    std::shared_ptr<StreamQualityControl> quality_;
    // The wished capture geometry; the fields above mirror it.
    std::shared_ptr<CaptureTargetControl> captureTargets_;
    std::shared_ptr<AirPlayPickerMode> airPlay_;
    // The external 16:9 desktop (none without a display configuration), the
    // deck-sized virtual display (serial number 1) and their housekeeping.
    std::shared_ptr<ExternalDesktopController> externalDesktop_;
    WorkItemSlot externalDesktopRemoval_;
    std::optional<std::string> externalDesktopError_;
    VirtualDisplayController deckVirtualDisplay_;
    WorkItemSlot virtualDisplayRemoveWorkItem_;
    WorkItemSlot displayChangeWorkItem_;
    std::shared_ptr<CursorTracker> cursorTracker_;  // none without a cursor source
    bool cursorChannelActive_ = false;
    bool cursorSamplingActive_ = false;

    static constexpr double distantPast = -std::numeric_limits<double>::infinity();
    double lastCapturedVideoFrameAt_ = distantPast;
    double lastEncodedVideoFrameAt_ = distantPast;
    double lastStaticRefinementAt_ = distantPast;
    std::unique_ptr<RepeatingTimer> videoKeepAliveTimer_;
    WorkItemSlot staticRefinementWorkItem_;

    uint32_t videoStreamEpoch_ = 0;
    std::optional<uint32_t> awaitingVideoReadyEpoch_;
    int videoReadyRetryAttempt_ = 0;
    WorkItemSlot videoReadyRetryWorkItem_;
    WorkItemSlot videoNoFrameWorkItem_;

    WorkItemSlot captureRecoveryWorkItem_;
    int captureRecoveryAttempt_ = 0;
    WorkItemSlot captureRefreshWorkItem_;

    // Shared with other threads.
    VideoPacingGate pacing_;
    mutable std::mutex submitLock_;  // guards the three fields below
    PipelineSubmitSnapshot submitSnapshot_;
    std::optional<double> lastClientKeyframeRequestUptime_;  // none: the first request passes
    bool startForKeyframeQueued_ = false;  // a key-frame request's start of video waits for the main thread
    mutable std::mutex retainedFrameLock_;  // guards lastFrameBuffer_
    platform::PixelBuffer lastFrameBuffer_;
};

}  // namespace tavelo
