// The capture frame gate, the retained frame and its re-encodes (still-picture
// refinement and keep-alive).
#include "host/video/HostVideoPipeline.h"

#include "host/video/HeldCaptureFrame.h"

namespace tavelo {

void HostVideoPipeline::bindCaptureCallbacks(const std::shared_ptr<VideoSender>& sender,
                                             const std::shared_ptr<MessageChannel>& channel, uint64_t generation) {
    const uint64_t epoch = encoder_->outputEpoch();
    std::weak_ptr<HostVideoPipeline> weak = weak_from_this();
    std::weak_ptr<VideoSender> weakSender = sender;
    std::weak_ptr<MessageChannel> weakChannel = channel;
    auto queue = mainQueue_;
    // The newest frame that came while the encoder or the pacer was busy is
    // encoded as soon as both are idle, unless a newer frame came first:
    // without it a frame whose pacing ends just after the next capture waits a
    // whole capture period more, and one captured while the encoder works is lost.
    auto held = std::make_shared<HeldCaptureFrame>();

    // Any thread: a frame is on its way from the encoder to the end of its pacing.
    auto busy = [](const HostVideoPipeline& self, const VideoSender& liveSender) {
        return liveSender.pacerBusy() || self.encoder_->frameOnTheWay();
    };
    // Any thread: encodes a frame the pipeline admits when nothing is on its
    // way and the pacing gate lets it through.
    auto encodeIfIdle = [epoch, busy](HostVideoPipeline& self, VideoSender& liveSender, const MessageChannel& liveChannel,
                                      const platform::PixelBuffer& frame, platform::MediaTime pts) {
        if (busy(self, liveSender) || !self.pacing_.shouldSubmit(pts, !liveChannel.supportsDatagrams())) return false;
        self.encoder_->encode(frame, pts, epoch);
        return true;
    };

    // Pacer or encode queue, once either is idle: the frame held meanwhile goes
    // to the encoder when the other is idle too.
    auto release = [weak, weakSender, weakChannel, generation, queue, held, busy, encodeIfIdle] {
        auto self = weak.lock();
        auto liveSender = weakSender.lock();
        auto liveChannel = weakChannel.lock();
        if (!self || !liveSender || !liveChannel || busy(*self, *liveSender)) return;
        auto frame = held->take();
        if (!frame) return;
        // A frame of another size belongs to a stream being resized.
        if (!self->submitSnapshot().admitsFrame(generation, liveSender.get(), liveChannel.get(),
                                                frame->first->width, frame->first->height) ||
            !encodeIfIdle(*self, *liveSender, *liveChannel, frame->first, frame->second)) {
            return;
        }
        queue->async([weak, weakSender, weakChannel, generation] {
            auto owner = weak.lock();
            if (!owner || !owner->pipelineStillCurrent(generation, weakSender.lock(), weakChannel.lock())) return;
            owner->lastEncodedVideoFrameAt_ = owner->now();
        });
    };
    sender->setIdleHandler(release);
    encoder_->setIdleHandler(release);

    // Capture queue: reads only the snapshot, the pacing gate and the encoder's and sender's busy flags.
    capturer_->setFrameHandler([weak, weakSender, weakChannel, generation, queue, held, busy, encodeIfIdle](
                                   const platform::PixelBuffer& frame, platform::MediaTime pts) {
        auto self = weak.lock();
        auto liveSender = weakSender.lock();
        auto liveChannel = weakChannel.lock();
        if (!self || !liveSender || !liveChannel || !frame) return;
        // A frame of another size belongs to a stream being resized.
        if (!self->submitSnapshot().admitsFrame(generation, liveSender.get(), liveChannel.get(), frame->width,
                                                frame->height)) {
            return;
        }

        bool submitted = false;
        if (auto now = held->offer(frame, pts, [&] { return busy(*self, *liveSender); })) {
            submitted = encodeIfIdle(*self, *liveSender, *liveChannel, now->first, now->second);
        }
        queue->async([weak, weakSender, weakChannel, generation, frame, submitted] {
            auto owner = weak.lock();
            if (!owner || !owner->pipelineStillCurrent(generation, weakSender.lock(), weakChannel.lock())) return;
            owner->noteCapturedFrame(frame, submitted);
        });
    });
    capturer_->setStateHandler([weak, weakSender, weakChannel, generation, queue](ScreenCapturer::StreamState state) {
        queue->async([weak, weakSender, weakChannel, generation, state] {
            auto owner = weak.lock();
            if (!owner || !owner->pipelineStillCurrent(generation, weakSender.lock(), weakChannel.lock())) return;
            owner->captureStateChanged(state);
        });
    });
    capturer_->setStopHandler([weak, weakSender, weakChannel, generation, queue](std::exception_ptr error) {
        queue->async([weak, weakSender, weakChannel, generation, error] {
            auto owner = weak.lock();
            if (!owner || !owner->pipelineStillCurrent(generation, weakSender.lock(), weakChannel.lock())) return;
            owner->captureStopped(error);
        });
    });
}

bool HostVideoPipeline::pipelineStillCurrent(uint64_t generation, const std::shared_ptr<VideoSender>& sender,
                                             const std::shared_ptr<MessageChannel>& channel) const {
    return sender && channel && videoControlGeneration_ == generation && videoRequested_ && videoSender_ == sender &&
           channel == currentChannel();
}

void HostVideoPipeline::noteCapturedFrame(platform::PixelBuffer frame, bool submitted) {
    if (captureRecoveryAttempt_ >= 1) {
        record("capture", "frame received after recovery attempts=" + std::to_string(captureRecoveryAttempt_));
        systemLog("Screen frame received after " + std::to_string(captureRecoveryAttempt_) + " recovery attempts");
        captureRecoveryWorkItem_.cancel();
        captureRecoveryAttempt_ = 0;
    }
    if (session_ && session_->hasActiveHostNotices()) {
        session_->clearHostNotice(HostNoticeCode::encoderRestarted);
        session_->clearHostNotice(HostNoticeCode::captureBackendDegraded);
    }
    lastCapturedVideoFrameAt_ = now();
    {
        std::lock_guard guard(retainedFrameLock_);
        lastFrameBuffer_ = std::move(frame);
    }
    if (submitted) lastEncodedVideoFrameAt_ = now();
    scheduleStaticRefinement();
}

platform::PixelBuffer HostVideoPipeline::retainedFrame() const {
    std::lock_guard guard(retainedFrameLock_);
    return lastFrameBuffer_;
}

bool HostVideoPipeline::hasRetainedFrame() const { return retainedFrame() != nullptr; }

void HostVideoPipeline::dropRetainedFrame() {
    std::lock_guard guard(retainedFrameLock_);
    lastFrameBuffer_.reset();
}

bool HostVideoPipeline::encodeRetainedVideoFrameIfAvailable(bool respectingPacing) {
    if (!videoRequested_ || !videoSender_ || !deckConnected()) return false;
    auto frame = retainedFrame();
    if (!frame) return false;
    const auto pts = platform::MediaTime::fromNanos(clock_->uptimeNanos());
    if (respectingPacing) {
        auto channel = currentChannel();
        if (!pacing_.shouldSubmit(pts, channel && !channel->supportsDatagrams())) return false;
    }
    lastEncodedVideoFrameAt_ = now();
    // No expected epoch: the retained frame may predate the current encoder session.
    encoder_->encode(std::move(frame), pts, std::nullopt);
    return true;
}

void HostVideoPipeline::startVideoKeepAliveTimer() {
    videoKeepAliveTimer_.reset();
    std::weak_ptr<HostVideoPipeline> weak = weak_from_this();
    videoKeepAliveTimer_ = std::make_unique<RepeatingTimer>(env_.scheduler->mainRunLoop(), TimerMode::defaultMode,
                                                           clock_, [weak] {
                                                               if (auto self = weak.lock()) self->keepAliveTick();
                                                           });
    videoKeepAliveTimer_->start(keepAliveInterval, keepAliveInterval);
}

void HostVideoPipeline::keepAliveTick() {
    if (!videoRequested_ || !videoSender_ || !deckConnected()) return;
    const double t = now();
    if (t - lastCapturedVideoFrameAt_ > keepAliveStillPeriod && t - lastEncodedVideoFrameAt_ > keepAliveStillPeriod) {
        encodeRetainedVideoFrameIfAvailable(true);
    }
}

void HostVideoPipeline::stopVideoKeepAliveTimer() {
    videoKeepAliveTimer_.reset();
    staticRefinementWorkItem_.cancel();
    dropRetainedFrame();
}

void HostVideoPipeline::scheduleStaticRefinement() {
    std::weak_ptr<HostVideoPipeline> weak = weak_from_this();
    staticRefinementWorkItem_.schedule(*mainQueue_, staticRefinementDelay, [weak] {
        if (auto self = weak.lock()) self->runStaticRefinement();
    });
}

void HostVideoPipeline::runStaticRefinement() {
    if (!videoRequested_ || !videoSender_ || videoSender_->pacerBusy() || !deckConnected() ||
        focusLayoutTransitionPending_) {
        return;
    }
    const double t = now();
    if (t - lastCapturedVideoFrameAt_ >= staticRefinementMinimumStill &&
        t - lastStaticRefinementAt_ >= staticRefinementMinimumSpacing) {
        if (encodeRetainedVideoFrameIfAvailable(true)) lastStaticRefinementAt_ = now();
    }
}

void HostVideoPipeline::clearRetainedCaptureFrame(const std::string& reason) {
    dropRetainedFrame();
    lastCapturedVideoFrameAt_ = distantPast;
    lastEncodedVideoFrameAt_ = distantPast;
    staticRefinementWorkItem_.cancel();
    videoNoFrameWorkItem_.cancel();
    record("capture", "retained frame cleared reason=" + reason);
}

}  // namespace tavelo
