// Start and stop of the video pipeline, the deck's video on/off, capture
// recovery and the loss notes that choose the parity.
#include "host/video/HostVideoPipeline.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "host/session/HostNoticeTexts.h"
#include "host/video/VideoLink.h"

namespace tavelo {

namespace {

std::string describe(std::exception_ptr error) {
    if (!error) return "none";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string decimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string describe(const std::optional<platform::CaptureRect>& rect) {
    if (!rect) return "nil";
    char text[128];
    std::snprintf(text, sizeof text, "(%g, %g, %g, %g)", rect->x, rect->y, rect->width, rect->height);
    return text;
}

}  // namespace

void HostVideoPipeline::StopTask::whenDone(std::function<void()> work) {
    {
        std::lock_guard guard(lock);
        if (!done) {
            waiters.push_back(std::move(work));
            return;
        }
    }
    work();
}

void HostVideoPipeline::StopTask::finish() {
    std::vector<std::function<void()>> ready;
    {
        std::lock_guard guard(lock);
        done = true;
        ready.swap(waiters);
    }
    for (auto& work : ready) work();
}

std::shared_ptr<HostVideoPipeline> HostVideoPipeline::create(VideoPipelineEnvironment environment) {
    if (!environment.scheduler || !environment.screenCapture || !environment.compressionSessions ||
        !environment.permissions) {
        throw std::invalid_argument("HostVideoPipeline needs a scheduler, capture, compression and permissions");
    }
    return std::shared_ptr<HostVideoPipeline>(new HostVideoPipeline(std::move(environment)));
}

HostVideoPipeline::HostVideoPipeline(VideoPipelineEnvironment environment)
    : env_(std::move(environment)),
      mainQueue_(env_.scheduler->mainQueue()),
      clock_(env_.scheduler->clock()),
      capturer_(ScreenCapturer::create(env_.screenCapture, *env_.scheduler)),
      encoder_(VideoEncoder::create(*env_.scheduler, env_.compressionSessions, env_.diagnostics)) {
    // Frames come in the layout the encoder reads, so it converts nothing.
    capturer_->setPixelFormat(env_.compressionSessions->inputPixelFormat());
}

HostVideoPipeline::~HostVideoPipeline() {
    capturer_->setFrameHandler(nullptr);
    capturer_->setStateHandler(nullptr);
    capturer_->setStopHandler(nullptr);
    if (videoSender_) videoSender_->stop();
    capturer_->stop();
}

void HostVideoPipeline::record(const std::string& category, const std::string& message) const {
    if (env_.diagnostics) env_.diagnostics->record(category, message);
}

void HostVideoPipeline::systemLog(const std::string& line) const {
    if (env_.systemLog) env_.systemLog(line);
}

void HostVideoPipeline::attachSession(std::shared_ptr<StreamingSessionContext> session) {
    session_ = std::move(session);
}

bool HostVideoPipeline::deckConnected() const { return session_ && session_->deckConnected(); }

std::shared_ptr<MessageChannel> HostVideoPipeline::currentChannel() const {
    return session_ ? session_->currentChannel() : nullptr;
}

bool HostVideoPipeline::hasSessionCipher() const { return session_ && session_->hasSessionCipher(); }

void HostVideoPipeline::setWantedCapture(StreamSize size, ScreenCapturer::CaptureTarget target) {
    streamSize_ = size;
    captureTarget_ = target;
    if (target.kind == ScreenCapturer::CaptureTarget::Kind::display) selectedDisplayID_ = target.id;
}

// MARK: - Snapshot

void HostVideoPipeline::refreshVideoSubmitSnapshot(const std::shared_ptr<MessageChannel>&, uint64_t) {
    // The snapshot carries the pipeline's own generation and reads the
    // session's channel through the session view.
    refreshVideoSubmitSnapshot();
}

void HostVideoPipeline::resetClientKeyframeRequestTime() {
    std::lock_guard guard(submitLock_);
    lastClientKeyframeRequestUptime_.reset();
}

void HostVideoPipeline::refreshVideoSubmitSnapshot() {
    PipelineSubmitSnapshot next;
    next.generation = videoControlGeneration_;
    next.requested = videoRequested_;
    next.sender = videoSender_;
    next.senderRef = videoSender_;
    next.channel = currentChannel();
    next.width = runningStreamSize_ ? runningStreamSize_->width : 0;
    next.height = runningStreamSize_ ? runningStreamSize_->height : 0;
    std::lock_guard guard(submitLock_);
    submitSnapshot_ = std::move(next);
}

PipelineSubmitSnapshot HostVideoPipeline::submitSnapshot() const {
    std::lock_guard guard(submitLock_);
    return submitSnapshot_;
}

void HostVideoPipeline::setVideoRequested(bool requested) {
    const bool was = videoRequested_;
    videoRequested_ = requested;
    refreshVideoSubmitSnapshot();
    if (was != requested && session_) {
        session_->refreshSessionSleepActivity();
        // The cursor sampling follows the request here once the cursor channel exists.
    }
}

// MARK: - Start

bool HostVideoPipeline::runningProfileMatches() const {
    return runningStreamSize_ && *runningStreamSize_ == streamSize_ && runningCaptureTarget_ &&
           *runningCaptureTarget_ == captureTarget_ && runningCaptureSourceRect_ == captureSourceRect_ &&
           runningShowsCursor_ && *runningShowsCursor_ == capturer_->showsCursor();
}

std::shared_ptr<VideoSender> HostVideoPipeline::makeSender(const std::shared_ptr<MessageChannel>& channel) {
    videoFormatGenerationSeed_ += senderSeedStep;  // wraps modulo 2^32
    auto sender = VideoSender::create(std::make_shared<MessageChannelVideoLink>(channel), encoder_,
                                      videoFormatGenerationSeed_, *env_.scheduler);
    videoSender_ = sender;
    refreshVideoSubmitSnapshot();
    if (lastVideoBitrateHintKbps_ != 0) sender->setTargetBitrate(lastVideoBitrateHintKbps_);
    sender->setParityGroupSize(parityGroupSize());
    if (focusLayoutTransitionPending_) sender->setTransmissionPaused(true);
    return sender;
}

void HostVideoPipeline::startVideoIfNeeded() {
    auto channel = currentChannel();
    if (!videoRequested_ || !hasSessionCipher() || !channel || !channel->cipher() || videoSender_ ||
        videoStartTask_) {
        return;
    }
    // A warm hold is not kept in this build: a session end stops the pipeline.

    // Normal start: wait for the previous capture stop, then assemble.
    const uint64_t generation = ++videoControlGeneration_;
    refreshVideoSubmitSnapshot();
    auto task = std::make_shared<StartTask>();
    videoStartTask_ = task;
    std::weak_ptr<HostVideoPipeline> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = channel;
    auto queue = mainQueue_;
    auto assembleLater = [weak, weakChannel, task, generation, queue] {
        queue->async([weak, weakChannel, task, generation] {
            auto self = weak.lock();
            if (!self || task->cancelled) return;
            self->assemble(generation, weakChannel);
        });
    };
    if (videoStopTask_) {
        videoStopTask_->whenDone(assembleLater);
    } else {
        assembleLater();
    }
}

void HostVideoPipeline::assemble(uint64_t generation, std::weak_ptr<MessageChannel> weakChannel) {
    if (videoControlGeneration_ != generation) return;
    videoStartTask_.reset();
    auto channel = weakChannel.lock();
    if (!videoRequested_ || !hasSessionCipher() || !channel || channel != currentChannel() || !channel->cipher() ||
        videoSender_) {
        return;
    }

    const StreamSize size = streamSize_;
    const auto target = captureTarget_;
    const auto source = captureSourceRect_;
    const auto destination = captureDestinationRect_;
    const int fps = pacing_.rates().targetFPS;

    runningStreamSize_ = size;
    refreshVideoSubmitSnapshot();
    runningCaptureTarget_ = target;
    runningCaptureSourceRect_ = source;
    runningShowsCursor_ = capturer_->showsCursor();

    pacing_.reset();
    lastCapturedVideoFrameAt_ = distantPast;

    encoder_->setup(size.width, size.height);
    encoder_->setTargetFrameRate(fps);

    auto sender = makeSender(channel);

    dropRetainedFrame();
    lastEncodedVideoFrameAt_ = distantPast;

    bindCaptureCallbacks(sender, channel, generation);
    startVideoKeepAliveTimer();

    const double startedAt = now();
    std::weak_ptr<HostVideoPipeline> weak = weak_from_this();
    std::weak_ptr<VideoSender> weakSender = sender;
    auto queue = mainQueue_;
    capturer_->start(size.width, size.height, target, fps, source, destination,
                     [weak, weakSender, weakChannel, generation, startedAt, fps, queue](std::exception_ptr error) {
                         queue->async([weak, weakSender, weakChannel, generation, startedAt, fps, error] {
                             auto self = weak.lock();
                             auto liveSender = weakSender.lock();
                             auto liveChannel = weakChannel.lock();
                             if (!self || !liveSender || !liveChannel) return;
                             if (error) {
                                 self->captureStartFailed(generation, liveSender, liveChannel, error);
                             } else {
                                 self->captureStarted(generation, liveSender, liveChannel, startedAt, fps);
                             }
                         });
                     });
}

void HostVideoPipeline::captureStarted(uint64_t generation, const std::shared_ptr<VideoSender>& sender,
                                       const std::shared_ptr<MessageChannel>& channel, double startedAt,
                                       int startFPS) {
    if (!videoRequested_ || videoControlGeneration_ != generation || videoSender_ != sender ||
        channel != currentChannel()) {
        return;
    }
    beginVideoStreamHandshake("capture started");
    scheduleVideoNoFrameRecovery(sender, startedAt);
    const int fps = pacing_.rates().targetFPS;
    encoder_->setTargetFrameRate(fps);
    if (fps != startFPS) {
        // The running capture is re-timed in place once the quality code changes rates.
        record("capture", "frame rate changed while the capture started: " + std::to_string(startFPS) + " -> " +
                              std::to_string(fps));
    }
}

void HostVideoPipeline::captureStartFailed(uint64_t generation, const std::shared_ptr<VideoSender>& sender,
                                           const std::shared_ptr<MessageChannel>& channel,
                                           std::exception_ptr error) {
    if (videoControlGeneration_ != generation || videoSender_ != sender || channel != currentChannel()) return;

    videoNoFrameWorkItem_.cancel();
    stopVideoKeepAliveTimer();
    videoSender_->stop();
    videoSender_.reset();
    refreshVideoSubmitSnapshot();

    capturer_->setFrameHandler(nullptr);
    capturer_->setStateHandler(nullptr);
    capturer_->setStopHandler(nullptr);
    encoder_->teardown();

    const std::string description = describe(error);
    record("capture", "capture start failed error=" + description);
    systemLog("Screen capture start failed: " + description);

    if (!env_.permissions->screenCaptureAccess()) {
        setVideoRequested(false);
        if (session_) {
            session_->setScreenRecordingGranted(false);
            session_->setStatus(screenRecordingNeededStatus(session_->usesChinese()));
            session_->refreshPermissionNotices();
        }
        return;
    }
    scheduleCaptureRecovery("capture start failed");
}

// MARK: - Stop

void HostVideoPipeline::stopVideo(bool clearRequest) { teardownPipeline(clearRequest, true); }

void HostVideoPipeline::teardownPipeline(bool clearRequest, bool resetRecovery) {
    runningStreamSize_.reset();
    refreshVideoSubmitSnapshot();
    runningCaptureTarget_.reset();
    runningCaptureSourceRect_.reset();
    runningShowsCursor_.reset();

    if (clearRequest) setVideoRequested(false);

    ++videoControlGeneration_;
    refreshVideoSubmitSnapshot();

    if (videoStartTask_) videoStartTask_->cancelled = true;
    videoStartTask_.reset();

    captureRefreshWorkItem_.cancel();
    if (resetRecovery) {
        captureRecoveryWorkItem_.cancel();
        captureRecoveryAttempt_ = 0;
    }
    videoNoFrameWorkItem_.cancel();
    cancelVideoStreamHandshake();
    stopVideoKeepAliveTimer();

    capturer_->setFrameHandler(nullptr);
    capturer_->setStateHandler(nullptr);
    capturer_->setStopHandler(nullptr);

    pacing_.reset();

    auto stopTask = std::make_shared<StopTask>();
    videoStopTask_ = stopTask;
    capturer_->stop([stopTask] { stopTask->finish(); });

    encoder_->teardown();

    if (videoSender_) videoSender_->stop();
    videoSender_.reset();
    refreshVideoSubmitSnapshot();

    focusLayoutTransitionPending_ = false;
}

void HostVideoPipeline::restartVideo(bool resetCaptureRecoveryBudget) {
    if (resetCaptureRecoveryBudget) {
        captureRecoveryWorkItem_.cancel();
        captureRecoveryAttempt_ = 0;
    }
    teardownPipeline(false, false);
    startVideoIfNeeded();
}

void HostVideoPipeline::holdVideoWarm() {
    // No warm hold in this build: the pipeline stops as at any other session end.
    stopVideo(true);
}

// MARK: - Deck requests

void HostVideoPipeline::setVideoStreaming(bool enabled) {
    if (!enabled) {
        setVideoRequested(false);
        stopVideo(false);
        return;
    }
    if (!videoRequested_ && session_) session_->noteRemoteInput(true);
    setVideoRequested(true);
    startVideoIfNeeded();
}

void HostVideoPipeline::applyVideoStreamControl(const VideoStreamControl& control) {
    externalDisplay1080p_ = control.externalDisplay1080p;
    // The external 16:9 desktop is set up or restored here once it exists.
    setVideoStreaming(control.enabled);
    record("capture", std::string("external policy fixed1080=") + (externalDisplay1080p_ ? "true" : "false") +
                          " enabled=" + (control.enabled ? "true" : "false") + " output=" +
                          std::to_string(streamSize_.width) + "x" + std::to_string(streamSize_.height) +
                          " destination=" + describe(captureDestinationRect_));
}

void HostVideoPipeline::setEncoderLTREnabled(bool enabled) { encoder_->setLTREnabled(enabled); }

void HostVideoPipeline::setPeriodicKeyframeInterval(double seconds) {
    encoder_->setPeriodicKeyframeInterval(static_cast<int>(seconds));
}

void HostVideoPipeline::resetLossRecord() {
    lossObservedUntilUptime_ = 0;
    recentLossReports_.clear();
}

void HostVideoPipeline::requestKeyframeIfStreaming() {
    if (videoSender_) encoder_->requestKeyframe();
}

void HostVideoPipeline::setVideoPerformanceTarget(uint32_t kbps) {
    // The deck's rate less the parity share goes to the encoder; the sender
    // paces its bursts from the whole rate.
    const uint32_t p = static_cast<uint32_t>(parityGroupSize());
    const uint32_t encoderKbps = p == 0 ? kbps : static_cast<uint32_t>(uint64_t{kbps} * p / (p + 1));
    encoder_->setTargetBitrate(encoderKbps);
    if (videoSender_) {
        videoSender_->setTargetBitrate(kbps);
        videoSender_->setParityGroupSize(static_cast<int>(p));
    }
    lastVideoBitrateHintKbps_ = kbps;
}

std::string HostVideoPipeline::connectedStatus(const std::string& deckName) const {
    return "Connected to " + deckName + " \u00B7 stream " + std::to_string(streamSize_.width) + "\u00D7" +
           std::to_string(streamSize_.height);
}

// MARK: - Parity

int HostVideoPipeline::parityGroupSize() const {
    if (!session_ || !session_->clientCapabilities().contains(ClientCapabilities::videoParityFEC)) return 0;
    const double t = now();
    if (!(session_ && session_->currentSessionIsRelay()) && !(t < lossObservedUntilUptime_)) return 0;
    const auto recent = std::count_if(recentLossReports_.begin(), recentLossReports_.end(),
                                      [t](double at) { return t - at <= lossReportWindowSeconds; });
    return recent > 2 ? 4 : 8;
}

void HostVideoPipeline::noteVideoLossReported() {
    const int old = parityGroupSize();
    const double t = now();
    lossObservedUntilUptime_ = t + lossParityHoldSeconds;
    recentLossReports_.push_back(t);
    std::erase_if(recentLossReports_, [t](double at) { return t - at > lossReportWindowSeconds; });
    const int next = parityGroupSize();
    if (next != old) {
        record("video", "loss reported; parity group size " + std::to_string(old) + " -> " + std::to_string(next));
        if (videoSender_) videoSender_->setParityGroupSize(next);
        if (lastVideoBitrateHintKbps_ != 0) setVideoPerformanceTarget(lastVideoBitrateHintKbps_);
    }
}

// MARK: - Capture recovery

bool HostVideoPipeline::recoveryAllowed() const {
    // The controller's own sleep and session checks run before it calls the refresh.
    return videoRequested_ && deckConnected() && currentChannel();
}

void HostVideoPipeline::scheduleCaptureRecovery(const std::string& reason) {
    if (!recoveryAllowed()) {
        record("capture", "recovery deferred reason=" + reason + " sessionInactiveOrSleeping=true");
        return;
    }
    if (captureRecoveryWorkItem_.isPending()) return;
    const int attempt = captureRecoveryAttempt_;
    if (attempt < captureRecoveryBudget) {
        const int n = attempt + 1;
        captureRecoveryAttempt_ = n;
        const double delay = captureRecoveryDelays[attempt];
        record("capture", "recovery scheduled attempt=" + std::to_string(n) + "/" +
                              std::to_string(captureRecoveryBudget) + " delay=" + decimal(delay) + " reason=" + reason);
        systemLog("Screen capture recovery attempt=" + std::to_string(n) + " delay=" + decimal(delay) +
                  "s reason=" + reason);
        if (session_) {
            const std::string host = session_->hostName();
            const std::string text =
                session_->usesChinese()
                    ? "\u6B63\u5728\u91CD\u542F " + host + " \u7684\u753B\u9762\u91C7\u96C6\uFF08\u7B2C " +
                          std::to_string(n) + "/" + std::to_string(captureRecoveryBudget) +
                          " \u6B21\uFF09\uFF0C\u753B\u9762\u4F1A\u77ED\u6682\u505C\u987F\u3002"
                    : "Restarting screen capture on " + host + " (attempt " + std::to_string(n) + " of " +
                          std::to_string(captureRecoveryBudget) + "); the picture pauses briefly.";
            session_->sendHostNotice(HostNoticeCode::encoderRestarted, HostNoticeSeverity::info, text,
                                     HostNoticeAction::none);
        }
        std::weak_ptr<HostVideoPipeline> weak = weak_from_this();
        captureRecoveryWorkItem_.schedule(*mainQueue_, delay, [weak] {
            auto self = weak.lock();
            if (!self) return;
            if (self->recoveryAllowed()) self->restartVideo(false);
        });
        return;
    }
    if (attempt == captureRecoveryBudget) {
        captureRecoveryAttempt_ = captureRecoveryBudget + 1;
        record("capture", "recovery budget exhausted reason=" + reason);
        systemLog("Screen capture recovery budget exhausted (" + reason + ")");
        if (session_) {
            const std::string host = session_->hostName();
            session_->setStatus(captureUnavailableStatus);
            session_->clearHostNotice(HostNoticeCode::encoderRestarted);
            session_->sendHostNotice(
                HostNoticeCode::captureBackendDegraded, HostNoticeSeverity::error,
                session_->usesChinese()
                    ? host + " \u7684\u753B\u9762\u91C7\u96C6\u591A\u6B21\u5931\u8D25\uFF0C\u5DF2\u505C\u6B62\u91CD"
                             "\u8BD5\u3002\u8BF7\u5524\u9192\u6216\u89E3\u9501\u8FD9\u53F0 Mac\uFF0C\u7136\u540E\u91CD"
                             "\u65B0\u8FDE\u63A5\u3002"
                    : "Screen capture on " + host +
                          " failed repeatedly and retries have stopped. Wake or unlock the Mac, then reconnect.",
                HostNoticeAction::none);
        }
    }
}

void HostVideoPipeline::captureStateChanged(ScreenCapturer::StreamState state) {
    if (!videoRequested_ || !deckConnected()) return;
    switch (state) {
    case ScreenCapturer::StreamState::active: record("capture", "stream state=active"); break;
    case ScreenCapturer::StreamState::blank:
        clearRetainedCaptureFrame("ScreenCaptureKit blank");
        record("capture", "stream state=blank; waiting for screen/session wake");
        systemLog("Screen capture surface is blank; retained frame disabled");
        break;
    case ScreenCapturer::StreamState::suspended:
        clearRetainedCaptureFrame("ScreenCaptureKit suspended");
        record("capture", "stream state=suspended");
        systemLog("Screen capture suspended");
        scheduleCaptureRecovery("stream suspended");
        break;
    case ScreenCapturer::StreamState::stopped:
        clearRetainedCaptureFrame("ScreenCaptureKit stopped");
        record("capture", "stream state=stopped");
        systemLog("Screen capture reported stopped");
        scheduleCaptureRecovery("stream stopped");
        break;
    }
}

void HostVideoPipeline::captureStopped(std::exception_ptr error) {
    if (!videoRequested_ || !deckConnected()) return;
    clearRetainedCaptureFrame("capture delegate stopped");
    const std::string description = describe(error);
    record("capture", "stream delegate stopped error=" + description);
    systemLog("Screen capture stopped: " + description);
    scheduleCaptureRecovery("capture delegate stopped");
}

void HostVideoPipeline::scheduleCaptureRefresh(const std::string& reason, double delay) {
    if (!videoRequested_ || !deckConnected() || !currentChannel()) return;
    std::weak_ptr<HostVideoPipeline> weak = weak_from_this();
    captureRefreshWorkItem_.schedule(*mainQueue_, delay, [weak, reason] {
        auto self = weak.lock();
        if (!self || !self->videoRequested_ || !self->deckConnected() || !self->currentChannel()) return;
        self->record("capture", "refresh after " + reason);
        self->systemLog("Refreshing capture after " + reason);
        self->restartVideo(true);
    });
}

void HostVideoPipeline::cancelCaptureRefresh() { captureRefreshWorkItem_.cancel(); }

void HostVideoPipeline::cancelCaptureRecovery() {
    captureRecoveryWorkItem_.cancel();
    captureRefreshWorkItem_.cancel();
}

void HostVideoPipeline::detachCaptureHandlers() {
    capturer_->setFrameHandler(nullptr);
    capturer_->setStateHandler(nullptr);
    capturer_->setStopHandler(nullptr);
}

// MARK: - Displays

// One controller of each kind does not exist here: the displays are the ones
// the capture facility lists, read once when the controller is built.
void HostVideoPipeline::buildDisplayControllers() {
    std::weak_ptr<HostVideoPipeline> weak = weak_from_this();
    auto queue = mainQueue_;
    env_.screenCapture->getShareableContent(
        [weak, queue](std::optional<platform::ShareableContent> content, std::exception_ptr) {
            if (!content) return;
            queue->async([weak, displays = std::move(content->displays)] {
                if (auto self = weak.lock()) self->displays_ = displays;
            });
        });
}

int HostVideoPipeline::activeDisplayCount() const { return std::max<int>(1, static_cast<int>(displays_.size())); }

uint32_t HostVideoPipeline::pointerDisplayID() const {
    return captureTarget_.kind == ScreenCapturer::CaptureTarget::Kind::display ? captureTarget_.id
                                                                                : selectedDisplayID_;
}

void HostVideoPipeline::selectDisplay(uint32_t displayID) {
    const bool active = std::any_of(displays_.begin(), displays_.end(),
                                    [displayID](const auto& d) { return d.displayID == displayID; });
    if (active) {
        selectedDisplayID_ = displayID;
        setDisplayCaptureTarget(true, false);
        sendDisplayList();
        requestKeyframeIfStreaming();
        return;
    }
    record("capture", "select display ignored displayID=" + std::to_string(displayID));
    sendDisplayList();
    sendDisplayGeometry();
}

void HostVideoPipeline::setDisplayCaptureTarget(bool restartIfNeeded, bool) {
    if (!displays_.empty() && std::none_of(displays_.begin(), displays_.end(), [this](const auto& d) {
            return d.displayID == selectedDisplayID_;
        })) {
        selectedDisplayID_ = displays_.front().displayID;
    }
    captureTarget_ = ScreenCapturer::CaptureTarget::display(selectedDisplayID_);
    captureSourceRect_.reset();
    captureDestinationRect_.reset();
    if (restartIfNeeded && videoSender_ && !runningProfileMatches()) restartVideo(true);
}

bool HostVideoPipeline::sessionEncrypted() const {
    auto channel = currentChannel();
    return hasSessionCipher() && channel && channel->cipher();
}

void HostVideoPipeline::sendDisplayList() {
    if (!sessionEncrypted()) return;
    DisplayList list;
    for (const auto& display : displays_) {
        if (list.displays.size() == DisplayList::maximumCount) break;
        HostDisplayInfo info;
        info.displayID = display.displayID;
        info.name = "Display " + std::to_string(display.displayID);
        info.width = static_cast<uint16_t>(std::clamp(display.frame.width, 0.0, 65535.0));
        info.height = static_cast<uint16_t>(std::clamp(display.frame.height, 0.0, 65535.0));
        info.isPrimary = list.displays.empty();
        info.isActive = display.displayID == pointerDisplayID();
        list.displays.push_back(std::move(info));
    }
    currentChannel()->send(list);
}

void HostVideoPipeline::openAirPlayPicker(uint16_t targetWidth, uint16_t targetHeight) {
    // No AirPlay picker exists on this desktop: the stream stays on the display.
    record("capture", "AirPlay picker not available target=" + std::to_string(targetWidth) + "x" +
                          std::to_string(targetHeight));
}

void HostVideoPipeline::resetStreamForSessionEnd(bool clearCaptureRegion) {
    lastVideoBitrateHintKbps_ = 0;
    if (clearCaptureRegion) {
        captureSourceRect_.reset();
        captureDestinationRect_.reset();
    }
}

// MARK: - Virtual displays and cursor (not carried by this build)

void HostVideoPipeline::scheduleDisplayRecovery() {}
void HostVideoPipeline::restoreExternalDesktop(const std::string&, bool) {}
void HostVideoPipeline::removeDeckVirtualDisplay(const std::string&) {}
void HostVideoPipeline::scheduleExternalDesktopRemoval() {}
void HostVideoPipeline::scheduleDeckVirtualDisplayRemoval(const std::string&) {}
void HostVideoPipeline::startCursorChannelIfSupported(const std::shared_ptr<MessageChannel>&, ClientCapabilities) {}
void HostVideoPipeline::stopCursorChannel() {}

}  // namespace tavelo
