#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <variant>

namespace tavelo::platform {

// One buffer of a capture callback: `channels` interleaved 32-bit float
// channels in `byteSize` bytes.
struct AudioCaptureBuffer {
    uint32_t channels = 0;
    uint32_t byteSize = 0;
    const void* data = nullptr;
};

// Called on the device's real-time thread with the input buffers and the
// host time of their first frame (monotonic nanoseconds). It must neither
// allocate nor wait.
using AudioCaptureProc = void (*)(std::span<const AudioCaptureBuffer> buffers, uint64_t hostTimeNanos,
                                  void* clientData);

// A capture callback registered on one device. Destroying it stops the device
// for it and unregisters it; after the destructor returns it is not called again.
class AudioCaptureProcHandle {
public:
    virtual ~AudioCaptureProcHandle() = default;
    // Starts delivery; a non-zero status on failure.
    virtual int32_t start() = 0;
};

// Records input devices through real-time callbacks.
class AudioCapture {
public:
    virtual ~AudioCapture() = default;
    // Registers `proc` on input device `device`: the handle, or the non-zero
    // status of the failure.
    virtual std::variant<std::unique_ptr<AudioCaptureProcHandle>, int32_t> open(uint32_t device, AudioCaptureProc proc,
                                                                              void* clientData) = 0;
};

}  // namespace tavelo::platform
