// Start and stop of the video pipeline, the deck's video on/off, capture
// recovery and the loss notes that choose the parity.
#include "host/video/HostVideoPipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "host/session/HostNoticeTexts.h"
#include "host/video/VideoLink.h"

namespace tavelo {

namespace {

std::string describe(std::exception_ptr error) {
    if (!error) return "none";
    try {
        // An `exception_ptr` can't be inspected directly; throwing it again is the way to reach
        // its text.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// `%g` drops trailing zeros, so 0.5 is logged as "0.5" and 2.0 as "2", where `std::to_string`
// would write six decimals.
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

// Runs `work` once: on the caller's thread right away when the stop has finished, otherwise later
// from `finish`. The flag is tested and the waiter added under one lock, so a finish in between
// can't lose it. The call is made outside the lock so that the work may use this task again.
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

// The waiters are swapped out under the lock and run after it is released, on whichever thread
// reports the end of the stop. Work that needs the main thread has to queue itself there, as
// `startVideoIfNeeded` does.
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
    // These four are used later without a null test, so a missing one is refused here. The cursor
    // source, display configuration, diagnostics and system log are tested where they are used and
    // may be absent.
    if (!environment.scheduler || !environment.screenCapture || !environment.compressionSessions ||
        !environment.permissions) {
        throw std::invalid_argument("HostVideoPipeline needs a scheduler, capture, compression and permissions");
    }
    return std::shared_ptr<HostVideoPipeline>(new HostVideoPipeline(std::move(environment)));
}

// Later members are built from earlier ones: the queue and clock feed the controls,
// `displayModes_` is passed by address to `captureTargets_`, and that in turn by reference to
// `airPlay_`. C++ initialises members in the order the class declares them, so that order must not
// be changed freely. The controls also receive this object as their host while it is still being
// built, and `weak_from_this` doesn't work yet at that point.
HostVideoPipeline::HostVideoPipeline(VideoPipelineEnvironment environment)
    : env_(std::move(environment)),
      mainQueue_(env_.scheduler->mainQueue()),
      clock_(env_.scheduler->clock()),
      capturer_(ScreenCapturer::create(env_.screenCapture, *env_.scheduler)),
      encoder_(VideoEncoder::create(*env_.scheduler, env_.compressionSessions, env_.diagnostics)),
      displayModes_(env_.displayConfig),
      quality_(std::make_shared<StreamQualityControl>(mainQueue_, clock_, static_cast<StreamQualityControl::Host&>(*this))),
      captureTargets_(std::make_shared<CaptureTargetControl>(
          mainQueue_, clock_, static_cast<CaptureTargetControl::Host&>(*this),
          env_.displayConfig ? &displayModes_ : nullptr)),
      airPlay_(std::make_shared<AirPlayPickerMode>(env_.scheduler, env_.controlCenter,
                                                   static_cast<AirPlayPickerMode::Host&>(*this), *captureTargets_)),
      externalDesktop_(env_.displayConfiguration
                           ? std::make_shared<ExternalDesktopController>(mainQueue_, env_.displayConfiguration,
                                                                         env_.virtualDisplays)
                           : nullptr),
      deckVirtualDisplay_(1, env_.virtualDisplays) {
    if (env_.cursorSource) {
        cursorTracker_ = CursorTracker::create(*env_.scheduler, env_.cursorSource, env_.cursorHashSeed);
    }
    // Frames come in the layout the encoder reads, so it converts nothing.
    capturer_->setPixelFormat(env_.compressionSessions->inputPixelFormat());
}

HostVideoPipeline::~HostVideoPipeline() {
    // The handlers go first, so that frames and stop events caused by the shutdown below are no
    // longer delivered to this pipeline.
    detachCaptureHandlers();
    if (videoSender_) videoSender_->stop();
    capturer_->stop();
    if (cursorTracker_) cursorTracker_->stop();
}

// Every line of the pipeline follows from what a deck asks (video on and off,
// the picker, window focus, a display) or from the capture those requests
// start and stop, and a deck may repeat its requests as often as it likes: so
// each kind of line is counted past a short burst instead of written each time.
void HostVideoPipeline::record(const std::string& category, const std::string& message) const {
    if (env_.diagnostics) env_.diagnostics->recordRepeatable(category, message);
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
    captureTargets_->setWanted(size, target);
    wantedCaptureChanged();
}

// MARK: - Snapshot

void HostVideoPipeline::refreshVideoSubmitSnapshot(const std::shared_ptr<MessageChannel>&, uint64_t) {
    // The snapshot carries the pipeline's own generation and reads the
    // session's channel through the session view.
    refreshVideoSubmitSnapshot();
}

void HostVideoPipeline::resetClientKeyframeRequestTime() {
    // The time is guarded by the same lock as the submit snapshot, so it must not be cleared
    // without holding it.
    std::lock_guard guard(submitLock_);
    lastClientKeyframeRequestUptime_.reset();
}

// Copies the state needed to submit a frame into one value that can be read under `submitLock_`
// from another thread. It has to be called after every change of the generation, request, sender
// or running size, or readers go on with the old ones. The copy is put together before the lock is
// taken, which keeps the lock short. A size of 0 x 0 means that no stream profile is running.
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
    // The snapshot is refreshed on every call, but the sleep activity and cursor sampling are
    // updated just when the value flips, so repeated requests from a deck cost little.
    if (was != requested && session_) {
        session_->refreshSessionSleepActivity();
        refreshCursorSampling();
    }
}

// MARK: - Start

bool HostVideoPipeline::runningProfileMatches() const {
    // Compares what the running capture was started with against what is wanted now. An unset
    // size, target or cursor setting matches nothing, so a stopped pipeline never counts as
    // matching. The source rectangles are compared as optionals, because two unset ones both mean
    // the whole display.
    return runningStreamSize_ && *runningStreamSize_ == streamSize_ && runningCaptureTarget_ &&
           *runningCaptureTarget_ == captureTarget_ && runningCaptureSourceRect_ == captureSourceRect_ &&
           runningShowsCursor_ && *runningShowsCursor_ == capturer_->showsCursor();
}

// Makes the sender and replays the settings that must outlive any one sender: the last bitrate
// hint (zero means there is none), the parity group size and the pause of a pending focus layout
// change. The seed moves on for every sender, so the format generations of a new one start
// elsewhere than those of the one before. The sender is put in `videoSender_` and the snapshot
// before it is returned.
std::shared_ptr<VideoSender> HostVideoPipeline::makeSender(const std::shared_ptr<MessageChannel>& channel) {
    videoFormatGenerationSeed_ += senderSeedStep;  // wraps modulo 2^32
    auto sender = VideoSender::create(std::make_shared<MessageChannelVideoLink>(channel), encoder_,
                                      videoFormatGenerationSeed_, *env_.scheduler);
    videoSender_ = sender;
    refreshVideoSubmitSnapshot();
    if (const uint32_t hint = quality_->lastVideoBitrateHintKbps(); hint != 0) sender->setTargetBitrate(hint);
    sender->setParityGroupSize(parityGroupSize());
    if (focusLayoutTransitionPending_) sender->setTransmissionPaused(true);
    return sender;
}

void HostVideoPipeline::startVideoIfNeeded() {
    auto channel = currentChannel();
    // An existing sender or a start or restart under way already covers the request, so repeated
    // calls do nothing. A channel without a cipher can't start video.
    if (!videoRequested_ || !hasSessionCipher() || !channel || !channel->cipher() || videoSender_ ||
        videoStartTask_ || videoRestartTask_) {
        return;
    }
    // A pending hold means that `holdVideoWarm` left capture and encoder running without a sender.
    // They are taken over when the wanted profile is still the running one. Otherwise they are
    // stopped while the request is kept, and the normal start below waits for that stop.
    if (videoWarmHoldWorkItem_.isPending()) {
        videoWarmHoldWorkItem_.cancel();
        if (runningProfileMatches()) {
            reuseWarmPipeline(channel);
            return;
        }
        stopVideo(false);
    }

    // Normal start: wait for the previous capture stop, then assemble.
    const uint64_t generation = ++videoControlGeneration_;
    refreshVideoSubmitSnapshot();
    // Two things can call this start off before it is assembled: the task's flag, set by a
    // teardown or restart, and the generation, compared again in `assemble`.
    auto task = std::make_shared<StartTask>();
    videoStartTask_ = task;
    std::weak_ptr<HostVideoPipeline> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = channel;
    auto queue = mainQueue_;
    // The stop may finish on any thread, so the assembly is always queued on the main queue. The
    // captures are weak, so a waiting start keeps neither the pipeline nor the channel alive.
    auto assembleLater = [weak, weakChannel, task, generation, queue] {
        queue->async([weak, weakChannel, task, generation] {
            auto self = weak.lock();
            if (!self || task->cancelled) return;
            self->assemble(generation, weakChannel);
        });
    };
    // The old capture must have ended before `capturer_` is started again. A stop that finished
    // long ago runs the work at once, so the task need not be cleared.
    if (videoStopTask_) {
        videoStopTask_->whenDone(assembleLater);
    } else {
        assembleLater();
    }
}

void HostVideoPipeline::assemble(uint64_t generation, std::weak_ptr<MessageChannel> weakChannel) {
    if (videoControlGeneration_ != generation) return;
    // Cleared before the checks below. If one of them gives up, a leftover task would make
    // `startVideoIfNeeded` refuse every later start.
    videoStartTask_.reset();
    auto channel = weakChannel.lock();
    // The conditions are tested again because the request, cipher and channel may have changed
    // during the wait. Comparing the channel with the current one catches a deck that has
    // reconnected meanwhile.
    if (!videoRequested_ || !hasSessionCipher() || !channel || channel != currentChannel() || !channel->cipher() ||
        videoSender_) {
        return;
    }

    // The wanted geometry is copied once, so the running profile, the encoder and the capture all
    // get the same values. Changes that arrive while the capture starts are picked up in
    // `captureStarted`.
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

    // Bound before the capture starts, so that its first frame already finds its handler and
    // sender.
    bindCaptureCallbacks(sender, channel, generation);
    startVideoKeepAliveTimer();

    const double startedAt = now();
    std::weak_ptr<HostVideoPipeline> weak = weak_from_this();
    std::weak_ptr<VideoSender> weakSender = sender;
    auto queue = mainQueue_;
    // The result may come on another thread and after the pipeline, sender or channel is gone. It
    // is moved to the main queue and dropped unless all three still exist; the two callees then
    // check that they are still the current ones.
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
    // A start that was overtaken by a stop, a restart or a new channel must not begin a handshake
    // for the wrong sender.
    if (!videoRequested_ || videoControlGeneration_ != generation || videoSender_ != sender ||
        channel != currentChannel()) {
        return;
    }
    beginVideoStreamHandshake("capture started");
    scheduleVideoNoFrameRecovery(sender, startedAt);
    // The rate is read again because a quality change may have come while the capture was
    // starting. The encoder takes the new rate here; the capture follows below when it differs
    // from `startFPS`.
    const int fps = pacing_.rates().targetFPS;
    encoder_->setTargetFrameRate(fps);
    // Geometry or frame-rate changes made while the capture was starting are applied in place now.
    applyCaptureChangesAfterStart(runningCaptureSourceRect_, startFPS);
}

// Takes down what `assemble` built, but leaves the request and the recovery count alone, so that a
// retry is still wanted and still counted. `teardownPipeline` with its reset would start the
// budget afresh after each failure and the retries would not end.
void HostVideoPipeline::captureStartFailed(uint64_t generation, const std::shared_ptr<VideoSender>& sender,
                                           const std::shared_ptr<MessageChannel>& channel,
                                           std::exception_ptr error) {
    if (videoControlGeneration_ != generation || videoSender_ != sender || channel != currentChannel()) return;

    videoNoFrameWorkItem_.cancel();
    stopVideoKeepAliveTimer();
    videoSender_->stop();
    videoSender_.reset();
    refreshVideoSubmitSnapshot();

    detachCaptureHandlers();
    encoder_->teardown();

    const std::string description = describe(error);
    record("capture", "capture start failed error=" + description);
    systemLog("Screen capture start failed: " + description);

    // Without the screen recording permission a retry can't succeed. The request is cleared and
    // the user is told, and no recovery is scheduled.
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

// Stops everything in an order that keeps late callbacks out: the generation moves first, then the
// pending starts are cancelled, the timers stopped and the handlers detached, and after that the
// capture, encoder and sender are stopped. `clearRequest` decides whether video is still wanted
// afterwards; `resetRecovery` decides whether pending recovery is dropped and its count goes back
// to zero.
void HostVideoPipeline::teardownPipeline(bool clearRequest, bool resetRecovery) {
    captureTargets_->abandonRegionMove();
    videoWarmHoldWorkItem_.cancel();
    runningStreamSize_.reset();
    refreshVideoSubmitSnapshot();
    runningCaptureTarget_.reset();
    runningCaptureSourceRect_.reset();
    runningShowsCursor_.reset();

    if (clearRequest) setVideoRequested(false);

    ++videoControlGeneration_;
    refreshVideoSubmitSnapshot();

    // An assembly already queued holds its own reference to the task, so dropping ours is not
    // enough; the flag is what it reads.
    if (videoStartTask_) videoStartTask_->cancelled = true;
    videoStartTask_.reset();
    if (videoRestartTask_) videoRestartTask_->cancelled = true;
    videoRestartTask_.reset();

    captureRefreshWorkItem_.cancel();
    if (resetRecovery) {
        captureRecoveryWorkItem_.cancel();
        captureRecoveryAttempt_ = 0;
    }
    videoNoFrameWorkItem_.cancel();
    cancelVideoStreamHandshake();
    stopVideoKeepAliveTimer();

    detachCaptureHandlers();

    pacing_.reset();

    // Stored before the stop is requested, so that a start made right after this call waits for
    // the capture to end. The callback owns the task and works even if the pipeline is destroyed
    // first.
    auto stopTask = std::make_shared<StopTask>();
    videoStopTask_ = stopTask;
    capturer_->stop([stopTask] { stopTask->finish(); });

    encoder_->teardown();

    if (videoSender_) videoSender_->stop();
    videoSender_.reset();
    refreshVideoSubmitSnapshot();

    dropFocusLayoutVideoTransition();
}

void HostVideoPipeline::dropFocusLayoutVideoTransition() {
    captureTargets_->dropFocusLayoutVideoTransition();
    focusLayoutTransitionPending_ = false;
}

// Replaces capture, encoder session and sender while the request stays. The encoder is torn down
// after the capture has ended, in the stop callback, which then goes through the normal start.
// Recovery passes false so that its attempts keep counting; other callers pass true and begin with
// a full budget.
void HostVideoPipeline::restartVideo(bool resetCaptureRecoveryBudget) {
    auto channel = currentChannel();
    if (!videoRequested_ || !channel) return;
    captureTargets_->abandonRegionMove();
    if (resetCaptureRecoveryBudget) {
        captureRecoveryWorkItem_.cancel();
        captureRecoveryAttempt_ = 0;
    }
    videoWarmHoldWorkItem_.cancel();
    const uint64_t generation = ++videoControlGeneration_;
    refreshVideoSubmitSnapshot();

    if (videoStartTask_) videoStartTask_->cancelled = true;
    videoStartTask_.reset();
    if (videoRestartTask_) videoRestartTask_->cancelled = true;

    videoNoFrameWorkItem_.cancel();
    cancelVideoStreamHandshake();
    stopVideoKeepAliveTimer();
    detachCaptureHandlers();

    pacing_.reset();
    lastCapturedVideoFrameAt_ = distantPast;

    if (videoSender_) videoSender_->stop();
    videoSender_.reset();
    refreshVideoSubmitSnapshot();

    // The running profile stays: the next assembly overwrites it.
    auto task = std::make_shared<RestartTask>();
    // While this is set, `startVideoIfNeeded` refuses to start, so a deck's repeated request can't
    // start the capture in the middle of its stop.
    videoRestartTask_ = task;
    std::weak_ptr<HostVideoPipeline> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = channel;
    auto queue = mainQueue_;
    capturer_->stop([weak, weakChannel, generation, queue] {
        queue->async([weak, weakChannel, generation] {
            auto self = weak.lock();
            // On a mismatch the function leaves before clearing `videoRestartTask_`, since that
            // field may by now belong to a newer restart.
            if (!self || self->videoControlGeneration_ != generation) return;
            self->videoRestartTask_.reset();
            auto live = weakChannel.lock();
            if (!self->videoRequested_ || !live || live != self->currentChannel()) return;
            self->encoder_->teardown();
            // Called after the task is cleared and the encoder is down; with the task still set
            // this would return without starting.
            self->startVideoIfNeeded();
        });
    });
}

// Drops the sender but keeps the costly parts running for a while, so that a deck that returns
// soon gets its picture without a new capture start. It ends in `reuseWarmPipeline`, in a full
// stop from `startVideoIfNeeded`, or in the expiry below.
void HostVideoPipeline::holdVideoWarm() {
    videoWarmHoldWorkItem_.cancel();
    videoNoFrameWorkItem_.cancel();
    cancelVideoStreamHandshake();
    dropFocusLayoutVideoTransition();
    captureTargets_->abandonRegionMove();
    if (videoSender_) videoSender_->stop();
    videoSender_.reset();
    refreshVideoSubmitSnapshot();
    detachCaptureHandlers();
    // Capture, encoder session, running profile, retained frame, keep-alive
    // timer and the request stay; the generation does not move.
    std::weak_ptr<HostVideoPipeline> weak = weak_from_this();
    videoWarmHoldWorkItem_.schedule(*mainQueue_, warmHoldSeconds, [weak] {
        auto self = weak.lock();
        if (!self) return;
        // A deck that came back and asked for video has a sender by now; for
        // anyone else (none, or a deck that never asked) nothing keeps running.
        if (!self->videoSender_) {
            self->record("capture", "warm hold expired");
            self->stopVideo(true);
        }
    });
}

// Gives the running capture a new sender and a new handshake. The current generation is passed on
// as it is, because the hold did not move it. The handlers have to be bound again, since the hold
// detached them.
void HostVideoPipeline::reuseWarmPipeline(const std::shared_ptr<MessageChannel>& channel) {
    record("capture", "warm pipeline reuse " + std::to_string(streamSize_.width) + "x" +
                          std::to_string(streamSize_.height));
    pacing_.reset();
    auto sender = makeSender(channel);
    bindCaptureCallbacks(sender, channel, videoControlGeneration_);
    beginVideoStreamHandshake("warm pipeline reuse");
    // A retained frame counts as a capture made now, as a still screen may deliver no new frame
    // for a long time. Without one there is nothing to show yet, so the watch for missing frames
    // is started.
    if (hasRetainedFrame()) {
        lastCapturedVideoFrameAt_ = now();
    } else {
        scheduleVideoNoFrameRecovery(sender, now());
    }
}

void HostVideoPipeline::resizeRunningVideo() {
    auto channel = currentChannel();
    // An in-place change needs a capture that is up and not already changing. With a start or
    // restart under way this goes to `restartVideo`, which cancels that work or, if there is no
    // request or channel, does nothing.
    if (!videoRequested_ || !channel || videoStartTask_ || videoRestartTask_) {
        restartVideo(true);
        return;
    }
    captureTargets_->abandonRegionMove();
    videoWarmHoldWorkItem_.cancel();
    const uint64_t generation = ++videoControlGeneration_;
    refreshVideoSubmitSnapshot();

    videoNoFrameWorkItem_.cancel();
    cancelVideoStreamHandshake();
    stopVideoKeepAliveTimer();

    // State and stop handlers stay bound to the old sender; the generation filters them.
    capturer_->setFrameHandler(nullptr);
    encoder_->setIdleHandler(nullptr);

    pacing_.reset();
    if (videoSender_) videoSender_->stop();
    videoSender_.reset();
    refreshVideoSubmitSnapshot();

    const StreamSize size = streamSize_;
    const auto source = captureSourceRect_;
    const auto destination = captureDestinationRect_;
    const int fps = pacing_.rates().targetFPS;
    const double startedAt = now();

    auto task = std::make_shared<RestartTask>();
    // Holds back starts and frame rate changes until `finishResize` clears it.
    videoRestartTask_ = task;
    std::weak_ptr<HostVideoPipeline> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = channel;
    auto queue = mainQueue_;
    auto diagnostics = env_.diagnostics;
    capturer_->reconfigure(
        ScreenCapturer::StreamProfile{size.width, size.height, fps, source, destination},
        [weak, weakChannel, generation, size, source, fps, startedAt, queue, diagnostics](bool applied,
                                                                                           std::exception_ptr error) {
            // An error is treated like a change that was not applied, so both end in a full
            // restart. The log object is captured separately, so the line is written even if the
            // pipeline is gone.
            if (error) {
                if (diagnostics) {
                    diagnostics->recordRepeatable("capture",
                                        "in-place resize failed error=" + describe(error) + "; restarting capture");
                }
                applied = false;
            }
            queue->async([weak, weakChannel, generation, applied, size, source, fps, startedAt] {
                auto self = weak.lock();
                if (!self) return;
                self->finishResize(generation, weakChannel.lock(), applied, size, source, fps, startedAt);
            });
        });
}

void HostVideoPipeline::finishResize(uint64_t generation, const std::shared_ptr<MessageChannel>& channel,
                                     bool applied, StreamSize size, std::optional<platform::CaptureRect> source,
                                     int fps, double startedAt) {
    // A newer generation means that a later stop, restart or resize has taken over, and the
    // restart task is then left to it.
    if (videoControlGeneration_ != generation) return;
    videoRestartTask_.reset();
    if (!videoRequested_ || !channel || channel != currentChannel()) return;
    if (!applied) {
        restartVideo(true);
        return;
    }
    // The running size and region change only after the capture has accepted them. Until then they
    // go on describing the stream as it was, which `runningProfileMatches` relies on.
    runningStreamSize_ = size;
    refreshVideoSubmitSnapshot();
    runningCaptureSourceRect_ = source;
    lastCapturedVideoFrameAt_ = distantPast;
    // The encoder is set up before the sender is made and the handlers are bound, so the first
    // frame of the new size meets an encoder that expects it.
    encoder_->setup(size.width, size.height);
    encoder_->setTargetFrameRate(pacing_.rates().targetFPS);
    auto sender = makeSender(channel);  // rate, parity and a pending transition's pause
    lastEncodedVideoFrameAt_ = distantPast;
    bindCaptureCallbacks(sender, channel, generation);
    startVideoKeepAliveTimer();
    beginVideoStreamHandshake("stream resized in place");
    scheduleVideoNoFrameRecovery(sender, startedAt);
    encoder_->setTargetFrameRate(pacing_.rates().targetFPS);
    applyCaptureChangesAfterStart(source, fps);

    const std::string region =
        source ? std::to_string(std::lround(source->x)) + "," + std::to_string(std::lround(source->y)) + " " +
                     std::to_string(std::lround(source->width)) + "x" + std::to_string(std::lround(source->height))
               : std::string("display");
    const auto elapsed = std::lround((now() - startedAt) * 1000.0);
    record("capture", "stream resized in place to " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                          " region=" + region + " in " + std::to_string(elapsed) + "ms");
}

// Compares what the capture was started with against what is wanted now, and makes at most one
// change. The region goes first; the rate is looked at when the region is still close to the one
// used. A capture started at 60 fps whose target has since dropped to 30 is re-timed here.
void HostVideoPipeline::applyCaptureChangesAfterStart(const std::optional<platform::CaptureRect>& usedSource,
                                                      int usedFPS) {
    const int fps = pacing_.rates().targetFPS;
    if (!CaptureTargetControl::captureRectsAreClose(captureSourceRect_, usedSource)) {
        // Only the region moved: the running capture follows it in place.
        captureTargets_->reconfigureRunningCaptureRegion();
    } else if (fps != usedFPS) {
        applyRunningCaptureFrameRate(fps);
    }
}

void HostVideoPipeline::applyRunningCaptureFrameRate(int fps) {
    // The profile below carries the wanted size. If that differed from the running size, a change
    // of rate would also resize the capture while the encoder still has the old size, so such a
    // call is left to the resize or restart.
    if (!videoSender_ || videoRestartTask_ || !runningStreamSize_ || *runningStreamSize_ != streamSize_) return;
    auto diagnostics = env_.diagnostics;
    capturer_->reconfigure(
        ScreenCapturer::StreamProfile{streamSize_.width, streamSize_.height, fps, captureSourceRect_,
                                      captureDestinationRect_},
        [diagnostics, fps](bool applied, std::exception_ptr error) {
            if (!diagnostics) return;
            if (error) {
                diagnostics->recordRepeatable("capture", "in-place frame rate change failed error=" + describe(error));
            } else if (applied) {
                diagnostics->recordRepeatable("capture", "stream re-timed in place to " + std::to_string(fps) + " fps");
            }
        });
}

// MARK: - Deck requests

void HostVideoPipeline::setVideoStreaming(bool enabled) {
    // The request is cleared before the stop, so nothing that runs during the teardown sees video
    // as still wanted. Turning video off stops the capture directly and doesn't go through the
    // warm hold.
    if (!enabled) {
        setVideoRequested(false);
        stopVideo(false);
        return;
    }
    // The last hint is applied before the start, so the size and rate it leads to are already in
    // place when the pipeline is assembled.
    if (const uint32_t hint = quality_->lastVideoBitrateHintKbps(); hint != 0) quality_->updateStreamQuality(hint);
    // Noted when video goes from off to on, so it has to be read before `setVideoRequested`
    // changes the flag. A deck that repeats its request doesn't count as new input.
    if (!videoRequested_ && session_) session_->noteRemoteInput(true);
    setVideoRequested(true);
    startVideoIfNeeded();
}

void HostVideoPipeline::applyVideoStreamControl(const VideoStreamControl& control) {
    // Read before the setter overwrites it. The order of the steps matters: an external desktop is
    // restored before the capture target is chosen again, and the target is chosen before
    // streaming starts, so the first stream has the right display and size. The external desktop
    // is asked for last, once the request is recorded.
    const bool changed = captureTargets_->externalDisplay1080p() != control.externalDisplay1080p;
    captureTargets_->setExternalDisplay1080p(control.externalDisplay1080p);
    if (!control.externalDisplay1080p) restoreExternalDesktop("external display detached", true);
    if (changed) setDisplayCaptureTarget(true, true);
    setVideoStreaming(control.enabled);
    if (control.externalDisplay1080p) ensureExternalDesktop();
    if (!env_.diagnostics) return;
    env_.diagnostics->recordRepeatable(
        "capture", std::string("external policy fixed1080=") +
                       (captureTargets_->externalDisplay1080p() ? "true" : "false") +
                       " enabled=" + (control.enabled ? "true" : "false") + " output=" +
                       std::to_string(streamSize_.width) + "x" + std::to_string(streamSize_.height) +
                       " destination=" + describe(captureDestinationRect_));
}

void HostVideoPipeline::setEncoderLTREnabled(bool enabled) { encoder_->setLTREnabled(enabled); }

void HostVideoPipeline::setPeriodicKeyframeInterval(double seconds) {
    // The cast drops fractions: 2.9 seconds becomes 2.
    encoder_->setPeriodicKeyframeInterval(static_cast<int>(seconds));
}

void HostVideoPipeline::resetLossRecord() { quality_->resetLossRecord(); }

void HostVideoPipeline::requestKeyframeIfStreaming() {
    // Without a sender nobody would receive the keyframe, so the encoder isn't asked for one.
    if (videoSender_) encoder_->requestKeyframe();
}

void HostVideoPipeline::setVideoPerformanceTarget(uint32_t kbps) { quality_->setVideoPerformanceTarget(kbps); }

std::string HostVideoPipeline::connectedStatus(const std::string& deckName) const {
    return "Connected to " + deckName + " \u00B7 stream " + std::to_string(streamSize_.width) + "\u00D7" +
           std::to_string(streamSize_.height);
}

// MARK: - Stream quality

VideoClientClass HostVideoPipeline::videoClientClass() const {
    // Before a deck has attached there is no model or capability to judge by, so the modern class
    // serves as the default.
    if (!session_) return VideoClientClass::modernTablet;
    return classifyVideoClient(session_->clientModel(), session_->clientCapabilities());
}

bool HostVideoPipeline::deckAcceptsParity() const {
    return session_ && session_->clientCapabilities().contains(ClientCapabilities::videoParityFEC);
}

bool HostVideoPipeline::relaySession() const { return session_ && session_->currentSessionIsRelay(); }

bool HostVideoPipeline::channelHasDatagrams() const {
    auto channel = currentChannel();
    return channel && channel->supportsDatagrams();
}

std::optional<uint8_t> HostVideoPipeline::networkInterfaceMask() const {
    return session_ ? session_->networkInterfaceMask() : std::nullopt;
}

bool HostVideoPipeline::highFrameRateAgreed() const {
    // Needs both sides: the deck must announce the capability and the host must offer the rate.
    // Without a session the answer is no.
    return session_ && session_->clientCapabilities().contains(ClientCapabilities::highFrameRate) &&
           session_->hostOffersHighFrameRate();
}

void HostVideoPipeline::setPacing(int fps, int) {
    // The reliable fallback rate is the gate's fixed 24 fps.
    pacing_.setTargetFPS(fps);
    // The gate is cleared so that frames paced at the old rate don't delay the first ones at the
    // new rate.
    pacing_.reset();
}

void HostVideoPipeline::setEncoderTargets(uint32_t kbps, int fps) {
    encoder_->setTargetBitrate(kbps);
    encoder_->setTargetFrameRate(fps);
}

void HostVideoPipeline::setSenderBitrate(uint32_t kbps) {
    if (videoSender_) videoSender_->setTargetBitrate(kbps);
}

void HostVideoPipeline::setSenderParity(int groupSize) {
    if (videoSender_) videoSender_->setParityGroupSize(groupSize);
}

void HostVideoPipeline::streamQualityChanged(StreamQuality) {
    // The stream size depends on the quality, so the target is worked out again by whoever
    // controls it now: the AirPlay picker while it is active, else the environment's callback if
    // there is one, else the plain display capture.
    if (airPlay_->active()) {
        airPlay_->applyViewport(airPlay_->targetWidth(), airPlay_->targetHeight(), false);
    } else if (env_.captureTargetAfterQualityChange) {
        env_.captureTargetAfterQualityChange(true, true);
    } else {
        setDisplayCaptureTarget(true, true);
    }
    // Asked for after the target was applied. If that step dropped the sender for a restart or
    // resize, there is none here and the request is skipped.
    if (videoSender_) encoder_->requestKeyframe();
}

// MARK: - Capture recovery

bool HostVideoPipeline::recoveryAllowed() const {
    // Tested both when a recovery is scheduled and when its delay has passed, because the deck may
    // leave or the Mac may go to sleep in between.
    return videoRequested_ && deckConnected() && currentChannel() && session_ && !session_->systemIsSuspending() &&
           session_->workspaceSessionIsActive();
}

// Counts attempts in `captureRecoveryAttempt_`. With a budget of 3, counts 0, 1 and 2 each
// schedule a restart, count 3 reports the failure once and moves to 4, and from then on calls do
// nothing until the count is reset. A refresh, a full stop with its reset or a restart that asks
// for a fresh budget sets it back to 0.
void HostVideoPipeline::scheduleCaptureRecovery(const std::string& reason) {
    if (!recoveryAllowed()) {
        record("capture", "recovery deferred reason=" + reason + " sessionInactiveOrSleeping=true");
        return;
    }
    // One failure can be reported several times, for instance as a stopped state and again by the
    // stop handler. While a retry is waiting, these count as one.
    if (captureRecoveryWorkItem_.isPending()) return;
    const int attempt = captureRecoveryAttempt_;
    if (attempt < captureRecoveryBudget) {
        const int n = attempt + 1;
        captureRecoveryAttempt_ = n;
        // Indexed by the count before it was raised, so the table needs at least as many entries
        // as the budget.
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
            // Passes false so that the count survives the restart; resetting it would let a
            // capture that keeps failing retry forever.
            if (self->recoveryAllowed()) self->restartVideo(false);
        });
        return;
    }
    if (attempt == captureRecoveryBudget) {
        // One past the budget marks the failure as reported, which keeps the error notice from
        // being sent again for each further event.
        captureRecoveryAttempt_ = captureRecoveryBudget + 1;
        record("capture", "recovery budget exhausted reason=" + reason);
        systemLog("Screen capture recovery budget exhausted (" + reason + ")");
        if (session_) {
            const std::string host = session_->hostName();
            session_->setStatus(captureUnavailableStatus);
            // The notice about restarting is withdrawn before the error is sent, as no restart is
            // coming any more.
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
    // With video off or no deck connected, such a change is the expected end of a stop and needs
    // neither log nor recovery.
    if (!videoRequested_ || !deckConnected()) return;
    switch (state) {
    case ScreenCapturer::StreamState::active: record("capture", "stream state=active"); break;
    case ScreenCapturer::StreamState::blank:
        // A blank surface loses its retained frame, so an old picture is not sent again, but no
        // restart is scheduled: the stream still exists and may become active by itself. The
        // suspended and stopped states do schedule one.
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
    // The retained frame is dropped here as well, since this handler can run without a stopped
    // state having been reported.
    if (!videoRequested_ || !deckConnected()) return;
    clearRetainedCaptureFrame("capture delegate stopped");
    const std::string description = describe(error);
    record("capture", "stream delegate stopped error=" + description);
    systemLog("Screen capture stopped: " + description);
    scheduleCaptureRecovery("capture delegate stopped");
}

bool HostVideoPipeline::captureRefreshAllowed() const {
    return session_ && session_->hostStarted() && !session_->systemIsSuspending() &&
           !session_->transportRecoveryPending() && videoRequested_ && deckConnected() && currentChannel();
}

void HostVideoPipeline::scheduleCaptureRefresh(const std::string& reason, double delay) {
    // Checked now and again when the delay has passed, as the host may have stopped or begun to
    // sleep meanwhile. Unlike recovery, a refresh follows an outside event, so it drops a waiting
    // retry and starts with a full budget.
    if (!captureRefreshAllowed()) return;
    std::weak_ptr<HostVideoPipeline> weak = weak_from_this();
    captureRefreshWorkItem_.schedule(*mainQueue_, delay, [weak, reason] {
        auto self = weak.lock();
        if (!self || !self->captureRefreshAllowed()) return;
        self->record("capture", "refresh after " + reason);
        self->systemLog("Refreshing capture after " + reason);
        self->captureRecoveryWorkItem_.cancel();
        self->captureRecoveryAttempt_ = 0;
        self->restartVideo(true);
    });
}

void HostVideoPipeline::cancelCaptureRefresh() { captureRefreshWorkItem_.cancel(); }

void HostVideoPipeline::cancelCaptureRecovery() {
    // Cancels the waiting work but leaves the attempt count, so calling this doesn't give a
    // failing capture new attempts.
    captureRecoveryWorkItem_.cancel();
    captureRefreshWorkItem_.cancel();
}

// Removes all four callbacks from the capturer and the encoder, which both live longer than a
// single sender. Code that attaches a new sender has to bind them again with
// `bindCaptureCallbacks`.
void HostVideoPipeline::detachCaptureHandlers() {
    capturer_->setFrameHandler(nullptr);
    encoder_->setIdleHandler(nullptr);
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
            // When the content can't be read, `displays_` keeps what it had. Otherwise the list is
            // handed to the main queue, where the pipeline's state is changed.
            if (!content) return;
            queue->async([weak, displays = std::move(content->displays)] {
                if (auto self = weak.lock()) self->displays_ = displays;
            });
        });
}

void HostVideoPipeline::openAirPlayPicker(uint16_t targetWidth, uint16_t targetHeight) {
    airPlay_->open(targetWidth, targetHeight);
}

StreamSize HostVideoPipeline::preferredStreamSize(uint32_t displayID, StreamQuality quality) const {
    return displayModes_.preferredStreamSize(displayID, quality);
}

void HostVideoPipeline::movePointer(double x, double y) {
    if (env_.movePointer) env_.movePointer(x, y);
}

void HostVideoPipeline::setStatus(const std::string& text) {
    if (session_) session_->setStatus(text);
}

}  // namespace tavelo
