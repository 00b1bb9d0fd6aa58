#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/AudioDevices.h"

namespace tavelo::host_audio {

// The virtual audio driver's devices, by UID.
inline constexpr std::string_view virtualMicrophoneUID = "com.tavelo.host.mic";
inline constexpr std::string_view microphoneFeedUID = "com.tavelo.host.mic.feed";
inline constexpr std::string_view speakerUID = "com.tavelo.host.speaker";
inline constexpr std::string_view speakerCaptureUID = "com.tavelo.host.speaker.capture";
inline constexpr std::string_view driverBundleIdentifier = "com.tavelo.host.mic.driver";

// The program's own devices: the virtual microphone and every further
// "com.tavelo.host.mic." device, the virtual speaker and its capture twin.
bool isOwnDevice(std::string_view uid);

// Real microphones that can stand in for the virtual one: input channels, not
// hidden, not own, not virtual or aggregate; built-in first, then other known
// transports, then unknown ones, each group in catalogue order.
std::vector<std::string> fallbackMicrophoneUIDs(const std::vector<platform::AudioDevice>& devices);

}  // namespace tavelo::host_audio
