#pragma once

#include <mutex>

#include "platform/NV12Frame.h"

namespace tavelo {

// The frame-rate gate between capture and encoder: a frame passes when at
// least three quarters of a frame period of the wanted rate lie between its
// presentation time and the last admitted one, so capture jitter does not
// halve the frame rate. Without a datagram lane the rate is capped at the
// reliable fallback rate. Callable from any thread; one short lock.
class VideoPacingGate {
public:
    static constexpr int defaultTargetFPS = 30;
    static constexpr int defaultReliableFallbackFPS = 24;

    struct Rates {
        int targetFPS = defaultTargetFPS;
        int reliableFallbackFPS = defaultReliableFallbackFPS;
    };

    // An invalid time is always admitted and stores nothing.
    bool shouldSubmit(platform::MediaTime pts, bool reliableLaneOnly);
    // The next frame passes unconditionally.
    void reset();
    void setTargetFPS(int fps);
    Rates rates() const;
    platform::MediaTime lastSubmitted() const;

private:
    mutable std::mutex lock_;
    int targetFPS_ = defaultTargetFPS;
    int reliableFallbackFPS_ = defaultReliableFallbackFPS;
    platform::MediaTime lastSubmittedPTS_;
};

}  // namespace tavelo
