#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace tavelo {

// Records what the Mac plays into the virtual speaker.
class SpeakerAudioCapturing {
public:
    // Interleaved stereo Float32 at 48 kHz and the capture time of its first
    // frame in microseconds, on the capturer's queue.
    using Receive = std::function<void(std::span<const float> samples, uint64_t captureMicros)>;
    virtual ~SpeakerAudioCapturing() = default;
    // Nothing on success, else a text the user can read.
    virtual std::optional<std::string> start(Receive receive) = 0;
    // Synchronous; after it returns `receive` is not called again. Harmless
    // when nothing runs. Never from the capturer's own queue.
    virtual void stop() = 0;
};

}  // namespace tavelo
