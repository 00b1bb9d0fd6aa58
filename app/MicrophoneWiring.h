#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/runtime/Scheduler.h"
#include "host/audio/MicDriverInstaller.h"
#include "host/session/HostDiagnosticLog.h"
#include "host/session/HostServiceFactory.h"
#include "platform/AudioDevices.h"
#include "platform/Permissions.h"
#include "platform/Settings.h"

namespace tavelo::app {

struct MicrophonePorts {
    std::shared_ptr<Scheduler> scheduler;
    std::shared_ptr<platform::AudioDevices> devices;  // the sound server
    std::string server;                               // empty: the user's own
    std::shared_ptr<platform::Settings> settings;
    std::shared_ptr<platform::Permissions> permissions;
    std::shared_ptr<MicDriverInstaller> installer;
    std::shared_ptr<HostDiagnosticLog> log;
    std::function<void(const std::string&)> systemLog;
    bool usesChinese = false;
};

// The deck's microphone played into the sound server's virtual microphone,
// with dictation hotkeys through the input services' keyboard injector (none
// when the input services are not the real ones). Typeless does not exist
// here. Every other subsystem comes from `others`.
std::shared_ptr<HostServiceFactory> withMicrophone(std::shared_ptr<HostServiceFactory> others, MicrophonePorts ports);

}  // namespace tavelo::app
