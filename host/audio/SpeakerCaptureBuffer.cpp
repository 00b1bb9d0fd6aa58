/*
 * Carries stereo frames from the audio callback to the reader through a ring addressed by frame
 * counters, which only grow between resets; a counter modulo the capacity gives the slot. A
 * callback that gets the lock stores the held audio first and then its own, and notes the host
 * time of its own first frame as the anchor. A read takes the oldest waiting frames and works out
 * their time from that anchor.
 */
#include "host/audio/SpeakerCaptureBuffer.h"

#include <algorithm>
#include <utility>

namespace tavelo {

namespace {

// Sample `index` of a buffer, 0 past its end.
float sampleAt(const platform::AudioCaptureBuffer& buffer, int64_t index) {
    // The whole sample must fit: index 1 needs 8 bytes, so a 7-byte buffer gives 0 for it.
    if (buffer.data == nullptr || index < 0 || static_cast<uint64_t>(index + 1) * sizeof(float) > buffer.byteSize) return 0.0F;
    return static_cast<const float*>(buffer.data)[index];
}

// Frame `i` of a callback's buffers as a left and right sample: two buffers of
// one channel, the first two channels of an interleaved buffer, or mono twice.
std::pair<float, float> frameAt(std::span<const platform::AudioCaptureBuffer> buffers, int64_t i) {
    const auto& first = buffers[0];
    const int64_t c0 = first.channels <= 1 ? 1 : first.channels;
    const float left = sampleAt(first, i * c0);
    if (buffers.size() >= 2) return {left, sampleAt(buffers[1], i * std::max<int64_t>(buffers[1].channels, 1))};
    if (first.channels >= 2) return {left, sampleAt(first, i * c0 + 1)};
    return {left, left};
}

}  // namespace

// The held audio is dropped too. The writer changes heldFrames_ without the lock, so no callback
// may run during a reset.
void SpeakerCaptureBuffer::reset() {
    std::lock_guard guard(lock_);
    heldFrames_ = 0;
    readFrame_ = 0;
    writtenFrame_ = 0;
    anchorFrame_ = 0;
    anchorMicros_ = 0;
}

void SpeakerCaptureBuffer::write(std::span<const platform::AudioCaptureBuffer> buffers, uint64_t hostTimeNanos) {
    if (buffers.empty()) return;
    const auto& first = buffers[0];
    if (first.channels == 0 || first.byteSize == 0 || first.data == nullptr ||
        static_cast<uint64_t>(first.channels) * sizeof(float) > first.byteSize) {
        return;
    }
    // The first buffer sets the length for all: 4,096 bytes of two channels are 4,096 / (2 * 4) =
    // 512 frames.
    const int64_t frames = first.byteSize / (static_cast<int64_t>(first.channels) * sizeof(float));
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) {
        hold(buffers, frames);
        return;
    }
    // The callbacks that found the lock busy come first.
    for (int64_t i = 0; i < heldFrames_; ++i) {
        const auto slot = static_cast<size_t>((writtenFrame_ + i) % capacity) * 2;
        storage_[slot] = held_[static_cast<size_t>(i) * 2];
        storage_[slot + 1] = held_[static_cast<size_t>(i) * 2 + 1];
    }
    writtenFrame_ += heldFrames_;
    heldFrames_ = 0;
    // The host time belongs to this callback's own first frame, so the anchor is set after the
    // held frames are counted in and before its own are.
    anchorFrame_ = writtenFrame_;
    anchorMicros_ = static_cast<double>(hostTimeNanos) / 1'000.0;

    // Of 200,000 frames the first 8,000 would be overwritten at once, so they are skipped but
    // still counted.
    for (int64_t i = std::max<int64_t>(0, frames - capacity); i < frames; ++i) {
        const auto [left, right] = frameAt(buffers, i);
        const auto slot = static_cast<size_t>((writtenFrame_ + i) % capacity) * 2;
        storage_[slot] = left;
        storage_[slot + 1] = right;
    }
    writtenFrame_ += frames;
    // On overflow the reader loses the oldest frames: with 200,000 written and 5,000 read, reading
    // goes on at 8,000.
    readFrame_ = std::max(readFrame_, writtenFrame_ - capacity);
}

void SpeakerCaptureBuffer::hold(std::span<const platform::AudioCaptureBuffer> buffers, int64_t frames) {
    const int64_t kept = std::min(frames, heldCapacity);
    // With 47,000 held and 2,000 new frames, 1,000 go. Dropping from the front keeps the rest
    // adjoining the next callback, from whose anchor their times are counted back.
    if (heldFrames_ + kept > heldCapacity) {
        // Past a second: the oldest held audio goes, as the ring's own would.
        const int64_t dropped = heldFrames_ + kept - heldCapacity;
        std::copy(held_.begin() + static_cast<std::ptrdiff_t>(dropped * 2),
                  held_.begin() + static_cast<std::ptrdiff_t>(heldFrames_ * 2), held_.begin());
        heldFrames_ -= dropped;
    }
    for (int64_t i = 0; i < kept; ++i) {
        const auto [left, right] = frameAt(buffers, frames - kept + i);
        held_[static_cast<size_t>(heldFrames_ + i) * 2] = left;
        held_[static_cast<size_t>(heldFrames_ + i) * 2 + 1] = right;
    }
    heldFrames_ += kept;
}

std::optional<uint64_t> SpeakerCaptureBuffer::read(std::vector<float>& samples) {
    std::lock_guard guard(lock_);
    const int64_t n = std::min(writtenFrame_ - readFrame_, maximumReadFrames);
    if (n < 1) return std::nullopt;
    samples.resize(static_cast<size_t>(n) * 2);
    for (int64_t i = 0; i < n; ++i) {
        const auto slot = static_cast<size_t>((readFrame_ + i) % capacity) * 2;
        samples[static_cast<size_t>(i) * 2] = storage_[slot];
        samples[static_cast<size_t>(i) * 2 + 1] = storage_[slot + 1];
    }
    // Frames before the anchor get earlier times: 480 frames before an anchor at 2,000,000 give
    // 1,990,000.
    const double micros =
        static_cast<double>(readFrame_ - anchorFrame_) * 1'000'000.0 / sampleRate + anchorMicros_;
    readFrame_ += n;
    return static_cast<uint64_t>(std::max(0.0, micros));
}

int64_t SpeakerCaptureBuffer::readFrame() const {
    std::lock_guard guard(lock_);
    return readFrame_;
}

int64_t SpeakerCaptureBuffer::writtenFrame() const {
    std::lock_guard guard(lock_);
    return writtenFrame_;
}

}  // namespace tavelo
