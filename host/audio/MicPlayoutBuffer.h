#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "host/audio/MicJitterBuffer.h"

namespace tavelo {

// The microphone path's shared jitter buffer and frame clock, each behind its own
// lock. The receiver queue pushes, the render thread pulls, the main thread sets
// holds and reads; every operation holds one lock for itself only, never both.
class MicPlayoutBuffer {
public:
    // Runs `f` with the jitter buffer under its lock; returns what `f` returns.
    template <typename F>
    decltype(auto) withState(F&& f) {
        std::lock_guard guard(stateLock_);
        return std::forward<F>(f)(state_);
    }

    void setHold(const MicPlaybackHold& hold) {
        std::lock_guard guard(stateLock_);
        state_.apply(hold);
    }

    // A fresh jitter buffer and no frame clock (session begin and end).
    void reset() {
        MicJitterBuffer fresh;  // allocated outside the lock
        {
            std::lock_guard guard(stateLock_);
            std::swap(state_, fresh);
        }
        setFrameClock(std::nullopt);
    }

    // Time of the last accepted frame.
    std::optional<double> frameClock() const {
        std::lock_guard guard(frameClockLock_);
        return frameClock_;
    }
    void setFrameClock(std::optional<double> at) {
        std::lock_guard guard(frameClockLock_);
        frameClock_ = at;
    }

private:
    std::mutex stateLock_;
    MicJitterBuffer state_;
    mutable std::mutex frameClockLock_;
    std::optional<double> frameClock_;
};

}  // namespace tavelo
