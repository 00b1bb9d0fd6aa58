/*
 * Runs captured frames through a compression session, one at a time, and hands parameter sets and
 * access units to the bound handlers. Public calls either post work to the encode queue, where the
 * session and its targets are used, or change flags under the lock. The output epoch ties the two
 * together: setup, teardown and bindOutput raise it, and frames or samples that carry an older
 * epoch are dropped. Recovery requests are flags that wait for the next frame the session is
 * given.
 */
#include "host/video/VideoEncoder.h"

#include "platform/MemoryRelease.h"

#include <algorithm>
#include <string>
#include <utility>

namespace tavelo {

namespace {

const char* colorTagKey(ColorTag tag) {
    switch (tag) {
    case ColorTag::primaries: return "ColorPrimaries";
    case ColorTag::transferFunction: return "TransferFunction";
    case ColorTag::matrix: return "YCbCrMatrix";
    }
    return "?";
}

}  // namespace

std::shared_ptr<VideoEncoder> VideoEncoder::create(Scheduler& scheduler,
                                                   std::shared_ptr<CompressionSessionFactory> sessions,
                                                   std::shared_ptr<platform::DiagnosticSink> diagnostics) {
    return std::shared_ptr<VideoEncoder>(new VideoEncoder(scheduler, std::move(sessions), std::move(diagnostics)));
}

VideoEncoder::VideoEncoder(Scheduler& scheduler, std::shared_ptr<CompressionSessionFactory> sessions,
                           std::shared_ptr<platform::DiagnosticSink> diagnostics)
    : encodeQueue_(scheduler.makeQueue("tavelo.encode")), clock_(scheduler.clock()), sessions_(std::move(sessions)),
      diagnostics_(std::move(diagnostics)) {}

VideoEncoder::~VideoEncoder() {
    // Output callbacks hold only a weak pointer, so a sample that arrives after this finds no
    // encoder and is discarded.
    if (session_) session_->invalidate();
}

// An encoder is set up at each start of the stream a deck asks for: its lines
// are counted past a short burst like the pipeline's own.
void VideoEncoder::log(const std::string& message) {
    if (diagnostics_) diagnostics_->recordRepeatable("video", message);
}

// MARK: - Session lifecycle

void VideoEncoder::setup(int width, int height) {
    {
        std::lock_guard lock(lock_);
        // Raised at the call and not in the queued task, so frames still waiting in the queue are
        // refused by submit() even before the old session is replaced.
        ++outputEpoch_;
    }
    std::weak_ptr<VideoEncoder> weak = weak_from_this();
    encodeQueue_->async([weak, width, height]() {
        if (auto self = weak.lock()) self->createSession(width, height);
    });
}

void VideoEncoder::teardown() {
    {
        std::lock_guard lock(lock_);
        ++outputEpoch_;
    }
    std::weak_ptr<VideoEncoder> weak = weak_from_this();
    encodeQueue_->async([weak]() {
        auto self = weak.lock();
        if (!self) return;
        // Noted first because dropSession() clears the pointer; without a session there is no
        // memory to give back.
        bool hadSession = self->session_ != nullptr;
        self->dropSession();
        self->clearInFlight();
        // The session's pictures and buffers are tens of megabytes: give them back.
        if (hadSession) {
            self->sessions_->releaseIdleMemory();
            platform::releaseFreeMemory();
        }
    });
}

void VideoEncoder::dropSession() {
    if (!session_) return;
    // Samples that come out during this flush are posted to the encode queue and so handled after
    // the current task, where the epoch decides whether they are still delivered.
    session_->completeFrames();
    session_->invalidate();
    session_.reset();
}

// Opens the one-frame gate by hand. A sample that arrives later no longer matches the token and
// leaves the gate alone.
void VideoEncoder::clearInFlight() {
    inFlight_ = 0;
    inFlightEpoch_.reset();
    inFlightToken_.reset();
}

void VideoEncoder::createSession(int width, int height) {
    dropSession();
    clearInFlight();

    int status = compression_status::ok;
    // The first attempt asks for the low-latency specification, the second does without it.
    auto session = sessions_->create(width, height, true, status);
    if (!session || status != compression_status::ok) {
        log("encoder create failed status=" + std::to_string(status) + " size=" + std::to_string(width) + "x" +
            std::to_string(height) + "; retrying without low-latency spec");
        status = compression_status::ok;
        session = sessions_->create(width, height, false, status);
        if (!session || status != compression_status::ok) {
            // A null session with an ok status would be logged as a success, so it gets an error
            // status of its own.
            if (status == compression_status::ok) status = compression_status::sessionUnavailable;
            log("encoder unavailable status=" + std::to_string(status) + " size=" + std::to_string(width) + "x" +
                std::to_string(height));
            // With no session, submit() refuses every frame until another setup succeeds. Targets
            // set in the meantime are kept and applied then.
            return;
        }
    }
    session_ = std::move(session);

    for (ColorTag tag : {ColorTag::primaries, ColorTag::transferFunction, ColorTag::matrix}) {
        int tagStatus = session_->setColorTag(tag);
        // Logged once in the encoder's lifetime, not once per session; a refused tag does not stop
        // the setup.
        if (tagStatus != compression_status::ok && !colorTagRefusalLogged_) {
            colorTagRefusalLogged_ = true;
            log(std::string("encoder refused colour tag ") + colorTagKey(tag) + " status=" + std::to_string(tagStatus) +
                "; stream stays untagged");
        }
    }

    bool wantsLTR;
    {
        std::lock_guard lock(lock_);
        wantsLTR = ltrEnabled_;
        forceLTRRefresh_ = false;
        // Acknowledged tokens refer to pictures of the previous session, which the new one does
        // not hold. A key-frame request, in contrast, stays pending across the change.
        ltrAcks_.forget();
    }
    if (wantsLTR) {
        int ltrStatus = session_->setLongTermReferencesEnabled(true);
        if (ltrStatus != compression_status::ok) {
            log("encoder refused long-term references status=" + std::to_string(ltrStatus) +
                "; key-frame recovery only");
            std::lock_guard lock(lock_);
            // From here on requestRecovery() asks for key frames. The flag also stays off for
            // later sessions until setLTREnabled() turns it on again.
            ltrEnabled_ = false;
        }
    }

    applyBitrate();
    applyFrameRate();
    session_->prepareToEncodeFrames();
}

void VideoEncoder::bindOutput(FormatHandler onFormat, AccessUnitHandler onAccessUnit) {
    std::lock_guard lock(lock_);
    // Samples of frames submitted earlier must not reach the new handlers. A caller that passes an
    // expected epoch to encode() has to read it again after this.
    ++outputEpoch_;
    formatHandler_ = std::move(onFormat);
    accessUnitHandler_ = std::move(onAccessUnit);
}

uint64_t VideoEncoder::outputEpoch() const {
    std::lock_guard lock(lock_);
    return outputEpoch_;
}

// MARK: - Rate, frame rate, cadence

void VideoEncoder::applyBitrate() {
    if (!session_) return;
    session_->completeFrames();
    // The flushed samples are still queued behind this task, so the gate would otherwise stay shut
    // for the next frame. They are delivered all the same, because delivery checks the epoch and
    // not the token.
    clearInFlight();
    int64_t kbps = targetBitrateKbps_;
    session_->setAverageBitRate(kbps * 1000);
    int64_t bytes = std::max<int64_t>(kbps * 1000 / 8, 1);
    // The hard limit leaves a quarter of headroom over the average: 8000 kbps is 1,000,000 bytes
    // per second and gives a limit of 1,250,000.
    session_->setDataRateLimit(bytes + bytes / 4, 1);
}

void VideoEncoder::applyFrameRate() {
    if (!session_) return;
    session_->completeFrames();
    clearInFlight();
    // The key-frame distance is given in frames and in seconds, 120 and 2 for 60 fps and 2 s, so a
    // change of either value has to pass through here.
    session_->setFrameRate(targetFrameRate_, targetFrameRate_ * keyframeIntervalSeconds_, keyframeIntervalSeconds_);
}

void VideoEncoder::setTargetBitrate(uint32_t kbps) {
    int clamped = static_cast<int>(std::clamp(kbps, minimumBitrateKbps, maximumBitrateKbps));
    std::weak_ptr<VideoEncoder> weak = weak_from_this();
    encodeQueue_->async([weak, clamped]() {
        auto self = weak.lock();
        // Compared on the queue, where the value is owned. A repeated target returns here and
        // spares the session the flush in applyBitrate().
        if (!self || self->targetBitrateKbps_ == clamped) return;
        self->targetBitrateKbps_ = clamped;
        self->applyBitrate();
    });
}

void VideoEncoder::setTargetFrameRate(int fps) {
    int clamped = std::clamp(fps, minimumFrameRate, maximumFrameRate);
    std::weak_ptr<VideoEncoder> weak = weak_from_this();
    encodeQueue_->async([weak, clamped]() {
        auto self = weak.lock();
        if (!self || self->targetFrameRate_ == clamped) return;
        self->targetFrameRate_ = clamped;
        self->applyFrameRate();
    });
}

void VideoEncoder::setPeriodicKeyframeInterval(int seconds) {
    // Zero or a negative interval would make the frame distance computed in applyFrameRate() zero
    // or negative.
    int raised = std::max(seconds, 1);
    std::weak_ptr<VideoEncoder> weak = weak_from_this();
    encodeQueue_->async([weak, raised]() {
        auto self = weak.lock();
        if (!self || self->keyframeIntervalSeconds_ == raised) return;
        self->keyframeIntervalSeconds_ = raised;
        self->applyFrameRate();
    });
}

VideoEncoder::Targets VideoEncoder::targets() const {
    Targets targets{};
    // Waits its turn on the queue, so targets posted earlier by the same caller are already
    // included.
    encodeQueue_->sync([&]() { targets = {targetBitrateKbps_, targetFrameRate_, keyframeIntervalSeconds_}; });
    return targets;
}

bool VideoEncoder::hasSession() const {
    bool has = false;
    encodeQueue_->sync([&]() { has = session_ != nullptr; });
    return has;
}

// MARK: - Recovery requests and acknowledgements

void VideoEncoder::setLTREnabled(bool enabled) {
    std::lock_guard lock(lock_);
    // Recovery requests follow the new value at once, but the session is told only in
    // createSession().
    ltrEnabled_ = enabled;
}

void VideoEncoder::requestKeyframe() {
    std::lock_guard lock(lock_);
    // Stays set until submit() gives a frame to the session; a frame dropped before that does not
    // use it up. Several requests in between result in one key frame.
    forceKeyframe_ = true;
}

void VideoEncoder::requestRecovery() {
    double now = clock_->uptime();
    std::lock_guard lock(lock_);
    // A refresh needs a picture the receiver is known to hold, hence a recent acknowledgement that
    // is not too old. Without one, only a key frame can restore the picture.
    if (ltrEnabled_ && !ltrAcks_.recent().empty() && now - ltrAcks_.lastUptime() <= ltrRefreshMaximumAge) {
        forceLTRRefresh_ = true;
    } else {
        forceKeyframe_ = true;
    }
}

void VideoEncoder::acknowledgeLTR(int64_t token) {
    double now = clock_->uptime();
    std::lock_guard lock(lock_);
    ltrAcks_.acknowledge(token, now);
}

void VideoEncoder::forgetLTRAcknowledgements() {
    std::lock_guard lock(lock_);
    ltrAcks_.forget();
    // A refresh still waiting would have no acknowledged picture left to build on. A pending
    // key-frame request is not touched.
    forceLTRRefresh_ = false;
}

bool VideoEncoder::ltrEnabled() const {
    std::lock_guard lock(lock_);
    return ltrEnabled_;
}

bool VideoEncoder::keyframeRequested() const {
    std::lock_guard lock(lock_);
    return forceKeyframe_;
}

bool VideoEncoder::ltrRefreshRequested() const {
    std::lock_guard lock(lock_);
    return forceLTRRefresh_;
}

std::vector<int64_t> VideoEncoder::pendingLTRAcks() const {
    std::lock_guard lock(lock_);
    return ltrAcks_.pending();
}

std::vector<int64_t> VideoEncoder::recentLTRAcks() const {
    std::lock_guard lock(lock_);
    return {ltrAcks_.recent().begin(), ltrAcks_.recent().end()};
}

// MARK: - Submission and output

void VideoEncoder::encode(platform::PixelBuffer frame, platform::MediaTime pts,
                          std::optional<uint64_t> expectedEpoch) {
    uint64_t epoch;
    {
        std::lock_guard lock(lock_);
        epoch = outputEpoch_;
        // Drops a frame that was meant for an earlier output, before it is counted.
        if (expectedEpoch && *expectedEpoch != epoch) return;
        // The count starts over with each epoch. If two frames of epoch 5 are still out when the
        // first of epoch 6 arrives, the count becomes 1, and frameLeft() ignores the two older
        // ones.
        if (onTheWayEpoch_ != epoch) {
            onTheWayEpoch_ = epoch;
            onTheWay_ = 0;
        }
        ++onTheWay_;
    }
    std::weak_ptr<VideoEncoder> weak = weak_from_this();
    encodeQueue_->async([weak, frame = std::move(frame), pts, epoch]() {
        auto self = weak.lock();
        // A refused frame produces no sample, so it is counted out here; an accepted one is
        // counted out in handleOutput().
        if (self && !self->submit(frame, pts, epoch)) self->frameLeft(epoch);
    });
}

bool VideoEncoder::frameOnTheWay() const {
    std::lock_guard lock(lock_);
    return onTheWay_ > 0 && onTheWayEpoch_ == outputEpoch_;
}

void VideoEncoder::setIdleHandler(std::function<void()> handler) {
    std::lock_guard lock(lock_);
    idleHandler_ = std::move(handler);
}

void VideoEncoder::frameLeft(uint64_t epoch) {
    std::function<void()> idle;
    {
        std::lock_guard lock(lock_);
        if (onTheWayEpoch_ != epoch || onTheWay_ == 0) return;
        if (--onTheWay_ == 0) idle = idleHandler_;
    }
    // Called after the lock is released, because the handler may call back into the encoder and
    // the mutex is not recursive.
    if (idle) idle();
}

bool VideoEncoder::submit(const platform::PixelBuffer& frame, platform::MediaTime pts, uint64_t epoch) {
    if (outputEpoch() != epoch || !session_ || !frame) return false;

    // A new epoch opens the gate even if the previous epoch's frame has not come back yet.
    if (!inFlightEpoch_ || *inFlightEpoch_ != epoch) {
        inFlight_ = 0;
        inFlightEpoch_ = epoch;
        inFlightToken_.reset();
    } else if (inFlight_ >= 1) {
        return false;  // one frame in flight: this one is dropped, never queued
    }

    EncodeFrameOptions options;
    {
        std::lock_guard lock(lock_);
        // Checked again under the lock that guards the flags: if the epoch rose since the first
        // check, an outdated frame would use up a recovery request meant for the new output.
        if (outputEpoch_ != epoch) return false;
        // A key frame outranks a refresh and settles both requests.
        if (forceKeyframe_) {
            forceKeyframe_ = false;
            forceLTRRefresh_ = false;
            options.forceKeyFrame = true;
            options.acknowledgedLTRTokens = ltrAcks_.takePending();
        } else if (forceLTRRefresh_) {
            forceLTRRefresh_ = false;
            options.forceLTRRefresh = true;
            options.acknowledgedLTRTokens.assign(ltrAcks_.recent().begin(), ltrAcks_.recent().end());
            // The result is discarded on purpose: this frame carries the recent tokens, and the
            // pending ones should not be sent again with the next.
            ltrAcks_.takePending();
        } else {
            options.acknowledgedLTRTokens = ltrAcks_.takePending();
        }
    }

    // Tells submissions of one epoch apart. If a rate change opens the gate while frame 7 is out
    // and frame 8 follows, the late sample of 7 cannot open the gate that 8 holds.
    uint64_t token = ++submissionTokenSeed_;
    inFlight_ = 1;
    inFlightEpoch_ = epoch;
    inFlightToken_ = token;

    bool wasRefresh = options.forceLTRRefresh;
    std::weak_ptr<VideoEncoder> weak = weak_from_this();
    // The callback owns a reference to the queue, so it can still post when the encoder is already
    // gone.
    auto queue = encodeQueue_;
    session_->encodeFrame(frame, pts, options, [weak, queue, epoch, token, wasRefresh](EncodedSample sample) {
        queue->async([weak, sample = std::move(sample), epoch, token, wasRefresh]() mutable {
            if (auto self = weak.lock()) self->handleOutput(std::move(sample), epoch, token, wasRefresh);
        });
    });
    return true;
}

void VideoEncoder::handleOutput(EncodedSample sample, uint64_t epoch, uint64_t token, bool wasRefresh) {
    // Each early return in the delivery comes back here, so a failed or outdated sample is counted
    // out too.
    deliverOutput(std::move(sample), epoch, token, wasRefresh);
    // Handed on (the sender marks its pacer busy as it takes a frame) or dropped.
    frameLeft(epoch);
}

void VideoEncoder::deliverOutput(EncodedSample sample, uint64_t epoch, uint64_t token, bool wasRefresh) {
    // Done before the status is looked at; otherwise one failed sample would keep the gate shut.
    if (inFlightEpoch_ == epoch && inFlightToken_ == token) {
        inFlight_ = std::max(inFlight_ - 1, 0);
        if (inFlight_ == 0) {
            inFlightEpoch_.reset();
            inFlightToken_.reset();
        }
    }
    if (sample.status != compression_status::ok || !sample.data || !sample.dataReady) return;
    if (outputEpoch() != epoch) return;

    // A sample without the not-sync mark counts as a key frame.
    bool isKeyframe = !sample.notSync.value_or(false);
    // The sample is still delivered, marked as a key frame and not as a refresh. Clearing the
    // recent tokens keeps further recovery on key frames until a new acknowledgement arrives.
    if (wasRefresh && isKeyframe) {
        log("LTR refresh fell back to a key frame; forcing a clean one");
        std::lock_guard lock(lock_);
        forceKeyframe_ = true;
        ltrAcks_.clearRecent();
    }

    // Parameter sets go out before their key frame, and only when all three are present.
    if (isKeyframe && sample.parameterSets && !sample.parameterSets->vps.empty() &&
        !sample.parameterSets->sps.empty() && !sample.parameterSets->pps.empty()) {
        FormatHandler onFormat;
        {
            std::lock_guard lock(lock_);
            if (outputEpoch_ == epoch) onFormat = formatHandler_;
        }
        if (onFormat) onFormat(sample.parameterSets->vps, sample.parameterSets->sps, sample.parameterSets->pps);
    }

    AccessUnitHandler onAccessUnit;
    {
        std::lock_guard lock(lock_);
        // Checked anew because the format handler ran without the lock, and the output may have
        // been rebound or torn down meanwhile.
        if (outputEpoch_ == epoch) onAccessUnit = accessUnitHandler_;
    }
    if (onAccessUnit) {
        EncodedFrameInfo info{isKeyframe, sample.ltrToken, wasRefresh && !isKeyframe};
        onAccessUnit(*sample.data, sample.presentationTime, info);
    }
}

}  // namespace tavelo
