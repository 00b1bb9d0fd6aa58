/*
 * Tells the program's own virtual devices from real ones and ranks the real microphones by
 * transport.
 */
#include "host/audio/HostAudioDevices.h"

#include <algorithm>

namespace tavelo::host_audio {

bool isOwnDevice(std::string_view uid) {
    // The prefix ends in a dot, so it covers the feed device but not the plain virtual microphone
    // UID, which needs its own comparison.
    return uid == virtualMicrophoneUID || uid.starts_with("com.tavelo.host.mic.") || uid == speakerUID ||
           uid == speakerCaptureUID;
}

std::vector<std::string> fallbackMicrophoneUIDs(const std::vector<platform::AudioDevice>& devices) {
    namespace transport = platform::audio_transport;
    std::vector<const platform::AudioDevice*> kept;
    for (const auto& device : devices) {
        if (device.inputChannels < 1 || device.isHidden || isOwnDevice(device.uid)) continue;
        const uint32_t type = device.transportType;
        if (type == transport::virtualDevice || type == transport::aggregate || type == transport::autoAggregate) continue;
        kept.push_back(&device);
    }
    const auto rank = [](const platform::AudioDevice* device) {
        if (device->transportType == transport::builtIn) return 0;
        return device->transportType != transport::unknown ? 1 : 2;
    };
    // Stability keeps the input order within a rank: ranks 1, 0, 2, 1 come out as 0, 1, 1, 2 with
    // the two 1s unswapped.
    std::stable_sort(kept.begin(), kept.end(), [&](auto* a, auto* b) { return rank(a) < rank(b); });
    std::vector<std::string> uids;
    uids.reserve(kept.size());
    for (const auto* device : kept) uids.push_back(device->uid);
    return uids;
}

}  // namespace tavelo::host_audio
