/*
 * Works out which modifier and key steps to inject by comparing the modifiers that are needed with
 * those already pressed. handle and releaseAll first update the explicit modifiers and the
 * held-key map, then reconcile calls transition to close the gap and record the new injected set.
 * Key presses are queued after that step and key releases before it, so a key sees its modifiers
 * for its whole press. shortcut uses the same transition on a local copy and leaves the state
 * alone.
 */
#include "core/wire/KeyboardModifierState.h"

#include <array>
#include <optional>

namespace tavelo {

namespace {

struct ModifierKey {
    KeyID key;
    KeyModifiers bit;
};

// Presses go in this order, releases in reverse.
constexpr std::array<ModifierKey, 8> modifierOrder{{
    {KeyID::commandLeft, KeyModifiers::commandLeft},
    {KeyID::commandRight, KeyModifiers::commandRight},
    {KeyID::optionLeft, KeyModifiers::optionLeft},
    {KeyID::optionRight, KeyModifiers::optionRight},
    {KeyID::controlLeft, KeyModifiers::controlLeft},
    {KeyID::controlRight, KeyModifiers::controlRight},
    {KeyID::shiftLeft, KeyModifiers::shiftLeft},
    {KeyID::shiftRight, KeyModifiers::shiftRight},
}};

// Gives nothing for a key outside the table, fn and caps lock included, which is why shortcut
// tests for those two by name.
std::optional<KeyModifiers> modifierBit(KeyID key) {
    for (const auto& entry : modifierOrder) {
        if (entry.key == key) return entry.bit;
    }
    return std::nullopt;
}

// Moves injected to target (side-specific bits), pressing what is missing and
// then releasing what is extra. Each step carries the set that holds after it,
// joined with the passive bits.
void transition(KeyModifiers& injected, KeyModifiers target, KeyModifiers passive,
                KeyboardModifierState::Events& out) {
    // With commandLeft injected and shiftLeft as target, this queues shiftLeft down with 0x0041,
    // then commandLeft up with 0x0040.
    for (const auto& entry : modifierOrder) {
        if (target.contains(entry.bit) && !injected.contains(entry.bit)) {
            injected.insert(entry.bit);
            out.push_back(KeyboardInjectionEvent::modifier(entry.key, true, injected | passive));
        }
    }
    for (auto it = modifierOrder.rbegin(); it != modifierOrder.rend(); ++it) {
        if (injected.contains(it->bit) && !target.contains(it->bit)) {
            injected.remove(it->bit);
            out.push_back(KeyboardInjectionEvent::modifier(it->key, false, injected | passive));
        }
    }
}

}  // namespace

std::vector<KeyID> KeyboardModifierState::heldKeys() const {
    std::vector<KeyID> keys;
    keys.reserve(heldKeys_.size());
    for (const auto& [key, held] : heldKeys_) keys.push_back(key);
    return keys;
}

// Recomputed from every held key, so a modifier that two keys need stays required until both are
// gone.
KeyModifiers KeyboardModifierState::requiredModifiers() const {
    KeyModifiers required = explicitModifiers_;
    for (const auto& [key, held] : heldKeys_) required.insert(held.implicitModifiers);
    return required & KeyModifiers::sideSpecific;
}

void KeyboardModifierState::reconcile(KeyModifiers passive, Events& out) {
    transition(injectedModifiers_, requiredModifiers(), passive, out);
}

KeyboardModifierState::Events KeyboardModifierState::handle(const KeyEvent& event) {
    Events out;
    const KeyModifiers passive = event.modifiers & KeyModifiers::passive;

    if (const auto bit = modifierBit(event.keyID)) {
        if (event.down) {
            explicitModifiers_.insert(*bit);
        } else {
            // The modifier still stays pressed if a held key lists it as implicit.
            explicitModifiers_.remove(*bit);
        }
        reconcile(passive, out);
        return out;
    }

    if (!event.down) {
        const auto held = heldKeys_.find(event.keyID);
        // A held key is released with the fn and caps-lock flags of its latest down event, not
        // those of the release.
        const KeyModifiers flags = held != heldKeys_.end() ? held->second.passiveModifiers : passive;
        // A release of a key that is not held is still passed on: the Mac may think it is down.
        out.push_back(KeyboardInjectionEvent::key(event.keyID, false, injectedModifiers_ | flags, false));
        // Erased only after its release is queued, so that reconcile then lets go of the modifiers
        // this key alone needed.
        if (held != heldKeys_.end()) heldKeys_.erase(held);
        reconcile(passive, out);
        return out;
    }

    // Must be read before the assignment below, which makes the key held in either case.
    const bool isRepeat = heldKeys_.contains(event.keyID);
    // With shiftLeft held by its own key, a down event carrying 0x0041 stores only 0x0001 as
    // implicit, so shiftLeft follows its own key. A repeat replaces the earlier entry.
    heldKeys_[event.keyID] = HeldKey{
        .implicitModifiers = (event.modifiers & KeyModifiers::sideSpecific) - explicitModifiers_,
        .passiveModifiers = passive,
    };
    reconcile(passive, out);
    out.push_back(KeyboardInjectionEvent::key(event.keyID, true, injectedModifiers_ | passive, isRepeat));
    return out;
}

KeyboardModifierState::Events KeyboardModifierState::releaseAll() {
    Events out;
    // injectedModifiers_ is unchanged during this loop, so the keys go up while their modifiers
    // are still down.
    for (const auto& [key, held] : heldKeys_) {
        out.push_back(KeyboardInjectionEvent::key(key, false, injectedModifiers_ | held.passiveModifiers, false));
    }
    // Both sources must be empty before reconcile, or requiredModifiers would keep some modifiers
    // pressed.
    heldKeys_.clear();
    explicitModifiers_ = KeyModifiers();
    reconcile(KeyModifiers(), out);
    return out;
}

KeyboardModifierState::Events KeyboardModifierState::shortcut(KeyID key, KeyModifiers modifiers) const {
    Events out;
    // A held key is refused because the closing key-up would release it under the user. The range
    // runs from 144 to 160, which takes in the input-source toggle.
    const bool refused = heldKeys_.contains(key) || modifierBit(key).has_value() || key == KeyID::fn ||
                         key == KeyID::capsLock ||
                         (rawValue(key) >= rawValue(KeyID::brightnessDown) &&
                          rawValue(key) <= rawValue(KeyID::inputSourceToggle));
    if (refused) return out;

    const KeyModifiers wanted = modifiers & KeyModifiers::sideSpecific;
    const KeyModifiers passive = modifiers & KeyModifiers::passive;
    const KeyModifiers before = injectedModifiers_;
    const KeyModifiers flags = modifiers & KeyModifiers::defined;
    KeyModifiers injected = before;

    // With shiftLeft injected and commandLeft wanted, the steps are shiftLeft up, commandLeft
    // down, key down, key up, commandLeft up, shiftLeft down. A modifier in both sets is never
    // touched.
    transition(injected, before & wanted, passive, out);  // let go of what must not be down
    transition(injected, wanted, passive, out);           // press what is missing
    out.push_back(KeyboardInjectionEvent::key(key, true, flags, false));
    out.push_back(KeyboardInjectionEvent::key(key, false, flags, false));
    transition(injected, before & wanted, KeyModifiers(), out);  // release what was pressed for it
    transition(injected, before, KeyModifiers(), out);           // and press again what was let go
    return out;
}

}  // namespace tavelo
