#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "core/wire/InputMessages.h"
#include "core/wire/KeyID.h"

namespace tavelo {

// One step the keyboard injector posts: a modifier key press or release, or an
// ordinary key transition.
class KeyboardInjectionEvent {
public:
    enum class Kind : uint8_t { modifier, key };

    // modifiers: the complete set the Mac should see after this step.
    static KeyboardInjectionEvent modifier(KeyID keyID, bool down, KeyModifiers modifiers) {
        return KeyboardInjectionEvent(Kind::modifier, keyID, down, modifiers, false);
    }
    // modifiers: the key event's flags; isRepeat marks an autorepeat press.
    static KeyboardInjectionEvent key(KeyID keyID, bool down, KeyModifiers modifiers, bool isRepeat) {
        return KeyboardInjectionEvent(Kind::key, keyID, down, modifiers, isRepeat);
    }

    Kind kind() const { return kind_; }
    KeyID keyID() const { return keyID_; }
    bool down() const { return down_; }
    KeyModifiers modifiers() const { return modifiers_; }
    bool isRepeat() const { return isRepeat_; }

    bool operator==(const KeyboardInjectionEvent&) const = default;

private:
    KeyboardInjectionEvent(Kind kind, KeyID keyID, bool down, KeyModifiers modifiers, bool isRepeat)
        : kind_(kind), keyID_(keyID), down_(down), modifiers_(modifiers), isRepeat_(isRepeat) {}

    Kind kind_;
    KeyID keyID_;
    bool down_;
    KeyModifiers modifiers_;
    bool isRepeat_;
};

// Turns the deck's key events into the ordered modifier and key steps to inject,
// so that every modifier a key needs is pressed before it and released after it.
// Modifiers arrive either as their own key events (explicit) or in the modifier
// field of an ordinary key's event (implicit, needed only while that key is held).
// fn and caps lock are never pressed or released here: they travel as flags.
//
// A plain value; not thread-safe. The owner calls it under one lock and posts the
// returned steps in order before releasing that lock.
class KeyboardModifierState {
public:
    using Events = std::vector<KeyboardInjectionEvent>;

    KeyboardModifierState() = default;

    // The steps for one key event; updates the state.
    Events handle(const KeyEvent& event);
    // Releases every held key (ascending wire code) and then every injected
    // modifier, and empties the state.
    Events releaseAll();
    // Types key once with exactly the given modifiers and puts the injected
    // modifiers back as they were. Nothing for a held key, a modifier key, fn,
    // caps lock, the system-defined keys and the input-source toggle.
    Events shortcut(KeyID key, KeyModifiers modifiers) const;

    // The side-specific modifiers whose own keys the deck holds down.
    KeyModifiers explicitModifiers() const { return explicitModifiers_; }
    // The side-specific modifiers this state has pressed on the Mac.
    KeyModifiers injectedModifiers() const { return injectedModifiers_; }
    bool isHeld(KeyID key) const { return heldKeys_.contains(key); }
    // The ordinary keys currently down, in ascending wire code.
    std::vector<KeyID> heldKeys() const;
    // Explicit modifiers joined with the implicit ones of every held key; after
    // every operation injectedModifiers() equals it.
    KeyModifiers requiredModifiers() const;

    bool operator==(const KeyboardModifierState&) const = default;

private:
    struct HeldKey {
        // Side-specific modifiers the down event asked for beyond the explicit ones.
        KeyModifiers implicitModifiers;
        // The fn and caps-lock bits of the down event.
        KeyModifiers passiveModifiers;
        bool operator==(const HeldKey&) const = default;
    };

    void reconcile(KeyModifiers passive, Events& out);

    KeyModifiers explicitModifiers_;
    KeyModifiers injectedModifiers_;
    // Ordered by wire code, the order in which releaseAll lets go of them.
    std::map<KeyID, HeldKey> heldKeys_;
};

}  // namespace tavelo
