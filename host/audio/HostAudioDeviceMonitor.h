#pragma once

#include <functional>
#include <memory>

#include "base/runtime/Scheduler.h"
#include "platform/AudioDevices.h"

namespace tavelo {

// Calls `onChange` on the main queue, one turn after each change of the device
// list, each restart of the audio service and, when asked, each change of the
// default output or input. Changes are not coalesced. Nothing fires once the
// monitor is gone.
class HostAudioDeviceMonitor {
public:
    struct Watch {
        bool defaultOutput = false;
        bool defaultInput = false;
    };
    HostAudioDeviceMonitor(platform::AudioDevices& devices, std::shared_ptr<SerialQueue> mainQueue, Watch watch,
                           std::function<void()> onChange);
    HostAudioDeviceMonitor(const HostAudioDeviceMonitor&) = delete;
    HostAudioDeviceMonitor& operator=(const HostAudioDeviceMonitor&) = delete;

private:
    std::shared_ptr<std::function<void()>> onChange_;
    std::unique_ptr<platform::AudioDevices::Subscription> subscription_;
};

}  // namespace tavelo
