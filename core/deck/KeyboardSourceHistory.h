#pragma once

namespace tavelo {

// Which keyboard the user had in front of them, the platform's own or the deck's
// drawn one, so that the same one comes back after the keyboard area was minimised.
struct KeyboardSourceHistory {
    enum class Source { system, drawn };

    Source source;

    // The platform keyboard on a phone, the drawn one elsewhere.
    explicit KeyboardSourceHistory(bool isPhone) : source(isPhone ? Source::system : Source::drawn) {}

    // Whether the keyboard area starts hidden: only off a phone, as saved.
    static bool initiallyHidden(bool isPhone, bool savedHidden) { return !isPhone && savedHidden; }

    // Notes the keyboard in use as the area is minimised; an area already hidden
    // with neither system keyboard nor system trackpad active changes nothing.
    void rememberForMinimization(bool systemKeyboardActive, bool systemTrackpadActive, bool alreadyHidden);

    // The keyboard to bring back: the system one only when remembered and allowed now.
    Source sourceForRestoration(bool systemKeyboardAllowed) const;

    bool operator==(const KeyboardSourceHistory&) const = default;
};

}  // namespace tavelo
