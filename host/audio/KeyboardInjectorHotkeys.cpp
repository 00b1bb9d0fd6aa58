/*
 * Sends dictation key-downs and key-ups to the injector callback without modifiers, and releases a
 * stuck key through the platform poster instead.
 */
#include "host/audio/KeyboardInjectorHotkeys.h"

#include "host/input/KeyMap.h"

namespace tavelo {

void KeyboardInjectorHotkeys::press(KeyID key) {
    if (injector_) injector_(KeyEvent{key, true, KeyModifiers{}, 0});
}

void KeyboardInjectorHotkeys::release(KeyID key) {
    if (injector_) injector_(KeyEvent{key, false, KeyModifiers{}, 0});
}

bool KeyboardInjectorHotkeys::releaseStuck(KeyID key) {
    const auto code = KeyMap::ordinaryCode(key);
    // Without an ordinary key code or a poster nothing is posted; true means only that the event
    // was handed over.
    if (!code || !poster_) return false;
    platform::KeyboardEvent event;
    event.type = platform::EventType::flagsChanged;
    event.keyCode = *code;
    event.keyDown = false;
    event.flags = KeyMap::flags(KeyModifiers{});
    event.autorepeat = 0;
    poster_->postKeyboardEvent(event);
    return true;
}

}  // namespace tavelo
