#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <variant>

namespace tavelo::platform {

// One output buffer of a render cycle: `byteSize` bytes of Float32 samples of one channel.
struct AudioRenderBuffer {
    void* data = nullptr;
    uint32_t byteSize = 0;
};

// Called on the device's real-time thread to fill `buffers` with `frames`
// frames each. It must neither allocate nor wait.
using AudioRenderProc = void (*)(std::span<AudioRenderBuffer> buffers, uint32_t frames, void* context);

// Linear PCM, Float32, packed, non-interleaved.
struct AudioStreamFormat {
    double sampleRate = 48'000;
    uint32_t channels = 1;
    bool operator==(const AudioStreamFormat&) const = default;
};

// An output unit that plays what its render callback produces into one device.
// Each step answers 0 or the system's status. Destroying it disposes of it.
class AudioOutputUnit {
public:
    virtual ~AudioOutputUnit() = default;
    virtual int32_t setCurrentDevice(uint32_t device) = 0;
    virtual int32_t setInputFormat(const AudioStreamFormat& format) = 0;
    // Which source channel feeds each device output channel.
    virtual int32_t setChannelMap(std::span<const int32_t> map) = 0;
    virtual int32_t setRenderCallback(AudioRenderProc proc, void* context) = 0;
    virtual int32_t initialize() = 0;
    virtual void uninitialize() = 0;
    virtual int32_t start() = 0;
    // After it returns the render callback is not called again.
    virtual void stop() = 0;
};

// Makes output units bound to audio devices.
class AudioOutputUnits {
public:
    // Status when the system has no device output component.
    static constexpr int32_t componentMissingStatus = -10877;

    virtual ~AudioOutputUnits() = default;
    // The device output component exists.
    virtual bool hasDeviceOutput() = 0;
    // A new unit, or the non-zero status.
    virtual std::variant<std::unique_ptr<AudioOutputUnit>, int32_t> makeUnit() = 0;
};

}  // namespace tavelo::platform
