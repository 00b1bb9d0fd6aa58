#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/wire/MicrophoneMessages.h"
#include "host/audio/HostMicAvailability.h"

namespace tavelo {

// The microphone's availability as the deck and the menu are told about it.
struct HostMicStatusPolicy {
    // Why the deck's audio cannot reach the Mac's applications, with the user
    // text; nothing while it can.
    static std::optional<std::pair<MicStatusReason, std::string>> unavailableReason(const HostMicAvailability& a,
                                                                                    bool chinese);
    // The driver's line in the audio-device settings.
    static std::string driverStatusLine(const HostMicAvailability& a, bool chinese);
    // The flags every microphone status carries.
    static MicStatusFlags flags(const HostMicAvailability& a);
};

}  // namespace tavelo
