/*
 * Takes the deck's microphone records from the transport, decodes them and pushes the samples into
 * the shared jitter buffer. route() queues records under intakeLock_, and drain() works them off
 * in batches on options_.queue. When the intake fills, holdsDelivery() answers true to the
 * channel, and reviewDelivery() later has it ask again. On the queue, applyFormat() sets up the
 * decoder, accept() sorts frames by generation and decodeAndPush() hands them on. Telemetry has a
 * lock of its own, while the format, stash and statistics are used on the queue only.
 */
#include "host/audio/HostMicReceiver.h"

#include <algorithm>
#include <cmath>


namespace tavelo {

namespace {

const char* codecName(MicCodec codec) { return codec == MicCodec::aacELD ? "aacELD" : "pcmS16LE"; }

// Leaves out sourceName and deckActive, so a change of just these does not rebuild the decoder.
bool sameStream(const MicFormat& a, const MicFormat& b) {
    return a.generation == b.generation && a.codec == b.codec && a.sampleRate == b.sampleRate &&
           a.channels == b.channels && a.samplesPerFrame == b.samplesPerFrame && a.codecConfig == b.codecConfig;
}

}  // namespace

double HostMicReceiver::Telemetry::level(double now) const {
    // A reading half a second old or more counts as silence, as does one dated after `now`.
    if (!lastDecodedAt || now < *lastDecodedAt || now - *lastDecodedAt >= 0.5) return 0;
    if (!std::isfinite(rms) || rms <= 0) return 0;
    // Maps -60 dB to 0 dB onto 0 to 1: an rms of 0.1 is -20 dB, which gives 40 / 60, about 0.67.
    return std::clamp((20.0 * std::log10(static_cast<double>(rms)) + 60.0) / 60.0, 0.0, 1.0);
}

std::shared_ptr<HostMicReceiver> HostMicReceiver::create(Options options) {
    return std::shared_ptr<HostMicReceiver>(new HostMicReceiver(std::move(options)));
}

HostMicReceiver::HostMicReceiver(Options options) : options_(std::move(options)) {}

bool HostMicReceiver::handles(MessageType type) {
    return type == MessageType::micFormat || type == MessageType::micControl || type == MessageType::micFrame;
}

void HostMicReceiver::route(const FrameHeader& header, ByteView payload, uint64_t session) {
    if (!handles(header.type)) return;
    const auto bytes = static_cast<int64_t>(payload.size());
    std::unique_lock guard(intakeLock_);
    // Between sessions accepting_ is empty and equals no session number, so everything is dropped.
    if (accepting_ != session) return;
    // Reached only over a transport that cannot hold its reading.
    const bool overflowing = intake_.size() >= 4 * intakeLimit || intakeBytes_ >= 4 * intakeByteLimit;
    // Control records get in even now. Lost frames are counted for the statistics; a lost format
    // is not.
    if (overflowing && header.type != MessageType::micControl) {
        if (header.type == MessageType::micFrame) intakeDroppedFrames_ += 1;
        return;
    }
    // The reader holds its own copy of the payload.
    intake_.push_back(Waiting{header.type, ByteReader(payload), session, bytes});
    intakeBytes_ += bytes;
    if (intake_.size() >= intakeLimit || intakeBytes_ >= intakeByteLimit) {
        // The channel asks holdsDelivery() before its next frame; nothing is
        // called here, as a datagram's record arrives outside its lock.
        holding_ = true;
    }
    if (!claimDrainLocked()) return;
    guard.unlock();
    postDrain();
}

// Call with intakeLock_ held. draining_ stays set from the claim until the drain gives up its
// turn, so records arriving meanwhile join that drain and post no second one.
bool HostMicReceiver::claimDrainLocked() {
    if (draining_ || paused_ || intake_.empty()) return false;
    draining_ = true;
    return true;
}

void HostMicReceiver::postDrain() {
    options_.queue->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->drain();
    });
}

void HostMicReceiver::drain() {
    for (size_t taken = 0; taken < batchLimit; ++taken) {
        // Asked before each record and without the lock. Once paused_ is set, route() goes on
        // queueing but posts nothing until resumeIntake() or a change of session clears it.
        if (options_.holdBack && options_.holdBack()) {
            std::lock_guard guard(intakeLock_);
            paused_ = true;
            draining_ = false;
            return;
        }
        std::optional<Waiting> next;
        std::weak_ptr<MessageChannel> resume;
        {
            std::lock_guard guard(intakeLock_);
            if (intake_.empty()) {
                draining_ = false;
                return;
            }
            next = std::move(intake_.front());
            intake_.pop_front();
            intakeBytes_ -= next->bytes;
            // Holding ends at half of both limits, not just below them, so delivery does not
            // switch on and off with every record.
            if (holding_ && intake_.size() <= intakeLimit / 2 && intakeBytes_ <= intakeByteLimit / 2) {
                holding_ = false;
                resume = channel_;
            }
        }
        // With intakeLock_ let go: the channel asks holdsDelivery() under its own lock.
        if (auto channel = resume.lock()) channel->reviewDelivery();
        foldIntakeDrops();
        process(next->type, next->reader, next->session);
    }
    {
        std::lock_guard guard(intakeLock_);
        // The batch is used up but records may remain. Giving up the turn and claiming it again
        // under one lock leaves no gap in which route() could post a second drain.
        draining_ = false;
        if (!claimDrainLocked()) return;
    }
    // The rest in a later turn of the queue.
    postDrain();
}

// Moves the drops counted by route() into the statistics. The lock covers just the swap, as
// statistics_ is touched on the queue alone.
void HostMicReceiver::foldIntakeDrops() {
    int64_t dropped = 0;
    {
        std::lock_guard guard(intakeLock_);
        std::swap(dropped, intakeDroppedFrames_);
    }
    statistics_.orphaned += dropped;
}

void HostMicReceiver::resumeIntake() {
    {
        std::lock_guard guard(intakeLock_);
        if (!paused_) return;
        paused_ = false;
        // With an empty intake nothing is posted; the next record through route() claims the
        // drain.
        if (!claimDrainLocked()) return;
    }
    postDrain();
}

size_t HostMicReceiver::waitingRecords() const {
    std::lock_guard guard(intakeLock_);
    return intake_.size();
}

void HostMicReceiver::setChannel(std::weak_ptr<MessageChannel> channel) {
    auto live = channel.lock();
    {
        std::lock_guard guard(intakeLock_);
        channel_ = std::move(channel);
    }
    // Outside intakeLock_: the channel takes its delivery lock.
    if (!live) return;
    // The channel stores this holder, so it captures the channel weakly; a strong pointer would
    // keep the channel alive through itself.
    live->addDeliveryHolder([weak = weak_from_this(), which = std::weak_ptr<MessageChannel>(live)] {
        auto self = weak.lock();
        return self && self->holdsDelivery(which);
    });
}

bool HostMicReceiver::holdsDelivery(const std::weak_ptr<MessageChannel>& channel) const {
    std::lock_guard guard(intakeLock_);
    // A channel of an earlier session is not held for this one's intake.
    return holding_ && !channel.owner_before(channel_) && !channel_.owner_before(channel);
}

void HostMicReceiver::beginSession(uint64_t generation) {
    {
        std::lock_guard guard(intakeLock_);
        // Takes effect at once, while begin() waits for its turn on the queue. A record of the old
        // session already taken by a running drain is caught by the session check in process().
        accepting_ = generation;
        intake_.clear();
        intakeBytes_ = 0;
        paused_ = false;
    }
    options_.queue->async([weak = weak_from_this(), generation] {
        if (auto self = weak.lock()) self->begin(generation);
    });
}

void HostMicReceiver::endSession() {
    std::weak_ptr<MessageChannel> resume;
    {
        std::lock_guard guard(intakeLock_);
        accepting_.reset();
        intake_.clear();
        intakeBytes_ = 0;
        // Taken before channel_ is cleared: a channel that was being held has to hear that it may
        // deliver again.
        if (holding_) resume = channel_;
        holding_ = false;
        channel_.reset();
        paused_ = false;
    }
    // Its end, if it comes, is passed on.
    if (auto channel = resume.lock()) channel->reviewDelivery();
    options_.queue->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // The last drops are folded in and the summary written before begin() clears the counts. A
        // session without any activity leaves no line.
        self->foldIntakeDrops();
        const auto& s = self->statistics_;
        const bool anything = s.frames || s.late || s.undecodable || s.stashed || s.orphaned || s.formats;
        if (self->activeSession_ && anything) self->recordRepeatable("session ended " + self->summaryOnQueue());
        self->begin(std::nullopt);
    });
}

std::string HostMicReceiver::statisticsSummary() {
    std::string summary;
    // Runs on the queue and waits for it, so the numbers are not read halfway through a record.
    options_.queue->sync([&] {
        foldIntakeDrops();
        summary = summaryOnQueue();
    });
    return summary;
}

HostMicReceiver::Statistics HostMicReceiver::statistics() {
    Statistics statistics;
    options_.queue->sync([&] {
        foldIntakeDrops();
        statistics = statistics_;
    });
    return statistics;
}

int64_t HostMicReceiver::heldOverflowSamples() {
    int64_t held = 0;
    options_.queue->sync([&] {
        held = options_.buffer->withState([](MicJitterBuffer& b) { return b.statistics().heldOverflowSamples; });
    });
    return held;
}

HostMicReceiver::Telemetry HostMicReceiver::telemetry() const {
    std::lock_guard guard(telemetryLock_);
    return telemetry_;
}

void HostMicReceiver::recordRepeatable(const std::string& line) {
    if (options_.diagnostics) options_.diagnostics->recordRepeatable("microphone", line);
}

std::string HostMicReceiver::summaryOnQueue() {
    // One copy taken in a single withState(), so the jitter numbers belong to the same moment.
    const auto jitter = options_.buffer->withState([](MicJitterBuffer& b) { return b.statistics(); });
    const auto& s = statistics_;
    return "frames=" + std::to_string(s.frames) + " late=" + std::to_string(s.late) +
           " undecodable=" + std::to_string(s.undecodable) + " stashed=" + std::to_string(s.stashed) +
           " orphaned=" + std::to_string(s.orphaned) + " formats=" + std::to_string(s.formats) +
           " underruns=" + std::to_string(jitter.underruns) + " concealed=" + std::to_string(jitter.concealedSamples) +
           " trimmed=" + std::to_string(jitter.trimmedSamples) + " overflow=" + std::to_string(jitter.overflowSamples) +
           " heldOverflow=" + std::to_string(jitter.heldOverflowSamples) +
           " declinedHolds=" + std::to_string(jitter.declinedHolds) +
           " compacted=" + std::to_string(jitter.compactedSamples) +
           " compressed=" + std::to_string(jitter.compressedSamples);
}

void HostMicReceiver::begin(std::optional<uint64_t> session) {
    {
        std::lock_guard guard(intakeLock_);
        intakeDroppedFrames_ = 0;
    }
    activeSession_ = session;
    format_.reset();
    decoder_.reset();
    stash_.reset();
    // Forgetting the time makes the first frame of the next session report that frames are
    // flowing.
    lastFrameAt_.reset();
    gate_.lastSeq.reset();
    statistics_ = {};
    {
        std::lock_guard guard(telemetryLock_);
        telemetry_ = {};
        telemetry_.session = session;
    }
    options_.buffer->reset();
}

void HostMicReceiver::process(MessageType type, ByteReader& reader, uint64_t session) {
    // Drops records that were taken from the intake before a change of session reached the queue.
    if (!activeSession_ || *activeSession_ != session) return;
    const double now = options_.clock->uptime();
    try {
        switch (type) {
            case MessageType::micFrame:
                accept(MicFrame::decode(reader), session, now);
                break;
            case MessageType::micControl: {
                const auto control = MicControl::decode(reader);
                if (options_.onControl) {
                    // The generation is that of the format in force, or nothing before the first
                    // format.
                    options_.onControl(control, format_ ? std::optional(format_->generation) : std::nullopt, session);
                }
                break;
            }
            case MessageType::micFormat:
                applyFormat(MicFormat::decode(reader), now);
                break;
            default:
                break;
        }
    } catch (const WireError&) {
        // A record that does not decode is dropped without a count.
    }
}

void HostMicReceiver::applyFormat(const MicFormat& format, double now) {
    {
        std::lock_guard guard(telemetryLock_);
        telemetry_.deckActive = format.deckActive;
    }
    // Reports the first known value and each change from the last format. It has to run before
    // format_ is overwritten below; a format without the flag reports nothing.
    if (format.deckActive && (!format_ || !format_->deckActive || *format_->deckActive != *format.deckActive)) {
        if (options_.onDeckActiveChanged) options_.onDeckActiveChanged(*format.deckActive, *activeSession_);
    }
    // The decoder and sequence state live on for an unchanged stream. Asking for decoder_ as well
    // means that a repeated format tries again after a decoder could not be built.
    if (format_ && decoder_ && sameStream(*format_, format)) {
        format_ = format;
        std::lock_guard guard(telemetryLock_);
        telemetry_.sourceName = format.sourceName;
        return;
    }
    statistics_.formats += 1;
    format_ = format;
    {
        std::lock_guard guard(telemetryLock_);
        telemetry_ = {activeSession_, format.sourceName, format.deckActive, std::nullopt, 0, false};
    }
    // The new stream's sequence numbers must not be judged against those of the old one.
    gate_.lastSeq.reset();
    decoder_.reset();
    try {
        // If this throws, the format stays in force without a decoder: its frames are still
        // accepted, counted as undecodable and replaced by silence.
        decoder_ = options_.decoders ? options_.decoders(format) : std::make_unique<MicAudioDecoder>(format);
        if (decoder_ && format.codec == MicCodec::aacELD && !decoder_->acceptedCodecConfig() && options_.systemLog) {
            options_.systemLog("mic codec config not accepted; decoding from the stream description");
        }
    } catch (const std::exception& error) {
        decoder_.reset();
        {
            std::lock_guard guard(telemetryLock_);
            telemetry_.decodingFailed = true;
        }
        if (options_.systemLog) options_.systemLog(std::string("mic decoder unavailable: ") + error.what());
        recordRepeatable(std::string("decoder failed codec=") + codecName(format.codec) +
                         " rate=" + std::to_string(format.sampleRate) + " error=" + error.what());
    }
    recordRepeatable("format generation=" + std::to_string(format.generation) + " codec=" + codecName(format.codec) +
                     " rate=" + std::to_string(format.sampleRate) + " channels=" + std::to_string(format.channels) +
                     " samplesPerFrame=" + std::to_string(format.samplesPerFrame));
    if (!stash_) return;
    // Frames that came ahead of their format are decoded now, in order of arrival. Those waiting
    // for another generation are given up as orphaned.
    auto stash = std::move(*stash_);
    stash_.reset();
    if (stash.generation == format.generation) {
        for (const auto& frame : stash.frames) decodeAndPush(frame, now);
    } else {
        statistics_.orphaned += static_cast<int64_t>(stash.frames.size());
    }
}

void HostMicReceiver::accept(MicFrame frame, uint64_t session, double now) {
    statistics_.frames += 1;
    options_.buffer->setFrameClock(now);
    // Fires for the first frame of a session and for the first after a gap of at least
    // framesFlowingGap, not for each frame.
    if (!lastFrameAt_ || now - *lastFrameAt_ >= framesFlowingGap) {
        if (options_.onFramesFlowing) options_.onFramesFlowing(session);
    }
    lastFrameAt_ = now;
    if (format_ && format_->generation == frame.generation) {
        decodeAndPush(frame, now);
        return;
    }
    if (stash_ && stash_->generation == frame.generation) {
        // A full stash keeps its oldest frames and drops the new one.
        if (stash_->frames.size() >= stashLimit) {
            statistics_.orphaned += 1;
            return;
        }
        stash_->frames.push_back(std::move(frame));
        statistics_.stashed += 1;
        return;
    }
    // Only one generation waits at a time, so a frame of yet another one pushes out the stash. Its
    // frames then appear in both the stashed and the orphaned count.
    if (stash_) statistics_.orphaned += static_cast<int64_t>(stash_->frames.size());
    // Read before the frame is moved into the stash.
    const uint32_t generation = frame.generation;
    stash_ = Stash{generation, {}};
    stash_->frames.push_back(std::move(frame));
    statistics_.stashed += 1;
}

void HostMicReceiver::decodeAndPush(const MicFrame& frame, double now) {
    const auto verdict = gate_.admit(frame.seq);
    if (std::holds_alternative<MicSequenceGate::Late>(verdict)) {
        statistics_.late += 1;
        return;
    }
    const int missing = std::get<MicSequenceGate::Accept>(verdict).missing;
    // The frame's length at 48 kHz: 480 samples at 24'000 Hz give 480 * 48'000 / 24'000 = 960. A
    // rate of 0 gives 0 instead of a division by zero.
    const uint32_t s48 = format_->sampleRate == 0
                             ? 0U
                             : static_cast<uint32_t>(static_cast<uint32_t>(format_->samplesPerFrame) * 48'000U /
                                                     format_->sampleRate);
    std::optional<std::span<const float>> samples;
    if (decoder_) samples = decoder_->decodeInPlace(frame.payload);
    // A replaced result marks the decode as failed in the telemetry, yet its samples still go to
    // the buffer below and are not counted as undecodable.
    bool good = samples && !samples->empty() && !(decoder_ && decoder_->lastDecodeReplaced());
    if (good) {
        // The decoder summed the squares of what it returned; a non-finite sample makes the sum non-finite.
        const double sum = decoder_->lastSumOfSquares();
        good = std::isfinite(sum);
        if (good) {
            const auto rms = static_cast<float>(std::min(std::sqrt(sum / static_cast<double>(samples->size())), 1.0));
            std::lock_guard guard(telemetryLock_);
            telemetry_.lastDecodedAt = now;
            telemetry_.rms = rms;
            telemetry_.decodingFailed = false;
        }
    }
    if (!good) {
        std::lock_guard guard(telemetryLock_);
        // lastDecodedAt keeps its old value; the zero rms is what brings the level down at once.
        telemetry_.rms = 0;
        telemetry_.decodingFailed = true;
    }
    // The decoder's sum of squares of what it returned, for the buffer's pause check.
    std::optional<float> squares;
    // Only the decoder can have set samples at this point, so decoder_ is not null. The silence
    // filled in below goes without a sum.
    if (samples) squares = decoder_->lastFloatSumOfSquares();
    if (!samples) {
        statistics_.undecodable += 1;
        // Silence of the expected length keeps the frame's place in time. It lives in a member
        // because the span must stay valid until the push.
        silence_.assign(s48, 0.0F);
        samples = std::span<const float>(silence_);
    }
    // Frames missing before this one, as samples: 2 frames of 960 give 1'920. Widened first so the
    // product cannot overflow 32 bits.
    const int64_t concealed = static_cast<int64_t>(missing) * static_cast<int64_t>(s48);
    options_.buffer->withState([&](MicJitterBuffer& b) {
        b.push(*samples, frame.generation, frame.seq, concealed, now, squares);
    });
}

}  // namespace tavelo
