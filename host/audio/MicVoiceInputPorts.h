#pragma once

#include <functional>

#include "core/wire/KeyID.h"

namespace tavelo {

// One pending wake-up on the main queue, at a time of the microphone clock.
class MicWakeScheduling {
public:
    virtual ~MicWakeScheduling() = default;
    // Replaces any pending wake.
    virtual void wake(double at, std::function<void()> block) = 0;
    virtual void cancel() = 0;
};

// Presses and releases dictation hotkeys.
class MicHotkeyKeyboard {
public:
    virtual ~MicHotkeyKeyboard() = default;
    virtual void press(KeyID key) = 0;
    virtual void release(KeyID key) = 0;
    // Posts the key-up of a key an earlier run left down; false when no event
    // could be made for it.
    virtual bool releaseStuck(KeyID key) = 0;
};

}  // namespace tavelo
