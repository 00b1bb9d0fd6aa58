/*
 * Queues decoded microphone frames in a ring and hands them to the renderer at a steady pace,
 * trading delay against gaps. Read and write positions only grow and are reduced modulo the
 * capacity on access, so their difference is the fill. Each push appends a marker with the
 * position where its frame ends; as reading advances, the markers tell which frame has been passed
 * and where a boundary hold must stop. Audio piling up during a hold becomes debt, which later
 * pushes work off by dropping or compressing frames. Calls must be serialized by the owner, since
 * pushing also moves the read position.
 */
#include "host/audio/MicJitterBuffer.h"

#include <algorithm>
#include <cmath>

#include "core/wire/SequenceNumber.h"
#include "host/audio/SampleSums.h"

namespace tavelo {

namespace {

int64_t clampTarget(int64_t target) {
    return std::clamp(target, MicJitterBuffer::minimumTarget, MicJitterBuffer::maximumTarget);
}

}  // namespace

double MicJitterBuffer::catchUpRate(int64_t holdDebt) {
    // Debt of 28,800 is halfway up the ramp, (28,800 - 14,400) / 28,800 = 0.5, and gives 1.11.
    if (holdDebt < 14'400) return 1.07;
    return 1.07 + 0.08 * std::min(static_cast<double>(holdDebt - 14'400) / 28'800.0, 1.0);
}

// Counts the positions phase + i * rate that do not pass the last input sample, k - 1. For k =
// 480, rate 1.07 and phase 0, 479 / 1.07 is 447.66, so 448 samples are written.
int64_t MicJitterBuffer::compressedLength(int64_t k, double rate, double phase) {
    if (k < 1 || phase > static_cast<double>(k - 1)) return 0;
    return static_cast<int64_t>(std::floor((static_cast<double>(k - 1) - phase) / rate)) + 1;
}

// Both buffers get their full size here and are not resized later, which keeps pulling free of
// allocation.
MicJitterBuffer::MicJitterBuffer() : ring_(ringCapacity, 0.0F), markers_(markerCapacity) {}

void MicJitterBuffer::push(std::span<const float> samples, uint32_t generation, uint32_t seq,
                           int64_t concealedSamples, double now, std::optional<float> squares) {
    ++statistics_.framesPushed;
    // A frame arriving within 0.25 s of an underrun was merely late, so a deeper buffer would have
    // helped. After a longer silence the target stays as it is. Each underrun is judged once, by
    // the first push after it.
    if (underrunAt_) {
        const double underrun = *underrunAt_;
        underrunAt_.reset();
        if (now - underrun <= targetGrowthWindow) {
            targetSamples_ = clampTarget(targetSamples_ + targetStep);
            lastAdaptAt_ = now;
        }
    }
    if (!lastAdaptAt_) lastAdaptAt_ = now;

    // The debt comes first because the catch-up decision reads it. The pause detector runs for
    // each frame, even when not catching up, so that its noise floor and quiet run stay current.
    updateHoldDebt();
    const bool paused = notePause(samples, squares);
    const bool catching = updateCatchUp(now);

    // Taken before any concealment, so a boundary limit set below leaves out the silence that
    // belongs to the gap after the boundary.
    const int64_t startPosition = writeIndex_;
    if (concealedSamples >= 1) {
        // Before playback, with nothing buffered, silence would only fill the target with nothing
        // to hear. The statistic still counts the whole gap, including what the limit cuts off.
        if (playing_ || bufferedSamples() > 0) writeZeros(std::min(concealmentLimit, concealedSamples), now);
        statistics_.concealedSamples += concealedSamples;
    }

    // The whole frame is dropped, yet its marker is still appended below with an unchanged end
    // position, so frame tracking goes on without a hole.
    if (catching && paused) {
        statistics_.compactedSamples += static_cast<int64_t>(samples.size());
        lastCompactionAt_ = now;
    } else if (playbackRate_ > 1.0) {
        writeFaster(samples, now);
    } else {
        write(samples, now);
    }
    appendMarker({writeIndex_, generation, seq}, now);

    // The limit stays unknown until a frame beyond the boundary arrives. A frame of another
    // generation counts as beyond only once the boundary's own generation has been seen; before
    // that it may be an older stream.
    if (boundaryHold_ && !boundaryHold_->limit) {
        bool passed = false;
        if (generation == boundaryHold_->boundary.generation) {
            boundaryHold_->sawGeneration = true;
            passed = sequenceDistance(seq, boundaryHold_->boundary.seq) > 0;
        } else {
            passed = boundaryHold_->sawGeneration;
        }
        if (passed) boundaryHold_->limit = startPosition;
    }

    lastPushAt_ = now;

    const int64_t buffered = bufferedSamples();
    // Debt is left out of the backlog, as catching up pays it back more gently. With a target of
    // 1,920 and no debt, trimming starts above 7,680 samples and cuts back to 1,920 at once, so
    // the slack keeps it from firing on small jitter.
    if (playing_ && trimsBacklog_ && !held_ && !boundaryHold_ &&
        buffered > targetSamples_ + holdDebt_ + trimSlack) {
        const int64_t excess = buffered - targetSamples_ - holdDebt_;
        statistics_.trimmedSamples += excess;
        readIndex_ += std::min(buffered, excess);
        passMarkers(now);
    }

    if (now - *lastAdaptAt_ >= targetShrinkInterval) {
        targetSamples_ = clampTarget(targetSamples_ - targetStep);
        lastAdaptAt_ = now;
    }
}

// Measures the fill before the new frame is written. During a hold the debt keeps its highest
// value, up to the cap. Yielding is final for that hold: it no longer counts as in force, so the
// debt can shrink again.
void MicJitterBuffer::updateHoldDebt() {
    const int64_t excess = std::max<int64_t>(bufferedSamples() - targetSamples_, 0);
    if (!holdInForce()) {
        holdDebt_ = std::min(holdDebt_, excess);  // outside a hold the debt only shrinks
    } else {
        holdDebt_ = std::min(std::max(holdDebt_, excess), holdDebtCap);
    }
    if (boundaryHold_ && boundaryHold_->yields && !boundaryHold_->yielded && holdDebt_ >= yieldAtHoldDebt)
        boundaryHold_->yielded = true;
}

// Reports a pause only when enough quiet audio came before this frame. With frames of 480 samples,
// eight quiet ones make 3,840, so the ninth is the first that may be dropped and word endings
// survive.
bool MicJitterBuffer::notePause(std::span<const float> samples, std::optional<float> squares) {
    if (samples.empty()) return false;
    const float sum = squares ? *squares : floatSumOfSquares(samples);
    const float rms = std::sqrt(sum / static_cast<float>(samples.size()));
    if (!std::isfinite(rms)) {
        quietRun_ = 0;
        return false;
    }
    if (!noiseFloor_ || rms < *noiseFloor_) {
        noiseFloor_ = rms;
    } else {
        // The floor falls at once but rises by about 0.3% per frame, so speech hardly lifts it. A
        // floor of 0.001 gives a threshold of 0.003; the clamp keeps very quiet or noisy rooms
        // within bounds.
        noiseFloor_ = std::min(*noiseFloor_ * 1.003F + 0.00001F, rms);
    }
    const float threshold = std::clamp(3.0F * *noiseFloor_, 0.002F, 0.0056F);
    if (rms < threshold) {
        const bool pause = quietRun_ >= pauseQuietRun;
        quietRun_ += static_cast<int64_t>(samples.size());
        return pause;
    }
    quietRun_ = 0;
    return false;
}

// Moves the playback rate one step per push and returns whether quiet frames may be dropped.
// Dropping is allowed at any debt, while compression needs 961 samples of debt and half a second
// without a dropped frame, so it steps in when speech offers no pauses.
bool MicJitterBuffer::updateCatchUp(double now) {
    double desired = 1.0;
    if (catchesUp_ && holdDebt_ >= catchUpMinimumDebt) {
        if (!catchUpSince_) catchUpSince_ = now;
        const double reference = lastCompactionAt_ ? std::max(*catchUpSince_, *lastCompactionAt_) : *catchUpSince_;
        if (now - reference >= catchUpPause) desired = catchUpRate(holdDebt_);
    } else {
        catchUpSince_.reset();
        lastCompactionAt_.reset();
    }
    const double before = playbackRate_;
    // Steps of 0.002 need not land on the target in floating point: within one
    // step the rate takes the target itself, so it does come back to exactly 1.0.
    if (std::abs(desired - playbackRate_) <= rateStep) {
        playbackRate_ = desired;
    } else {
        playbackRate_ += desired > playbackRate_ ? rateStep : -rateStep;
    }
    // Plain writes ignore the phase, so a leftover value would misplace the first sample of the
    // next compression.
    if (playbackRate_ == 1.0 && before != 1.0) resamplePhase_ = 0;
    return catchesUp_ && holdDebt_ > 0;
}

void MicJitterBuffer::write(std::span<const float> samples, double now) {
    const auto n = std::min<int64_t>(ringCapacity, static_cast<int64_t>(samples.size()));
    if (n == 0) return;
    // Of input longer than the ring only the newest part is kept; the copy below is split in two
    // where the ring wraps.
    const auto source = samples.last(static_cast<size_t>(n));
    makeRoom(n, now);
    const auto slot = static_cast<size_t>(writeIndex_ % ringCapacity);
    const size_t first = std::min(static_cast<size_t>(n), ring_.size() - slot);
    std::copy_n(source.begin(), first, ring_.begin() + static_cast<std::ptrdiff_t>(slot));
    std::copy(source.begin() + static_cast<std::ptrdiff_t>(first), source.end(), ring_.begin());
    writeIndex_ += n;
}

// Resamples by linear interpolation, carrying the fractional position and last sample across
// frames to avoid clicks at the joins. With 480 samples at 1.07 from phase 0, 448 are written and
// the phase becomes 479.36 - 480 = -0.64. The next frame therefore starts between the saved sample
// and its own first one, which is the j < 0 case.
void MicJitterBuffer::writeFaster(std::span<const float> samples, double now) {
    const auto k = static_cast<int64_t>(samples.size());
    if (k == 0) return;
    if (k > ringCapacity) {  // longer than the whole ring: nothing to gain by compressing
        write(samples, now);
        return;
    }
    const double r = playbackRate_;
    const double p = resamplePhase_;
    const int64_t out = compressedLength(k, r, p);
    makeRoom(out, now);
    for (int64_t i = 0; i < out; ++i) {
        const double x = p + r * static_cast<double>(i);
        const auto j = static_cast<int64_t>(std::floor(x));
        const float a = j < 0 ? resampleLast_ : samples[static_cast<size_t>(j)];
        // A position exactly on the last sample has no right neighbour; the index is capped and
        // the weight is then zero.
        const float b = samples[static_cast<size_t>(std::min(j + 1, k - 1))];
        ring_[static_cast<size_t>((writeIndex_ + i) % ringCapacity)] =
            a + (b - a) * static_cast<float>(x - static_cast<double>(j));
    }
    writeIndex_ += out;
    resamplePhase_ = p + r * static_cast<double>(out) - static_cast<double>(k);
    resampleLast_ = samples.back();
    statistics_.compressedSamples += k - out;
}

void MicJitterBuffer::writeZeros(int64_t n, double now) {
    makeRoom(n, now);
    for (int64_t i = 0; i < n; ++i) ring_[static_cast<size_t>((writeIndex_ + i) % ringCapacity)] = 0.0F;
    writeIndex_ += n;
}

// Must run before the samples are stored, and n must not exceed the capacity. The oldest audio
// gives way, even during a hold: 95,800 buffered plus 480 new drops 280.
void MicJitterBuffer::makeRoom(int64_t n, double now) {
    const int64_t buffered = bufferedSamples();
    const int64_t over = buffered + n - ringCapacity;
    if (over < 1) return;
    statistics_.overflowSamples += over;
    if (held_ || boundaryHold_) statistics_.heldOverflowSamples += over;
    readIndex_ += std::min(buffered, over);
    passMarkers(now);
}

void MicJitterBuffer::copyOut(std::span<float> out, int64_t n) {
    const auto slot = static_cast<size_t>(readIndex_ % ringCapacity);
    const size_t first = std::min(static_cast<size_t>(n), ring_.size() - slot);
    std::copy_n(ring_.begin() + static_cast<std::ptrdiff_t>(slot), first, out.begin());
    std::copy_n(ring_.begin(), static_cast<size_t>(n) - first, out.begin() + static_cast<std::ptrdiff_t>(first));
    readIndex_ += n;
}

void MicJitterBuffer::appendMarker(const Marker& marker, double now) {
    // A full table gives up its oldest marker, so the newest 1,024 are kept without growing the
    // vector.
    if (markerCount_ == markerCapacity) {
        const Marker& oldest = markers_[static_cast<size_t>(markerHead_)];
        lastPassed_ = Passed{oldest.generation, oldest.seq, now};
        markerHead_ = (markerHead_ + 1) % markerCapacity;
        --markerCount_;
    }
    markers_[static_cast<size_t>((markerHead_ + markerCount_) % markerCapacity)] = marker;
    ++markerCount_;
}

// Marker ends never decrease, so the loop can stop at the first unread one. Frames skipped by
// trimming or overflow count as passed too.
void MicJitterBuffer::passMarkers(double now) {
    while (markerCount_ > 0 && markers_[static_cast<size_t>(markerHead_)].end <= readIndex_) {
        const Marker& oldest = markers_[static_cast<size_t>(markerHead_)];
        lastPassed_ = Passed{oldest.generation, oldest.seq, now};
        markerHead_ = (markerHead_ + 1) % markerCapacity;
        --markerCount_;
    }
}

// The boundary frame may have been lost and left no marker, so reaching the limit records it
// explicitly, unless that frame or a later one of its generation is already noted.
void MicJitterBuffer::stampBoundaryPassed(double now) {
    const Boundary& b = boundaryHold_->boundary;
    if (lastPassed_ && lastPassed_->generation == b.generation && sequenceDistance(lastPassed_->seq, b.seq) >= 0)
        return;
    lastPassed_ = Passed{b.generation, b.seq, now};
}

void MicJitterBuffer::pull(std::span<float> out, double now) {
    const int64_t audio = pullAudio(out, now);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(audio), out.end(), 0.0F);
}

int64_t MicJitterBuffer::pullAudio(std::span<float> out, double now) {
    // The playing state is left alone, so an immediate hold is not an underrun and playback
    // resumes without refilling to the target.
    if (held_) return 0;
    const auto n = static_cast<int64_t>(out.size());

    if (boundaryHold_ && !boundaryHold_->yielded && boundaryHold_->limit) {
        const int64_t limit = *boundaryHold_->limit;
        // Overflow or a restart can move reading beyond the limit, so this is not a test for
        // equality.
        if (readIndex_ >= limit) {
            if (!boundaryHold_->reached) {
                boundaryHold_->reached = true;
                stampBoundaryPassed(now);
            }
            return 0;
        }
        playing_ = true;
        const int64_t copied = std::min(n, limit - readIndex_);
        copyOut(out, copied);
        passMarkers(now);
        if (readIndex_ == limit) {
            boundaryHold_->reached = true;
            stampBoundaryPassed(now);
        }
        return copied;  // a short read at the boundary is not an underrun
    }

    const int64_t buffered = bufferedSamples();
    if (!playing_) {
        // The tail of a stream may never reach the target; once pushes have stopped for 0.1 s it
        // is played anyway.
        const bool stale = buffered >= 1 && lastPushAt_ && now - *lastPushAt_ >= startAfterLastPush;
        if (buffered < targetSamples_ && !stale) return 0;
    }
    playing_ = true;
    const int64_t copied = std::min(n, buffered);
    copyOut(out, copied);
    passMarkers(now);
    // Running dry sends playback back to waiting for the target, and the time noted lets the next
    // push decide whether to raise it.
    if (buffered < n) {
        playing_ = false;
        underrunAt_ = now;
        ++statistics_.underruns;
    }
    return copied;
}

void MicJitterBuffer::setHold(std::optional<Boundary> after, bool yields) {
    if (!after) {
        boundaryHold_.reset();
        return;
    }
    // Repeating a hold keeps its limit and progress, and one that has yielded stays yielded if
    // yielding is still wanted.
    if (boundaryHold_ && boundaryHold_->boundary == *after) {
        if (boundaryHold_->yields == yields) return;
        if (yields || !boundaryHold_->yielded) {
            boundaryHold_->yields = yields;
            return;
        }
        // Turning yielding off after the hold gave way: hold again at the boundary.
    }
    BoundaryHold hold;
    hold.boundary = *after;
    hold.sawGeneration = lastPassed_ && lastPassed_->generation == after->generation;
    hold.yields = yields;
    // Searches the frames already buffered for the limit. With frames 5, 6 and 7 ending at 480,
    // 960 and 1,440 and a boundary of 6, it becomes 960. If nothing beyond the boundary is queued,
    // it stays empty and a later push sets it.
    int64_t previousEnd = readIndex_;
    for (int i = 0; i < markerCount_; ++i) {
        const Marker& m = markers_[static_cast<size_t>((markerHead_ + i) % markerCapacity)];
        if (m.generation != after->generation) {
            if (hold.sawGeneration) {
                hold.limit = previousEnd;
                break;
            }
            previousEnd = m.end;  // skipped ahead towards the boundary's generation
            continue;
        }
        hold.sawGeneration = true;
        if (sequenceDistance(m.seq, after->seq) > 0) {
            hold.limit = previousEnd;
            break;
        }
        previousEnd = m.end;
    }
    boundaryHold_ = hold;
}

void MicJitterBuffer::rewindForRestart() {
    // Positions are moved together, not zeroed, so the limit of a surviving boundary hold keeps
    // its meaning. The learned target and noise floor are kept as well.
    readIndex_ = writeIndex_;
    playing_ = false;
    holdDeclined_ = false;
    markerHead_ = 0;
    markerCount_ = 0;
    holdDebt_ = 0;
    playbackRate_ = 1.0;
    catchUpSince_.reset();
    lastCompactionAt_.reset();
    resamplePhase_ = 0;
    quietRun_ = 0;
    underrunAt_.reset();
}

void MicJitterBuffer::apply(const MicPlaybackHold& hold) {
    switch (hold.kind) {
    case MicPlaybackHold::Kind::after:
    case MicPlaybackHold::Kind::afterYielding:
        setHold(Boundary{hold.generation, hold.seq}, hold.kind == MicPlaybackHold::Kind::afterYielding);
        held_ = false;
        holdDeclined_ = false;
        break;
    case MicPlaybackHold::Kind::release:
        held_ = false;
        holdDeclined_ = false;
        boundaryHold_.reset();
        break;
    case MicPlaybackHold::Kind::immediate:
        boundaryHold_.reset();
        // A repeated request changes nothing, so a refusal is counted once and stands until a
        // release or a new boundary hold.
        if (held_ || holdDeclined_) break;
        if (holdDebt_ < declineAtHoldDebt) {
            held_ = true;
        } else {
            holdDeclined_ = true;
            ++statistics_.declinedHolds;
        }
        break;
    }
}

std::optional<MicJitterBuffer::Boundary> MicJitterBuffer::leadInBoundary() const {
    // With 4,800 written and a target of 1,920 the position is 2,880, and the newest frame ending
    // there or earlier is chosen.
    const int64_t position = writeIndex_ - targetSamples_;
    if (readIndex_ >= position || markerCount_ == 0 || markers_[static_cast<size_t>(markerHead_)].end > position)
        return std::nullopt;
    for (int i = markerCount_ - 1; i >= 0; --i) {
        const Marker& m = markers_[static_cast<size_t>((markerHead_ + i) % markerCapacity)];
        if (m.end <= position) return Boundary{m.generation, m.seq};
    }
    return std::nullopt;
}

}  // namespace tavelo
