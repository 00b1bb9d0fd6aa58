/*
 * Takes parameter sets and access units from the encoder, gives each admitted unit a frame id,
 * slices it and sends it. On a datagram lane the sliced frame hops to the pacer queue, where
 * enqueuePaced admits it, drainIfIdle starts it and sendChunk reschedules itself until the last
 * slice is out. Without that lane the slices go out inside sendAccessUnit. Pausing and stopping
 * first close the gate shared by both paths, then settle the pacer's state on its own queue.
 */
#include "host/video/VideoSender.h"

#include <algorithm>
#include <cmath>

namespace tavelo {

namespace {

uint64_t timestampNanos(platform::MediaTime pts) {
    // A negative time would wrap in the unsigned cast, -1 becoming 2^64 - 1, so it is reported as
    // 0 like an invalid one.
    if (!pts.valid || pts.nanos < 0) return 0;
    return static_cast<uint64_t>(pts.nanos);
}

}  // namespace

std::shared_ptr<VideoSender> VideoSender::create(std::shared_ptr<VideoLink> link,
                                                 std::shared_ptr<VideoSenderEncoder> encoder,
                                                 uint32_t initialGeneration, Scheduler& scheduler) {
    std::shared_ptr<VideoSender> sender(new VideoSender(std::move(link), encoder, initialGeneration, scheduler));
    // The sender owns the encoder, so strong captures in the encoder's handlers would form a
    // cycle. With weak ones, a callback arriving after the sender is gone does nothing.
    std::weak_ptr<VideoSender> weak = sender;
    encoder->forgetLTRAcknowledgements();
    encoder->bindOutput(
        [weak](const Bytes& vps, const Bytes& sps, const Bytes& pps) {
            if (auto self = weak.lock()) self->sendFormat(vps, sps, pps);
        },
        [weak](const Bytes& accessUnit, platform::MediaTime pts, const EncodedFrameInfo& info) {
            if (auto self = weak.lock()) self->sendAccessUnit(accessUnit, pts, info);
        });
    return sender;
}

VideoSender::VideoSender(std::shared_ptr<VideoLink> link, std::shared_ptr<VideoSenderEncoder> encoder,
                         uint32_t initialGeneration, Scheduler& scheduler)
    : link_(std::move(link)),
      encoder_(std::move(encoder)),
      clock_(scheduler.clock()),
      frameId_(initialGeneration),
      generation_(initialGeneration),
      pacerQueue_(scheduler.makeQueue("tavelo.video.pacer")) {}

void VideoSender::sendFormat(const Bytes& vps, const Bytes& sps, const Bytes& pps) {
    FormatState state{vps, sps, pps};
    // Only changed sets move the generation: starting from 7, the first sets are announced as 8
    // and a repeat of them stays 8. This happens before the gate check, so a change that comes
    // while paused is still counted.
    if (!lastFormatState_ || *lastFormatState_ != state) {
        ++generation_;
        lastFormatState_ = std::move(state);
    }
    std::lock_guard gate(sendGate_);
    if (!sendEnabled_ || transmissionPaused_) return;
    link_->sendFormat(VideoFormat{.codec = VideoCodec::hevc,
                                  .generation = generation_,
                                  .vps = vps,
                                  .sps = sps,
                                  .pps = pps,
                                  .epoch = 0});
}

void VideoSender::sendAccessUnit(const Bytes& accessUnit, platform::MediaTime pts, const EncodedFrameInfo& info) {
    const bool datagrams = link_->supportsDatagrams();
    // A recovery point counts as a key frame for the backlog check and the pacer, but not for
    // reserveFrameID: after a resume only a real key frame reopens the stream.
    const bool keyLike = info.isKeyframe || info.isRecoveryPoint;
    // The encoder never comes near the wire limits; a unit beyond them is dropped
    // before it takes a frame id.
    if (accessUnit.size() > 0xFFFF'0000ull || slicer_.sliceCount(accessUnit.size()) > 0xFFFF) return;

    // Asked before an id is reserved, so a frame refused for backlog leaves no gap in the
    // numbering. A frame the pacer drops later has already used its id.
    if (!datagrams && !shouldSendReliableFrame(keyLike)) return;
    const std::optional<uint32_t> id = reserveFrameID(pts, info.isKeyframe);
    if (!id) return;

    VideoSlicer::FrameFields fields;
    fields.frameId = *id;
    fields.frameType = info.isKeyframe ? VideoFrameType::key : VideoFrameType::delta;
    fields.captureTimestampNanos = timestampNanos(pts);
    fields.flags = info.isRecoveryPoint ? VideoSliceFlags::recoveryPoint : 0;
    int parity = 0;
    {
        std::lock_guard lock(ltrLock_);
        if (info.ltrToken) {
            fields.flags |= VideoSliceFlags::ltrCandidate;
            // Recorded before any slice is sent, so an acknowledgement cannot arrive ahead of its
            // entry. Beyond 64 entries the oldest go: the 65th pushes out the first.
            ltrTokensByFrame_.emplace_back(*id, *info.ltrToken);
            if (ltrTokensByFrame_.size() > ltrTokenLimit) {
                ltrTokensByFrame_.erase(ltrTokensByFrame_.begin(),
                                        ltrTokensByFrame_.end() - static_cast<std::ptrdiff_t>(ltrTokenLimit));
            }
        }
        if (datagrams) parity = parityGroupSize_;
    }

    auto frame = std::make_shared<EncodedVideoFrame>();
    slicer_.encodeFrame(accessUnit, fields, parity, *frame);

    if (datagrams) {
        // Busy from here: the capture gate never sees an idle pacer while a
        // frame is on its way to it.
        {
            std::lock_guard busy(busyLock_);
            pacerBusy_ = true;
        }
        std::weak_ptr<VideoSender> weak = weak_from_this();
        pacerQueue_->async([weak, frame = FramePtr(std::move(frame)), keyLike]() mutable {
            if (auto self = weak.lock()) self->enqueuePaced(std::move(frame), keyLike);
        });
        return;
    }
    for (size_t i = 0; i < frame->count(); ++i) {
        // The gate is taken anew for each slice, so a pause or stop from another thread can take
        // effect in the middle of a frame.
        std::lock_guard gate(sendGate_);
        if (!sendEnabled_ || transmissionPaused_) continue;
        link_->sendSlices(*frame, i, 1);
    }
}

std::optional<uint32_t> VideoSender::reserveFrameID(platform::MediaTime pts, bool isKey) {
    bool askForKeyframe = false;
    std::optional<uint32_t> id;
    {
        std::lock_guard gate(sendGate_);
        if (!sendEnabled_ || transmissionPaused_) return std::nullopt;
        // Frames captured before the resume are refused. If one is a key frame, the key frame
        // being waited for has been used up, so another is requested. With a resume at 5,000 ns, a
        // key frame at 4,000 is refused and asked for again, a delta at 6,000 is refused, and a
        // key frame at 6,000 gets an id and ends the wait.
        if (minimumResumePTS_.valid && pts.valid && pts.nanos < minimumResumePTS_.nanos) {
            askForKeyframe = isKey;
        } else if (awaitingResumeKeyframe_ && !isKey) {
            return std::nullopt;
        } else {
            awaitingResumeKeyframe_ = false;
            id = ++frameId_;
        }
    }
    if (askForKeyframe) encoder_->requestKeyframe();
    return id;
}

// Two thresholds keep the stream from flapping. A backlog of 300,000 bytes is above the high mark,
// so the frame is refused, even a key frame, and the wait begins. At 100,000 everything is still
// refused and nothing is requested. At 49,152 or less a key frame is admitted and ends the wait,
// while a delta is refused and asks for recovery, with more than 0.5 s between requests.
bool VideoSender::shouldSendReliableFrame(bool isKey) {
    const int64_t backlog = link_->reliableBacklogBytes();
    bool requestRecovery = false;
    bool admit = false;
    {
        std::lock_guard lock(fallbackLock_);
        if (!reliableAwaitingKeyframe_) {
            if (backlog > reliableBacklogHighBytes) {
                reliableAwaitingKeyframe_ = true;
            } else {
                admit = true;
            }
        } else if (backlog <= reliableBacklogLowBytes) {
            if (isKey) {
                reliableAwaitingKeyframe_ = false;
                admit = true;
            } else {
                const double now = clock_->uptime();
                if (!lastReliableResyncRequestUptime_ ||
                    now - *lastReliableResyncRequestUptime_ > reliableRecoveryIntervalSeconds) {
                    lastReliableResyncRequestUptime_ = now;
                    requestRecovery = true;
                }
            }
        }
    }
    if (requestRecovery) encoder_->requestRecovery();
    return admit;
}

void VideoSender::setTargetBitrate(uint32_t kbps) {
    const int count = sliceChunkCountForBitrate(kbps);
    std::weak_ptr<VideoSender> weak = weak_from_this();
    pacerQueue_->async([weak, count] {
        // Stored on the pacer queue because sendChunk reads it there without a lock; a frame being
        // sent picks it up at its next chunk.
        if (auto self = weak.lock()) self->sliceChunkCount_ = count;
    });
}

int VideoSender::sliceChunkCountForBitrate(uint32_t kbps) {
    // kbps × 1,000 / 8 bytes per second × 2.5 × 0.0025 s / 1,200 bytes = kbps / 1,536,
    // computed in integers so that 23,040 kbps gives exactly 15.
    const uint64_t slices = (static_cast<uint64_t>(kbps) + 1535) / 1536;
    // Adding 1,535 rounds up: 6,000 kbps gives 7,535 / 1,536 = 4. At 1,200 kbps the result 1 is
    // raised to 2, and at 60,000 kbps the result 40 is held at 16.
    return static_cast<int>(std::clamp<uint64_t>(slices, 2, 16));
}

void VideoSender::setParityGroupSize(int size) {
    std::lock_guard lock(ltrLock_);
    parityGroupSize_ = std::max(size, 0);
}

void VideoSender::setTransmissionPaused(bool paused) {
    {
        std::lock_guard gate(sendGate_);
        if (!sendEnabled_) {
            transmissionPaused_ = paused;
            return;
        }
        // Repeating the current state changes nothing, so a second resume neither moves the time
        // limit nor asks for another key frame.
        if (transmissionPaused_ == paused) return;
        transmissionPaused_ = paused;
        awaitingResumeKeyframe_ = true;
        if (!paused) minimumResumePTS_ = platform::MediaTime::fromNanos(clock_->uptimeNanos());
    }
    pacerQueue_->sync([this, paused] {
        pacerPaused_ = paused;
        // A chunk may already be scheduled. Its old generation makes sendChunk return at once, so
        // it cannot continue the dropped frame or disturb the state of a newer one.
        ++pacerGeneration_;
        pendingFrame_.reset();
        sendingFrame_ = false;
        awaitingResyncKeyframe_ = !paused;
        std::lock_guard busy(busyLock_);
        pacerBusy_ = false;
    });
    // Requested after the pacer has been reset; earlier, the new key frame could reach the pacer
    // first and be wiped by the reset.
    if (!paused) encoder_->requestKeyframe();
}

void VideoSender::stop() {
    {
        // Sends happen with this gate held, so once it has been closed here no further slice goes
        // out, even from a chunk that is already running.
        std::lock_guard gate(sendGate_);
        sendEnabled_ = false;
        awaitingResumeKeyframe_ = false;
    }
    pacerQueue_->sync([this] {
        stopped_ = true;
        pendingFrame_.reset();
        awaitingResyncKeyframe_ = false;
        // If a chunk is still scheduled, sendingFrame_ stays true and so does the busy state; that
        // chunk then sees stopped_, clears both and reports idle.
        updateBusy();
    });
}

void VideoSender::acknowledgeFrame(uint32_t frameId) {
    std::optional<int64_t> token;
    {
        std::lock_guard lock(ltrLock_);
        auto it = std::find_if(ltrTokensByFrame_.begin(), ltrTokensByFrame_.end(),
                               [frameId](const auto& entry) { return entry.first == frameId; });
        // The entry stays in the list, so a repeated acknowledgement passes the token on again. An
        // unknown or already trimmed id passes nothing.
        if (it != ltrTokensByFrame_.end()) token = it->second;
    }
    if (token) encoder_->acknowledgeLTR(*token);
}

void VideoSender::requestKeyframe() { encoder_->requestKeyframe(); }

bool VideoSender::pacerBusy() const {
    std::lock_guard busy(busyLock_);
    return pacerBusy_;
}

uint32_t VideoSender::nextFrameID() const {
    std::lock_guard gate(sendGate_);
    return frameId_ + 1;
}

void VideoSender::enqueuePaced(FramePtr frame, bool isKey) {
    if (stopped_ || pacerPaused_) {
        // sendAccessUnit marked the pacer busy before posting the frame, so the mark must be taken
        // back here or the pacer would look busy for good.
        updateBusy();
        return;
    }
    // A key frame replaces whatever is pending but does not interrupt the frame being sent.
    if (isKey) {
        pendingFrame_ = PendingFrame{std::move(frame), true};
        awaitingResyncKeyframe_ = false;
    } else if (!awaitingResyncKeyframe_ && !sendingFrame_ && !pendingFrame_) {
        pendingFrame_ = PendingFrame{std::move(frame), false};
    } else {
        // Deltas build on earlier frames, so after one is dropped the following ones are dropped
        // too, even when the pacer is idle again, until a key frame or recovery point arrives.
        // Requests are more than 0.25 s apart.
        awaitingResyncKeyframe_ = true;
        const double now = clock_->uptime();
        if (!lastOverflowKeyframeRequestUptime_ ||
            now - *lastOverflowKeyframeRequestUptime_ > overflowRecoveryIntervalSeconds) {
            lastOverflowKeyframeRequestUptime_ = now;
            encoder_->requestRecovery();
        }
    }
    drainIfIdle();
    updateBusy();
}

void VideoSender::drainIfIdle() {
    if (stopped_) {
        pendingFrame_.reset();
        sendingFrame_ = false;
        return;
    }
    if (sendingFrame_ || !pendingFrame_) return;
    FramePtr frame = std::move(pendingFrame_->frame);
    pendingFrame_.reset();
    // Set before the call because sendChunk can finish a small frame at once, clear the flag and
    // come back here.
    sendingFrame_ = true;
    sendChunk(frame, 0, pacerGeneration_);
}

void VideoSender::sendChunk(const FramePtr& frame, size_t start, uint64_t generation) {
    if (generation != pacerGeneration_) return;
    if (stopped_ || pacerPaused_) {
        sendingFrame_ = false;
        pendingFrame_.reset();
        updateBusy();
        return;
    }
    // With 40 slices and a chunk of 16, the calls send 16, 16 and 8, starting at 0, 16 and 32.
    const size_t count = std::min(static_cast<size_t>(sliceChunkCount_), frame->count() - start);
    {
        std::lock_guard gate(sendGate_);
        // With the gate closed the chunk is skipped but the frame still advances, so the pacer
        // runs down to idle as usual.
        if (sendEnabled_ && !transmissionPaused_) link_->sendSlices(*frame, start, count);
    }
    const size_t next = start + count;
    if (next < frame->count()) {
        std::weak_ptr<VideoSender> weak = weak_from_this();
        pacerQueue_->asyncAfter(chunkInterval, [weak, frame, next, generation] {
            if (auto self = weak.lock()) self->sendChunk(frame, next, generation);
        });
        return;
    }
    sendingFrame_ = false;
    drainIfIdle();
    updateBusy();
}

void VideoSender::setIdleHandler(std::function<void()> handler) {
    std::lock_guard lock(busyLock_);
    idleHandler_ = std::move(handler);
}

void VideoSender::updateBusy() {
    const bool busy = sendingFrame_ || pendingFrame_.has_value();
    std::function<void()> idle;
    {
        std::lock_guard lock(busyLock_);
        // Only a change from busy to idle calls the handler. It is copied under the lock and run
        // after release, so it may call pacerBusy or setIdleHandler without deadlock.
        if (pacerBusy_ && !busy) idle = idleHandler_;
        pacerBusy_ = busy;
    }
    if (idle) idle();
}

}  // namespace tavelo
