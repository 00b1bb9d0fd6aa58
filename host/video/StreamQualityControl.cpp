/*
 * Turns each bitrate hint into rates for the encoder and sender, a frame rate and, later on the
 * main queue, a stream-size tier. The tier moves only after a quiet period; a change that comes
 * too early is put off and decided again from the latest hint. Loss reports feed back into the
 * same path: they set the parity group size, and a changed size replays the last hint so that the
 * encoder makes room for parity.
 */
#include "host/video/StreamQualityControl.h"

#include <algorithm>

namespace tavelo {

StreamQualityControl::StreamQualityControl(std::shared_ptr<SerialQueue> mainQueue, std::shared_ptr<const Clock> clock,
                                           Host& host)
    : mainQueue_(std::move(mainQueue)), clock_(std::move(clock)), host_(host) {}

void StreamQualityControl::setVideoPerformanceTarget(uint32_t kbps) {
    const VideoClientClass client = host_.videoClientClass();
    const uint32_t k = std::min(kbps, VideoQualityPolicy::hostBitrateCeiling(client));
    const int p = parityGroupSize();
    // One parity share is set aside per p data shares: with p = 8, a k of 9000 leaves the encoder
    // 8000, with p = 4 a k of 10000 leaves 8000. The product is formed in 64 bits so that it
    // cannot wrap.
    const uint32_t encoderKbps =
        p == 0 ? k : static_cast<uint32_t>(uint64_t{k} * static_cast<uint64_t>(p) / static_cast<uint64_t>(p + 1));
    const VideoLinkKind link = currentVideoLinkKind();
    const bool hfr = host_.highFrameRateAgreed();

    const int old = host_.targetFPS();
    const int next = VideoQualityPolicy::targetFrameRate(link, client, k, hfr, old);
    host_.setPacing(next, reliableFallbackFPS);

    host_.setEncoderTargets(encoderKbps, next);
    host_.setSenderBitrate(k);
    host_.setSenderParity(p);

    if (next != old) {
        host_.recordRepeatableDiagnostic("video", "frame rate " + std::to_string(old) + " -> " + std::to_string(next) +
                                                      " fps link=" + toString(link) + " client=" + toString(client) +
                                                      " kbps=" + std::to_string(k) +
                                                      " highFrameRate=" + (hfr ? "true" : "false"));
        host_.applyRunningCaptureFrameRate(next);
    }

    std::weak_ptr<StreamQualityControl> weak = weak_from_this();
    // The hint kept for replays is the capped k, and it is stored only when this task runs.
    mainQueue_->async([weak, k] {
        auto self = weak.lock();
        if (!self) return;
        self->lastVideoBitrateHintKbps_ = k;
        self->updateStreamQuality(k);
    });
}

void StreamQualityControl::updateStreamQuality(uint32_t bitrateKbps) {
    const VideoClientClass client = host_.videoClientClass();
    const VideoResolutionTier tier =
        VideoQualityPolicy::resolutionTier(bitrateKbps, resolutionTierOf(streamQuality_), client);
    StreamQuality target = streamQualityOf(tier);
    if (client == VideoClientClass::legacyTablet && tier > VideoResolutionTier::balanced) {
        target = StreamQuality::balanced;
    }
    if (target == streamQuality_) return;

    // A larger quality has a smaller raw value.
    const bool smaller = static_cast<int>(target) > static_cast<int>(streamQuality_);
    // A downgrade 0.4 s after the last change is retried in 1.0 - 0.4 + 0.1 = 0.7 s; an upgrade
    // after 2 s waits 4.1 s. The margin makes the retry land past the threshold instead of just
    // short of it.
    const double required = smaller ? downgradeQuietSeconds : upgradeQuietSeconds;
    const double now = clock_->uptime();
    const double elapsed = now - lastStreamQualityChangeAt_;
    if (elapsed < required) {
        scheduleStreamQualityReevaluation(required - elapsed + reevaluationMargin);
        return;
    }
    reevaluation_.cancel();
    host_.recordDiagnostic("video", std::string("stream quality ") + toString(streamQuality_) + " -> " + toString(target) +
                              " kbps=" + std::to_string(bitrateKbps));
    streamQuality_ = target;
    // Tier and time are stored before the host is told, so a host that reads streamQuality() from
    // the callback sees the new tier.
    lastStreamQualityChangeAt_ = now;
    host_.streamQualityChanged(target);
}

void StreamQualityControl::scheduleStreamQualityReevaluation(double after) {
    std::weak_ptr<StreamQualityControl> weak = weak_from_this();
    reevaluation_.schedule(*mainQueue_, after, [weak] {
        auto self = weak.lock();
        if (!self || !self->host_.deckConnected()) return;
        self->updateStreamQuality(self->lastVideoBitrateHintKbps_);
    });
}

int StreamQualityControl::parityGroupSize() const {
    if (!host_.deckAcceptsParity()) return 0;
    // Parity travels only on a datagram lane; a share of the rate set aside for
    // parity that is never sent would be lost to the picture.
    if (!host_.channelHasDatagrams()) return 0;
    const double now = clock_->uptime();
    // A relay session has parity all the time, a direct one only while the hold from the last loss
    // report lasts.
    if (!host_.relaySession() && !(now < lossObservedUntilUptime_)) return 0;
    const auto recent = std::count_if(recentLossReports_.begin(), recentLossReports_.end(),
                                      [now](double at) { return now - at <= lossReportWindowSeconds; });
    // The third report within the window shrinks the group from 8 to 4, raising parity from a
    // ninth of the rate to a fifth.
    return recent > 2 ? 4 : 8;
}

void StreamQualityControl::noteVideoLossReported() {
    // Read before the record changes, since parityGroupSize() derives its answer from that record.
    const int old = parityGroupSize();
    const double now = clock_->uptime();
    lossObservedUntilUptime_ = now + lossParityHoldSeconds;
    recentLossReports_.push_back(now);
    std::erase_if(recentLossReports_, [now](double at) { return now - at > lossReportWindowSeconds; });
    const int next = parityGroupSize();
    if (next != old) {
        host_.recordDiagnostic("video", "loss reported; parity group size " + std::to_string(old) + " -> " + std::to_string(next));
        applyParitySetting();
    }
}

void StreamQualityControl::applyParitySetting() {
    host_.setSenderParity(parityGroupSize());
    // Zero means no hint has been stored yet, so there is no rate to divide anew.
    if (lastVideoBitrateHintKbps_ != 0) setVideoPerformanceTarget(lastVideoBitrateHintKbps_);
}

VideoLinkKind StreamQualityControl::currentVideoLinkKind() const {
    if (host_.relaySession()) {
        return host_.channelHasDatagrams() ? VideoLinkKind::relayUDP : VideoLinkKind::relayWebSocket;
    }
    const auto mask = host_.networkInterfaceMask();
    // A mask of 0x01 counts as wired; 0x03, with both interfaces up, and a missing snapshot count
    // as wireless.
    if (mask && (*mask & wiredInterfaceBit) && !(*mask & wifiInterfaceBit)) return VideoLinkKind::lanWired;
    return VideoLinkKind::lanWireless;
}

void StreamQualityControl::resetForSessionEnd() {
    streamQuality_ = StreamQuality::native;
    // An infinitely old change time lets the next session's first tier change pass without a wait.
    lastStreamQualityChangeAt_ = distantPast;
    lastVideoBitrateHintKbps_ = 0;
    reevaluation_.cancel();
}

void StreamQualityControl::resetLossRecord() {
    lossObservedUntilUptime_ = 0;
    recentLossReports_.clear();
}

}  // namespace tavelo
