#include "host/audio/SpeakerCaptureBuffer.h"

#include <algorithm>

namespace tavelo {

namespace {

// Sample `index` of a buffer, 0 past its end.
float sampleAt(const platform::AudioCaptureBuffer& buffer, int64_t index) {
    if (buffer.data == nullptr || index < 0 || static_cast<uint64_t>(index + 1) * sizeof(float) > buffer.byteSize) return 0.0F;
    return static_cast<const float*>(buffer.data)[index];
}

}  // namespace

void SpeakerCaptureBuffer::reset() {
    std::lock_guard guard(lock_);
    readFrame_ = 0;
    writtenFrame_ = 0;
    anchorFrame_ = 0;
    anchorMicros_ = 0;
}

void SpeakerCaptureBuffer::write(std::span<const platform::AudioCaptureBuffer> buffers, uint64_t hostTimeNanos) {
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) return;
    if (buffers.empty()) return;
    const auto& first = buffers[0];
    if (first.channels == 0 || first.byteSize == 0 || first.data == nullptr ||
        static_cast<uint64_t>(first.channels) * sizeof(float) > first.byteSize) {
        return;
    }
    const int64_t frames = first.byteSize / (static_cast<int64_t>(first.channels) * sizeof(float));
    anchorFrame_ = writtenFrame_;
    anchorMicros_ = static_cast<double>(hostTimeNanos) / 1'000.0;

    const int64_t c0 = first.channels <= 1 ? 1 : first.channels;
    const bool planar = buffers.size() >= 2;
    const int64_t c1 = planar ? std::max<int64_t>(buffers[1].channels, 1) : 0;
    for (int64_t i = std::max<int64_t>(0, frames - capacity); i < frames; ++i) {
        const float left = sampleAt(first, i * c0);
        float right = left;
        if (planar) {
            right = sampleAt(buffers[1], i * c1);
        } else if (first.channels >= 2) {
            right = sampleAt(first, i * c0 + 1);
        }
        const auto slot = static_cast<size_t>((writtenFrame_ + i) % capacity) * 2;
        storage_[slot] = left;
        storage_[slot + 1] = right;
    }
    writtenFrame_ += frames;
    readFrame_ = std::max(readFrame_, writtenFrame_ - capacity);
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
