#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavelo::platform {

// Transport types of audio devices (four-character codes).
namespace audio_transport {
constexpr uint32_t fourCC(const char (&code)[5]) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}
constexpr uint32_t unknown = 0;
constexpr uint32_t builtIn = fourCC("bltn");
constexpr uint32_t usb = fourCC("usb ");
constexpr uint32_t bluetooth = fourCC("blue");
constexpr uint32_t virtualDevice = fourCC("virt");
constexpr uint32_t aggregate = fourCC("grup");
constexpr uint32_t autoAggregate = fourCC("fgrp");
}  // namespace audio_transport

// One audio device as the host sees it. `name` is the UID when the name cannot
// be read; channel counts are 0 on any error.
struct AudioDevice {
    uint32_t id = 0;
    std::string uid;
    std::string name;
    int inputChannels = 0;
    int outputChannels = 0;
    bool isHidden = false;
    uint32_t transportType = audio_transport::unknown;
    bool operator==(const AudioDevice&) const = default;
};

// The one UID lookup (AudioDevices::deviceID), for components that take it injected.
using AudioDeviceLookup = std::function<std::optional<uint32_t>(const std::string& uid)>;

// What changed in the audio system.
enum class AudioSystemChange { deviceList, serviceRestarted, defaultOutput, defaultInput };

// The machine's audio devices. Every call is synchronous and reads afresh;
// failures degrade to an empty list or nothing. Main thread, except that the
// change listener may be called on any thread.
class AudioDevices {
public:
    virtual ~AudioDevices() = default;
    // Every device with a readable UID, in the system's order.
    virtual std::vector<AudioDevice> allDevices() = 0;
    virtual std::optional<AudioDevice> describe(uint32_t id) = 0;
    // The one UID lookup: the system's translations first, then the virtual
    // audio driver's own plug-in, which knows its devices right after they were
    // installed or reloaded. Nothing for an unknown UID.
    virtual std::optional<uint32_t> deviceID(const std::string& uid) = 0;
    virtual std::optional<std::string> defaultOutputUID() = 0;
    virtual std::optional<std::string> defaultInputUID() = 0;
    // False when the UID is unknown or the system refuses.
    virtual bool setDefaultInput(const std::string& uid) = 0;

    // Tells `listener` about every change until the returned handle goes.
    class Subscription {
    public:
        virtual ~Subscription() = default;
    };
    virtual std::unique_ptr<Subscription> subscribe(std::function<void(AudioSystemChange)> listener) = 0;
};

}  // namespace tavelo::platform
