// The video start handshake with the deck, the first-frame watchdog and the
// deck's feedback (frame acknowledgements, key-frame and recovery requests).
#include "host/video/HostVideoPipeline.h"

#include <algorithm>

namespace tavelo {

// MARK: - Handshake

void HostVideoPipeline::beginVideoStreamHandshake(const std::string& reason) {
    // Runs before the checks, so an earlier handshake and its queued retry end even when no new
    // one can begin.
    cancelVideoStreamHandshake();
    if (!videoRequested_ || !currentChannel() || !videoSender_) return;
    // The counter wraps past 0: epoch 7 is followed by 8, and UINT32_MAX by 1.
    videoStreamEpoch_ = videoStreamEpoch_ == UINT32_MAX ? 1 : videoStreamEpoch_ + 1;
    awaitingVideoReadyEpoch_ = videoStreamEpoch_;
    videoReadyRetryAttempt_ = 0;
    sendVideoStreamHandshakeProbe(reason);
    if (!focusLayoutTransitionPending_) sendDisplayGeometry();
}

// Sends one probe and queues the next, which calls this method again until the epoch is answered,
// replaced or out of probes.
void HostVideoPipeline::sendVideoStreamHandshakeProbe(const std::string& reason) {
    auto channel = currentChannel();
    // Video or the channel may have gone between two probes; clearing the state here leaves no
    // retry behind.
    if (!awaitingVideoReadyEpoch_ || !videoRequested_ || !channel || !videoSender_) {
        cancelVideoStreamHandshake();
        return;
    }
    videoReadyRetryWorkItem_.cancel();
    ++videoReadyRetryAttempt_;
    const uint32_t epoch = *awaitingVideoReadyEpoch_;
    channel->send(VideoStreamBegin{epoch}, false);
    // Requested before the retained frame is submitted, so the request already stands when that
    // frame reaches the encoder. On a still screen no new capture may come to carry it. The pacing
    // gate is skipped, so it cannot hold the probe's frame back.
    encoder_->requestKeyframe();
    encodeRetainedVideoFrameIfAvailable(false);

    // The attempt was counted above: with a limit of 3, probes 1 and 2 would queue another and
    // probe 3 would go on to the log line.
    if (videoReadyRetryAttempt_ < handshakeProbeLimit) {
        std::weak_ptr<HostVideoPipeline> weak = weak_from_this();
        videoReadyRetryWorkItem_.schedule(*mainQueue_, handshakeProbeInterval, [weak, epoch, reason] {
            auto self = weak.lock();
            // An empty optional never equals the epoch, so an answered or cancelled handshake
            // stops here, as does one replaced by a newer epoch.
            if (self && self->awaitingVideoReadyEpoch_ == epoch) self->sendVideoStreamHandshakeProbe(reason);
        });
        return;
    }
    // The epoch stays awaited: a late answer still ends the handshake.
    systemLog("Video epoch " + std::to_string(epoch) + " was not acknowledged after " +
              std::to_string(videoReadyRetryAttempt_) + " probes (" + reason + ")");
}

void HostVideoPipeline::acknowledgeVideoStreamReady(const VideoStreamReady& ready) {
    // An answer to an older epoch, or a repeated one, changes nothing: while 5 is awaited, a ready
    // for 4 is ignored.
    if (!awaitingVideoReadyEpoch_ || *awaitingVideoReadyEpoch_ != ready.epoch) return;
    videoReadyRetryWorkItem_.cancel();
    awaitingVideoReadyEpoch_.reset();
    videoReadyRetryAttempt_ = 0;
}

// videoStreamEpoch_ is kept, so the next handshake gets a new number and a late answer to this one
// cannot match it.
void HostVideoPipeline::cancelVideoStreamHandshake() {
    videoReadyRetryWorkItem_.cancel();
    awaitingVideoReadyEpoch_.reset();
    videoReadyRetryAttempt_ = 0;
}

void HostVideoPipeline::scheduleVideoNoFrameRecovery(const std::shared_ptr<VideoSender>& sender,
                                                     double attemptStartedAt) {
    std::weak_ptr<HostVideoPipeline> weak = weak_from_this();
    std::weak_ptr<VideoSender> weakSender = sender;
    videoNoFrameWorkItem_.schedule(*mainQueue_, firstFrameWatchdogDelay, [weak, weakSender, attemptStartedAt] {
        auto self = weak.lock();
        auto liveSender = weakSender.lock();
        // A sender replaced since the capture start means this watchdog belongs to an earlier
        // attempt.
        if (!self || !self->videoRequested_ || !self->deckConnected() || !liveSender ||
            liveSender != self->videoSender_) {
            return;
        }
        // With a start at 100.0, a last frame at 99.5 leads to recovery and one at 100.2 does not.
        // A cleared frame time is distantPast and counts as no frame.
        if (self->lastCapturedVideoFrameAt_ <= attemptStartedAt) {
            self->record("capture", "no frame received after capture start");
            self->scheduleCaptureRecovery("no frame after capture start");
        }
    });
}

// MARK: - Deck feedback (channel's delivery thread)

void HostVideoPipeline::acknowledgeVideoFrameOffMain(uint32_t frameID, const std::shared_ptr<MessageChannel>& channel) {
    if (auto sender = submitSnapshot().acknowledgementTarget(channel.get())) sender->acknowledgeFrame(frameID);
}

void HostVideoPipeline::handleVideoRecoveryRequestOffMain(bool recovery, KeyframeRequestReason reason,
                                                          const std::shared_ptr<MessageChannel>& channel) {
    auto sender = submitSnapshot().recoveryRequestTarget(channel.get());
    std::weak_ptr<HostVideoPipeline> weak = weak_from_this();
    if (channel && sender) {
        const double t = now();
        {
            std::lock_guard guard(submitLock_);
            // Recovery and key-frame requests share this one timestamp. A request inside the
            // throttle period is dropped whole, its loss report included.
            if (lastClientKeyframeRequestUptime_ && t - *lastClientKeyframeRequestUptime_ < deckRequestThrottle) return;
            lastClientKeyframeRequestUptime_ = t;
        }
        if (recovery) {
            encoder_->requestRecovery();
        } else {
            encoder_->requestKeyframe();
        }
        bool encoded = false;
        // Encoding the retained frame answers the deck at once instead of waiting for the next
        // capture.
        if (auto frame = retainedFrame()) {
            encoder_->encode(std::move(frame), platform::MediaTime::fromNanos(clock_->uptimeNanos()), std::nullopt);
            encoded = true;
        }
        const bool loss = reason == KeyframeRequestReason::loss;
        if (encoded || loss) {
            std::weak_ptr<VideoSender> weakSender = sender;
            // The frame time and the loss note are left to the main queue, where the sender is
            // compared with the current one again.
            mainQueue_->async([weak, weakSender, encoded, loss] {
                if (auto self = weak.lock()) self->followUpDeckRequest(weakSender, encoded, loss);
            });
        }
        return;
    }
    // A recovery request without a running pipeline does not start video; only a key-frame request
    // goes on.
    if (recovery) return;
    // A key-frame request while no pipeline runs on this channel: start video
    // if wanted. One such start waits for the main thread at a time; the
    // requests that come meanwhile ask for nothing more.
    {
        std::lock_guard guard(submitLock_);
        if (startForKeyframeQueued_) return;
        startForKeyframeQueued_ = true;
    }
    std::weak_ptr<MessageChannel> weakChannel = channel;
    mainQueue_->async([weak, weakChannel] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard guard(self->submitLock_);
            // Cleared before the checks below, so a start that they turn down does not block later
            // requests.
            self->startForKeyframeQueued_ = false;
        }
        auto liveChannel = weakChannel.lock();
        // The channel may have been replaced while this waited for the main queue.
        if (!liveChannel || liveChannel != self->currentChannel() || !liveChannel->cipher()) return;
        self->startVideoIfNeeded();
    });
}

void HostVideoPipeline::followUpDeckRequest(std::weak_ptr<VideoSender> sender, bool encodedRetained,
                                            bool lossReported) {
    auto liveSender = sender.lock();
    // Feedback for a replaced sender must not change the times or loss state of the new one.
    if (!liveSender || liveSender != videoSender_) return;
    if (encodedRetained) lastEncodedVideoFrameAt_ = now();
    if (lossReported) noteVideoLossReported();
}

}  // namespace tavelo
