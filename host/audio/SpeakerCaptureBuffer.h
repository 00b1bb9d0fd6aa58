#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/AudioCapture.h"

namespace tavelo {

// Four seconds of interleaved stereo Float32 at 48 kHz between the capture
// device's real-time thread (writer) and the capture queue (reader). The reader
// also encodes what it reads, and opening encoders (at the start of a capture,
// after a break, to code a frame again) can keep it away for well over a
// second on a machine busy on every core: a ring of one second overflowed
// there, and every read after that broke the stream again. The writer only
// ever tries the lock: when a read holds it, the writer keeps that callback's
// audio in a second of its own and the next callback that gets the lock puts
// it into the ring before its own. (A sound server's client thread hands over
// a backlog of many callbacks at once; a reader descheduled with the lock on a
// busy machine would otherwise lose all of them, a break in the stream.)
class SpeakerCaptureBuffer {
public:
    static constexpr int64_t capacity = 192'000;     // frames
    static constexpr int64_t heldCapacity = 48'000;  // frames kept while the lock is busy
    static constexpr int64_t maximumReadFrames = 2'048;
    static constexpr double sampleRate = 48'000;

    SpeakerCaptureBuffer()
        : storage_(static_cast<size_t>(capacity) * 2, 0.0F), held_(static_cast<size_t>(heldCapacity) * 2, 0.0F) {}
    SpeakerCaptureBuffer(const SpeakerCaptureBuffer&) = delete;
    SpeakerCaptureBuffer& operator=(const SpeakerCaptureBuffer&) = delete;

    // Empties the ring (counters to 0) before a capture starts.
    void reset();
    // Real-time thread: no allocation, no waiting. Interleaves two buffers of
    // one channel, takes the first two channels of an interleaved buffer and
    // duplicates mono.
    void write(std::span<const platform::AudioCaptureBuffer> buffers, uint64_t hostTimeNanos);
    // Capture queue: up to 2,048 frames into `samples` (interleaved stereo,
    // resized), and the capture time of the first in microseconds; nothing
    // when no frame waits.
    std::optional<uint64_t> read(std::vector<float>& samples);

    // Holds the ring's lock as a running read does (tests).
    std::unique_lock<std::mutex> holdLock() { return std::unique_lock(lock_); }
    int64_t readFrame() const;
    int64_t writtenFrame() const;

private:
    // Keeps a callback that found the lock busy (writer only).
    void hold(std::span<const platform::AudioCaptureBuffer> buffers, int64_t frames);

    std::vector<float> storage_;
    mutable std::mutex lock_;  // guards everything here, the storage included
    int64_t readFrame_ = 0;
    int64_t writtenFrame_ = 0;
    int64_t anchorFrame_ = 0;
    double anchorMicros_ = 0;
    // The writer's own: audio of callbacks that found the lock busy, in order,
    // interleaved, at most a second (the oldest goes first).
    std::vector<float> held_;
    int64_t heldFrames_ = 0;
};

}  // namespace tavelo
