#pragma once

// The host's microphone service on the simulated Mac, its audio driver
// installed and a USB microphone as the default input, for tests that run a
// whole host.

#include <memory>

#include "host/audio/HostMicrophoneService.h"
#include "platform/sim/SimApplicationPresence.h"
#include "platform/sim/SimAudioOutput.h"
#include "platform/sim/SimAudioSystem.h"
#include "platform/sim/SimPermissions.h"
#include "platform/sim/SimSettings.h"

namespace tavelo::test {

// The host's audio driver installed, and a USB microphone ("usb.mic") the
// default input.
inline void installDriverAndUsbMicrophone(platform::SimAudioSystem& audio) {
    audio.installDriver();
    platform::AudioDevice usb;
    usb.uid = "usb.mic";
    usb.name = "USB Microphone";
    usb.inputChannels = 1;
    usb.transportType = platform::audio_transport::usb;
    audio.addDevice(usb);
    audio.setDefaultInput("usb.mic");
}

inline std::shared_ptr<HostMicrophoneService> makeSimMicrophoneService(
    std::shared_ptr<Scheduler> scheduler, std::shared_ptr<MicHotkeyKeyboard> hotkeys,
    std::shared_ptr<platform::DiagnosticSink> diagnostics) {
    auto audio = platform::SimAudioSystem::create();
    installDriverAndUsbMicrophone(*audio);
    HostMicrophoneService::Environment env;
    env.scheduler = std::move(scheduler);
    env.devices = audio;
    env.outputs = platform::SimAudioOutputUnits::create();
    env.applications = platform::SimApplicationPresence::create();
    env.permissions = std::make_shared<platform::SimPermissions>();
    env.settings = std::make_shared<platform::SimSettings>();
    env.hotkeys = std::move(hotkeys);
    env.diagnostics = std::move(diagnostics);
    return HostMicrophoneService::create(std::move(env));
}

}  // namespace tavelo::test
