#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/runtime/Scheduler.h"
#include "core/video/VideoSlicer.h"
#include "host/video/EncodedFrame.h"
#include "host/video/VideoLink.h"

namespace tavelo {

// Carries the encoder's output to the deck: announces the parameter sets
// (VideoFormat) before every key frame, numbers the frames, cuts each access unit
// into VideoDatagram slices with optional XOR parity, and sends them.
//
// On a datagram lane a frame is paced in chunks every 2.5 ms on the pacer queue;
// at most one frame is being sent and one pending, delta frames meeting a busy
// pacer are dropped and the encoder is asked for recovery instead. Without a
// datagram lane every slice goes at once on the reliable stream, and frames are
// refused while the stream's backlog is large until a key frame can follow.
//
// One sender per video start; never reused. Threads: sendFormat and
// sendAccessUnit run on the encoder's queue; the other calls from any thread,
// except that setTransmissionPaused and stop must not run on the pacer queue.
// Locks (never nested with each other): sendGate_ (admission state and frame id,
// held around each send), ltrLock_, fallbackLock_, busyLock_.
class VideoSender : public std::enable_shared_from_this<VideoSender> {
public:
    static constexpr size_t ltrTokenLimit = 64;
    static constexpr double chunkInterval = 0.0025;
    static constexpr int defaultSliceChunkCount = 16;
    static constexpr int64_t reliableBacklogHighBytes = 262'144;
    static constexpr int64_t reliableBacklogLowBytes = 49'152;
    static constexpr double reliableRecoveryIntervalSeconds = 0.5;
    static constexpr double overflowRecoveryIntervalSeconds = 0.25;

    // The parameter sets last announced; compared field by field.
    struct FormatState {
        Bytes vps;
        Bytes sps;
        Bytes pps;
        bool operator==(const FormatState&) const = default;
    };

    // Binds itself as the encoder's output (holding itself weakly there) after
    // making the encoder forget earlier acknowledgements. The generation and the
    // frame id both start at `initialGeneration`.
    static std::shared_ptr<VideoSender> create(std::shared_ptr<VideoLink> link,
                                               std::shared_ptr<VideoSenderEncoder> encoder,
                                               uint32_t initialGeneration, Scheduler& scheduler);

    VideoSender(const VideoSender&) = delete;
    VideoSender& operator=(const VideoSender&) = delete;

    // Encoder's queue: the parameter sets of the key frame that follows.
    void sendFormat(const Bytes& vps, const Bytes& sps, const Bytes& pps);
    // Encoder's queue: one access unit.
    void sendAccessUnit(const Bytes& accessUnit, platform::MediaTime pts, const EncodedFrameInfo& info);

    // The pacer's chunk follows the deck's bit rate (applied on the pacer queue).
    void setTargetBitrate(uint32_t kbps);
    // Slices per 2.5 ms chunk: the 1,200-byte slices 2.5 times the byte rate fills, 2...16.
    static int sliceChunkCountForBitrate(uint32_t kbps);
    void setParityGroupSize(int size);
    void setTransmissionPaused(bool paused);
    void stop();
    // A VideoFrameAck from the deck: passes the frame's long-term-reference
    // token, when it had one, to the encoder.
    void acknowledgeFrame(uint32_t frameId);
    void requestKeyframe();

    // True while a frame is on its way to the pacer, or the pacer sends a
    // frame or holds one pending.
    bool pacerBusy() const;
    // Called on the pacer's queue each time the pacer stops being busy.
    void setIdleHandler(std::function<void()> handler);
    // The id the next admitted frame will get.
    uint32_t nextFrameID() const;

private:
    VideoSender(std::shared_ptr<VideoLink> link, std::shared_ptr<VideoSenderEncoder> encoder,
                uint32_t initialGeneration, Scheduler& scheduler);

    using FramePtr = std::shared_ptr<const EncodedVideoFrame>;
    struct PendingFrame {
        FramePtr frame;
        bool isKey = false;
    };

    std::optional<uint32_t> reserveFrameID(platform::MediaTime pts, bool isKey);
    bool shouldSendReliableFrame(bool isKey);
    void enqueuePaced(FramePtr frame, bool isKey);
    void drainIfIdle();
    void sendChunk(const FramePtr& frame, size_t start, uint64_t generation);
    void updateBusy();

    const std::shared_ptr<VideoLink> link_;
    const std::shared_ptr<VideoSenderEncoder> encoder_;
    const std::shared_ptr<const Clock> clock_;
    const VideoSlicer slicer_{VideoSlicer::defaultMaxPayload};

    mutable std::mutex sendGate_;
    bool sendEnabled_ = true;
    bool transmissionPaused_ = false;
    bool awaitingResumeKeyframe_ = false;
    platform::MediaTime minimumResumePTS_;  // invalid: none
    uint32_t frameId_;

    // Encoder's queue only.
    uint32_t generation_;
    std::optional<FormatState> lastFormatState_;

    std::mutex ltrLock_;
    int parityGroupSize_ = 0;
    std::vector<std::pair<uint32_t, int64_t>> ltrTokensByFrame_;

    std::mutex fallbackLock_;
    bool reliableAwaitingKeyframe_ = false;
    // None until the first request: the first one is never throttled.
    std::optional<double> lastReliableResyncRequestUptime_;

    const std::shared_ptr<SerialQueue> pacerQueue_;
    // Pacer queue only.
    bool sendingFrame_ = false;
    std::optional<PendingFrame> pendingFrame_;
    bool awaitingResyncKeyframe_ = false;
    bool stopped_ = false;
    bool pacerPaused_ = false;
    uint64_t pacerGeneration_ = 0;
    std::optional<double> lastOverflowKeyframeRequestUptime_;
    int sliceChunkCount_ = defaultSliceChunkCount;

    mutable std::mutex busyLock_;
    bool pacerBusy_ = false;
    std::function<void()> idleHandler_;  // guarded by busyLock_
};

}  // namespace tavelo
