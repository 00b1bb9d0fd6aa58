/*
 * Filters the platform's audio change events and passes the wanted ones to a single handler
 * through the main queue.
 */
#include "host/audio/HostAudioDeviceMonitor.h"

namespace tavelo {

HostAudioDeviceMonitor::HostAudioDeviceMonitor(platform::AudioDevices& devices, std::shared_ptr<SerialQueue> mainQueue,
                                               Watch watch, std::function<void()> onChange)
    : onChange_(std::make_shared<std::function<void()>>(std::move(onChange))) {
    // The subscription and the queued call both hold the handler weakly, so a call still waiting
    // when the monitor goes finds nothing to run.
    std::weak_ptr<std::function<void()>> weak = onChange_;
    subscription_ = devices.subscribe([weak, mainQueue, watch](platform::AudioSystemChange change) {
        using Change = platform::AudioSystemChange;
        if (change == Change::defaultOutput && !watch.defaultOutput) return;
        if (change == Change::defaultInput && !watch.defaultInput) return;
        mainQueue->async([weak] {
            if (auto handler = weak.lock()) (*handler)();
        });
    });
}

}  // namespace tavelo
