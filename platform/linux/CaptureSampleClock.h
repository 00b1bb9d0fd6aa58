#pragma once

#include <cstdint>
#include <optional>

namespace tavelo::platform {

// Times the pieces of a capture stream that a sound server hands over without
// a gap. The samples, not their arrival, give their time: a busy machine reads
// them late and then several at once. A piece's arrival (the time it is read,
// less the audio waiting behind it) is never earlier than its capture, but a
// reader that stalled can find only part of the backlog in its buffer, so an
// arrival alone may lie late by the stall. The timeline therefore moves on to
// the arrivals only when the samples stay well behind them for a while (samples
// lost on the way), by the least they fell behind; samples ahead of their own
// arrival (a timeline started on a late arrival) start it again at once.
class CaptureSampleClock {
public:
    // How far the samples may fall behind their arrival, or run ahead of it.
    static constexpr uint64_t toleranceNanos = 500'000'000;
    // How long they must stay behind by more than that before the timeline moves.
    static constexpr uint64_t confirmationNanos = 1'000'000'000;

    explicit CaptureSampleClock(double sampleRate) : sampleRate_(sampleRate) {}

    // The capture time of a piece of `frames` frames read at `nowNanos` with
    // `waitingFrames` frames, the piece's own included, waiting to be read.
    uint64_t timeOf(double frames, double waitingFrames, uint64_t nowNanos);
    // A hole in the stream or a new capture: the next piece is timed by its arrival.
    void restart();

private:
    double sampleRate_;
    std::optional<uint64_t> nextSampleNanos_;
    std::optional<uint64_t> behindSince_;
    uint64_t leastBehindNanos_ = 0;
};

}  // namespace tavelo::platform
