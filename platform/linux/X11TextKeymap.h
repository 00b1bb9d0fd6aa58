#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tavelo::platform {

// The X keyboard map as typing sees it. A character the map holds is typed on
// its own key with the modifiers of its level: level 2 with Shift, levels 3 and
// 4 with the ISO_Level3_Shift key (AltGr) where the map binds one to a modifier.
// A character the map lacks is lent a spare keycode (one without any keysym);
// spare keycodes are lent in turn, the least recently used first, so that a
// keycode's keysym changes as seldom as possible while clients still resolve
// earlier presses of it. Pure bookkeeping: the poster sends the changes.
class X11TextKeymap {
public:
    // Keysyms a spare keycode gets: the same character with and without Shift.
    static constexpr uint8_t columnsPerSpareKey = 2;

    struct Stroke {
        uint8_t keycode = 0;
        bool shift = false;
        bool level3 = false;
        bool operator==(const Stroke&) const = default;
    };

    // The display's map (`perKeycode` keysyms for each keycode from
    // `minKeycode`) and the keycodes bound to a modifier. Spare keycodes keep
    // what they were lent while the map still shows it; a keycode that got other
    // keysyms from someone else is no longer spare.
    void load(uint8_t minKeycode, uint8_t perKeycode, const std::vector<uint32_t>& keysyms,
              const std::vector<uint8_t>& modifierKeycodes);

    // The key and level of a character the map holds (lent keycodes left out).
    std::optional<Stroke> mapped(char32_t scalar) const;
    // The keycode whose first keysym is `keysym` (lent keycodes left out); 0 when none.
    uint8_t keycodeOf(uint32_t keysym) const;
    bool isModifier(uint8_t keycode) const;

    // The spare keycode lent `keysym`, marked as just used.
    std::optional<uint8_t> lent(uint32_t keysym);
    // The use number of the keycode that `lend` would take next (0: never used;
    // nothing when there is no spare keycode).
    std::optional<uint64_t> nextLendLastUse() const;
    // Lends the least recently used spare keycode `keysym`; nothing without spare keycodes.
    std::optional<uint8_t> lend(uint32_t keysym);
    // The number the next use gets.
    uint64_t nextUse() const { return uses_ + 1; }
    // The keysym lent to a spare keycode; 0 when none.
    uint32_t lentKeysym(uint8_t keycode) const;
    // The spare keycodes that hold a keysym, which they lose here.
    std::vector<uint8_t> takeBackAll();
    size_t spareCount() const { return spares_.size(); }

    // The character a keysym types; 0 for keysyms that are no character
    // (functions, keypad, dead keys).
    static char32_t scalarOfKeysym(uint32_t keysym);
    // The keysym a spare keycode gets for a character: the Latin-1 keysym for
    // Latin-1, else 0x01000000 + scalar.
    static uint32_t keysymForScalar(char32_t scalar);

private:
    struct Spare {
        uint8_t keycode = 0;
        uint32_t keysym = 0;
        uint64_t lastUse = 0;
    };
    Spare* spare(uint8_t keycode);
    const Spare* spare(uint8_t keycode) const;
    const Spare* leastRecentlyUsed() const;

    uint8_t minKeycode_ = 0;
    uint8_t perKeycode_ = 0;
    std::vector<uint32_t> keysyms_;
    std::vector<uint8_t> modifierKeycodes_;
    std::unordered_map<char32_t, Stroke> characters_;
    std::vector<Spare> spares_;  // by keycode
    uint64_t uses_ = 0;
};

}  // namespace tavelo::platform
