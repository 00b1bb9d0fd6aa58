/*
 * Tracks the system's default input and replaces it when it is one of the program's own devices.
 * Each observation either remembers and saves a real microphone or, with no deck available, goes
 * on to restore().
 */
#include "host/audio/HostMicrophoneInputFallback.h"

#include "host/audio/HostAudioDevices.h"

namespace tavelo {

HostMicrophoneInputFallback::HostMicrophoneInputFallback(std::shared_ptr<platform::AudioDevices> inputs,
                                                         std::optional<std::string> previousInputUID, Save save)
    : inputs_(std::move(inputs)), save_(std::move(save)) {
    // A stored UID of an own device is ignored, since restoring it would change nothing.
    if (previousInputUID && !host_audio::isOwnDevice(*previousInputUID)) previousInputUID_ = std::move(previousInputUID);
}

void HostMicrophoneInputFallback::observeSystemInput() {
    const auto current = inputs_->defaultInputUID();
    if (!current) return;
    if (!host_audio::isOwnDevice(*current)) {
        restorePending = false;
        if (previousInputUID_ == current) return;
        previousInputUID_ = current;
        if (save_) save_(*current);
        return;
    }
    if (!deckAvailable) restore();
}

void HostMicrophoneInputFallback::restore() {
    const auto current = inputs_->defaultInputUID();
    if (!current || !host_audio::isOwnDevice(*current)) return;
    // Set before the attempts, so it stays true when none of them succeeds.
    restorePending = true;
    if (previousInputUID_) {
        if (inputs_->deviceID(*previousInputUID_) && inputs_->setDefaultInput(*previousInputUID_)) {
            restorePending = false;
        }
        if (!restorePending) return;
    }
    for (const auto& uid : host_audio::fallbackMicrophoneUIDs(inputs_->allDevices())) {
        // The remembered microphone was already tried above.
        if (host_audio::isOwnDevice(uid) || uid == previousInputUID_) continue;
        if (inputs_->deviceID(uid) && inputs_->setDefaultInput(uid)) {
            restorePending = false;
            return;
        }
    }
}

}  // namespace tavelo
