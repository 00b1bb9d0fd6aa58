#pragma once

#include <optional>
#include <string>
#include <variant>

namespace tavelo {

// Whether the deck's microphone audio can reach the Mac's applications.
struct HostMicAvailability {
    struct OutputDevice {
        std::string uid;
        std::string name;
        bool operator==(const OutputDevice&) const = default;
    };
    struct VirtualMicrophone {
        bool operator==(const VirtualMicrophone&) const = default;
    };
    using Route = std::variant<OutputDevice, VirtualMicrophone>;

    bool driverInstalled = false;        // the driver bundle is installed
    bool virtualMicrophoneLive = false;  // the virtual microphone and its feed both exist
    Route route = VirtualMicrophone{};
    bool routeDeviceLive = false;        // live, and playout into it did not fail
    std::optional<std::string> loopbackInputUID;
    bool typelessInstalled = false;
    bool typelessRunning = false;
    bool canPressKeys = false;           // Accessibility is granted
    bool operator==(const HostMicAvailability&) const = default;
};

}  // namespace tavelo
