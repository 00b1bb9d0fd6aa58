#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/AudioDevices.h"

namespace tavelo {

// Remembers the last real microphone that was the default input, and puts it
// (or another real microphone) back when the default input is left on one of
// the program's own devices while no deck feeds them. Main thread.
class HostMicrophoneInputFallback {
public:
    using Save = std::function<void(const std::string& uid)>;

    HostMicrophoneInputFallback(std::shared_ptr<platform::AudioDevices> inputs,
                                std::optional<std::string> previousInputUID, Save save);

    // Records a real default input, or restores when one of ours is the
    // default input without a deck.
    void observeSystemInput();
    // Makes a real microphone the default input again if one of ours is it.
    void restore();

    const std::optional<std::string>& previousInputUID() const { return previousInputUID_; }
    bool deckAvailable = false;   // a deck is feeding the virtual microphone
    bool restorePending = false;  // a restore was needed and has not succeeded yet

private:
    std::shared_ptr<platform::AudioDevices> inputs_;
    Save save_;
    std::optional<std::string> previousInputUID_;
};

}  // namespace tavelo
