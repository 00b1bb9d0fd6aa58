#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/runtime/Scheduler.h"
#include "base/coding/ByteCoding.h"
#include "host/video/CompressionSession.h"
#include "host/video/EncodedFrame.h"
#include "host/video/LTRAcknowledgements.h"
#include "platform/DiagnosticSink.h"
#include "platform/NV12Frame.h"

namespace tavelo {

// Turns captured frames into HEVC access units for the deck. One compression
// session at a time, sized to the stream. An output epoch that moves at every
// setup, teardown and output binding keeps frames of an old pipeline away from
// a new sender; at most one frame is in flight, a frame arriving meanwhile is
// dropped, never queued. Long-term references are asked for when the deck can
// acknowledge frames; a session that refuses them leaves key frames as the
// only recovery.
class VideoEncoder : public VideoSenderEncoder, public std::enable_shared_from_this<VideoEncoder> {
public:
    using EncodedFrameInfo = tavelo::EncodedFrameInfo;

    static constexpr uint32_t minimumBitrateKbps = 1'200;
    static constexpr uint32_t maximumBitrateKbps = 60'000;
    static constexpr int minimumFrameRate = 24;
    static constexpr int maximumFrameRate = 60;
    static constexpr size_t recentAcknowledgementLimit = LTRAcknowledgements::recentLimit;
    static constexpr double ltrRefreshMaximumAge = 4.0;  // seconds since the last acknowledgement

    // The encode queue "tavelo.encode" comes from `scheduler`, uptime from its clock.
    static std::shared_ptr<VideoEncoder> create(Scheduler& scheduler,
                                                std::shared_ptr<CompressionSessionFactory> sessions,
                                                std::shared_ptr<platform::DiagnosticSink> diagnostics);
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;
    ~VideoEncoder() override;

    void setup(int width, int height);
    void teardown();
    void bindOutput(FormatHandler onFormat, AccessUnitHandler onAccessUnit) override;
    // Drops the frame when `expectedEpoch` is given and the epoch has moved on.
    void encode(platform::PixelBuffer frame, platform::MediaTime pts, std::optional<uint64_t> expectedEpoch);
    // Whether a frame of the current epoch given to `encode` has not yet left
    // the encoder: from the call until its output was handed on, or until it
    // was dropped. Any thread.
    bool frameOnTheWay() const;
    // Called on the encode queue when the last frame on its way has left.
    void setIdleHandler(std::function<void()> handler);

    void setTargetBitrate(uint32_t kbps);
    void setTargetFrameRate(int fps);
    void setPeriodicKeyframeInterval(int seconds);
    void setLTREnabled(bool enabled);
    void requestKeyframe() override;
    void requestRecovery() override;
    void acknowledgeLTR(int64_t token) override;
    void forgetLTRAcknowledgements() override;
    uint64_t outputEpoch() const;

    // Read-outs for the controller's logs and for tests.
    struct Targets {
        int bitrateKbps;
        int frameRate;
        int keyframeIntervalSeconds;
        bool operator==(const Targets&) const = default;
    };
    Targets targets() const;  // waits for the encode queue
    bool hasSession() const;  // waits for the encode queue
    bool ltrEnabled() const;
    bool keyframeRequested() const;
    bool ltrRefreshRequested() const;
    std::vector<int64_t> pendingLTRAcks() const;
    std::vector<int64_t> recentLTRAcks() const;
    const std::shared_ptr<SerialQueue>& encodeQueue() const { return encodeQueue_; }

private:
    VideoEncoder(Scheduler& scheduler, std::shared_ptr<CompressionSessionFactory> sessions,
                 std::shared_ptr<platform::DiagnosticSink> diagnostics);

    // encodeQueue_ only.
    void createSession(int width, int height);
    void dropSession();
    void clearInFlight();
    void applyBitrate();
    void applyFrameRate();
    // Whether the frame went to the session, which then answers once.
    bool submit(const platform::PixelBuffer& frame, platform::MediaTime pts, uint64_t epoch);
    void handleOutput(EncodedSample sample, uint64_t epoch, uint64_t token, bool wasRefresh);
    void deliverOutput(EncodedSample sample, uint64_t epoch, uint64_t token, bool wasRefresh);
    // Any thread: a frame of `epoch` has left the encoder.
    void frameLeft(uint64_t epoch);
    void log(const std::string& message);

    const std::shared_ptr<SerialQueue> encodeQueue_;
    const std::shared_ptr<const Clock> clock_;
    const std::shared_ptr<CompressionSessionFactory> sessions_;
    const std::shared_ptr<platform::DiagnosticSink> diagnostics_;

    // Confined to encodeQueue_.
    std::unique_ptr<CompressionSession> session_;
    int inFlight_ = 0;
    std::optional<uint64_t> inFlightEpoch_;
    std::optional<uint64_t> inFlightToken_;
    uint64_t submissionTokenSeed_ = 0;
    int targetBitrateKbps_ = 6000;
    int targetFrameRate_ = 30;
    int keyframeIntervalSeconds_ = 2;
    bool colorTagRefusalLogged_ = false;  // one encoder per process: logged once per process

    mutable std::mutex lock_;  // guards the fields below; never held while a handler runs
    uint64_t outputEpoch_ = 0;
    FormatHandler formatHandler_;
    AccessUnitHandler accessUnitHandler_;
    bool forceKeyframe_ = false;
    bool ltrEnabled_ = false;
    bool forceLTRRefresh_ = false;
    LTRAcknowledgements ltrAcks_;
    uint64_t onTheWayEpoch_ = 0;  // the epoch the count below is of
    int onTheWay_ = 0;            // frames given to encode() that have not left
    std::function<void()> idleHandler_;
};

}  // namespace tavelo
