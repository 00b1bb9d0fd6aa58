#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/Scheduler.h"
#include "base/runtime/WorkItemSlot.h"
#include "core/video/VideoQualityPolicy.h"
#include "host/video/DisplayModeController.h"

namespace tavelo {

// The host-side control around the video quality policy: from the deck's
// bitrate hint it derives the encoder's and the sender's rates, the frame rate
// and, with hysteresis, the stream-size tier; it keeps the loss reports that
// decide the parity protection. Main thread only.
class StreamQualityControl : public std::enable_shared_from_this<StreamQualityControl> {
public:
    static constexpr double downgradeQuietSeconds = 1.0;
    static constexpr double upgradeQuietSeconds = 6.0;
    static constexpr double reevaluationMargin = 0.1;
    static constexpr double lossParityHoldSeconds = 90;
    static constexpr double lossReportWindowSeconds = 10;
    static constexpr int reliableFallbackFPS = 24;
    static constexpr uint8_t wiredInterfaceBit = 0x01;
    static constexpr uint8_t wifiInterfaceBit = 0x02;

    // What the control reads of the session and acts on in the pipeline.
    class Host {
    public:
        virtual ~Host() = default;
        virtual VideoClientClass videoClientClass() const = 0;
        // The deck announced parity-protected video.
        virtual bool deckAcceptsParity() const = 0;
        virtual bool relaySession() const = 0;
        // The current channel has a datagram lane.
        virtual bool channelHasDatagrams() const = 0;
        // The last network-path snapshot's interface mask; none before the first.
        virtual std::optional<uint8_t> networkInterfaceMask() const = 0;
        // The deck announced and the host advertises high frame rate.
        virtual bool highFrameRateAgreed() const = 0;
        virtual bool deckConnected() const = 0;
        virtual int targetFPS() const = 0;
        // Under the pacing lock: the target frame rate, the reliable fallback
        // rate, and the next frame passes.
        virtual void setPacing(int targetFPS, int reliableFallbackFPS) = 0;
        virtual void setEncoderTargets(uint32_t kbps, int fps) = 0;
        // Both only when a sender runs.
        virtual void setSenderBitrate(uint32_t kbps) = 0;
        virtual void setSenderParity(int groupSize) = 0;
        // Re-times the running capture in place.
        virtual void applyRunningCaptureFrameRate(int fps) = 0;
        // The stream-size tier changed: the capture target follows it.
        virtual void streamQualityChanged(StreamQuality quality) = 0;
        virtual void recordDiagnostic(const std::string& category, const std::string& message) = 0;
        // A line the deck can cause with each hint it sends (DiagnosticSink::recordRepeatable).
        virtual void recordRepeatableDiagnostic(const std::string& category, const std::string& message) {
            recordDiagnostic(category, message);
        }
    };

    // `host` outlives the control.
    StreamQualityControl(std::shared_ptr<SerialQueue> mainQueue, std::shared_ptr<const Clock> clock, Host& host);

    // Applies a bitrate hint; the tier is decided on the main queue afterwards.
    void setVideoPerformanceTarget(uint32_t kbps);
    void updateStreamQuality(uint32_t bitrateKbps);
    void scheduleStreamQualityReevaluation(double after);
    void noteVideoLossReported();
    void applyParitySetting();

    int parityGroupSize() const;
    VideoLinkKind currentVideoLinkKind() const;
    StreamQuality streamQuality() const { return streamQuality_; }
    uint32_t lastVideoBitrateHintKbps() const { return lastVideoBitrateHintKbps_; }
    bool reevaluationPending() const { return reevaluation_.isPending(); }

    // Session end: native again, no hint, no pending re-evaluation. The loss
    // record stays.
    void resetForSessionEnd();
    // A new deck: no loss observed.
    void resetLossRecord();

private:
    std::shared_ptr<SerialQueue> mainQueue_;
    std::shared_ptr<const Clock> clock_;
    Host& host_;

    static constexpr double distantPast = -std::numeric_limits<double>::infinity();
    StreamQuality streamQuality_ = StreamQuality::native;
    double lastStreamQualityChangeAt_ = distantPast;
    uint32_t lastVideoBitrateHintKbps_ = 0;
    WorkItemSlot reevaluation_;
    double lossObservedUntilUptime_ = 0;
    std::vector<double> recentLossReports_;
};

}  // namespace tavelo
