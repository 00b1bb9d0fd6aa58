#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/runtime/RandomSource.h"
#include "base/runtime/Scheduler.h"
#include "host/session/HostDiagnosticLog.h"
#include "host/session/HostServiceFactory.h"
#include "host/shell/StatusMenuController.h"
#include "platform/AudioCapture.h"
#include "platform/AudioDevices.h"
#include "platform/SystemSettings.h"

namespace tavelo::app {

// The machine's audio: the user's sound server, with the virtual audio
// driver's devices added while the host runs. `close` unloads what was added.
struct SystemAudio {
    std::shared_ptr<platform::AudioDevices> devices;
    std::shared_ptr<platform::AudioCapture> capture;
    std::function<void()> close;
};
SystemAudio openSystemAudio(std::shared_ptr<HostDiagnosticLog> log);

// System sound to the deck through the speaker capturer and the streamer;
// every other subsystem comes from `others`.
std::shared_ptr<HostServiceFactory> withSystemAudio(std::shared_ptr<HostServiceFactory> others,
                                                    std::shared_ptr<Scheduler> scheduler,
                                                    std::shared_ptr<HostDiagnosticLog> log,
                                                    std::shared_ptr<RandomSource> random, SystemAudio audio,
                                                    std::function<void(const std::string&)> systemLog);

// The status item's Sound submenu over `audio`.
host::SoundMenuFactory soundMenuOver(std::shared_ptr<platform::AudioDevices> devices,
                                     std::shared_ptr<SerialQueue> mainQueue, std::shared_ptr<const Clock> clock,
                                     std::shared_ptr<platform::SystemSettings> settings);

}  // namespace tavelo::app
