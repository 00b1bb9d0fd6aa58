#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/linux/XkbKeyLevels.h"

namespace tavelo::platform {

// The X keyboard map as typing sees it. A character the map holds is typed on
// its own key in the group and level XKB gives it, with that group locked and
// the modifiers the key's type asks for that level (Shift, and the
// ISO_Level3_Shift key, AltGr, where the map binds one to a modifier); the
// first group, then the first level that has it, wins. Without XKB only the
// core map's first two columns count. A character the map lacks is lent a
// slot of a spare keycode (one without any keysym). A spare keycode has
// `groups` keyboard groups of two levels, so it holds up to 2 × groups
// characters; the character of a slot is typed with that group locked and
// Shift for the second level. The first group's slots of all spare keycodes
// are lent before any other group's: clients that read only the core map see
// the first group alone. A map that no longer shows what a keycode was lent
// (another keyboard map loaded) frees its slots. A slot keeps its character
// until the keycode is taken back or, when a text needs more slots than are
// free, the whole keycode is lent anew (the least recently used first, never
// one holding a character of that text): presses of a keycode that clients
// have not looked up yet keep their meaning. Pure bookkeeping: the poster
// sends the changes.
class X11TextKeymap {
public:
    static constexpr uint8_t levelsPerGroup = 2;
    static constexpr uint8_t maximumGroups = 4;

    struct Stroke {
        uint8_t keycode = 0;
        bool shift = false;
        bool level3 = false;
        uint8_t group = 0;  // the keyboard group (0 = the first) the key is typed in
        bool operator==(const Stroke&) const = default;
    };

    // The display's map (`perKeycode` keysyms for each keycode from
    // `minKeycode`, and its XKB keys from `minKeycode` on where the server has
    // XKB) and the keycodes bound to a modifier. Spare keycodes keep what they
    // were lent while the map shows exactly that on them; an empty one is free
    // again, and a keycode that got other keysyms is no longer spare.
    void load(uint8_t minKeycode, uint8_t perKeycode, const std::vector<uint32_t>& keysyms,
              const std::vector<uint8_t>& modifierKeycodes, const std::vector<XkbKey>& xkbKeys = {});
    // How many groups a spare keycode is lent with (1 to maximumGroups; 1 when
    // the display cannot lock a group). Set before anything is lent.
    void setGroups(uint8_t groups);
    uint8_t groups() const { return groups_; }
    size_t slotsPerSpareKey() const { return static_cast<size_t>(groups_) * levelsPerGroup; }

    // The key and level of a character the map holds (lent keycodes left out).
    std::optional<Stroke> mapped(char32_t scalar) const;
    // The keycode whose first keysym is `keysym` (lent keycodes left out); 0 when none.
    uint8_t keycodeOf(uint32_t keysym) const;
    bool isModifier(uint8_t keycode) const;
    // A key bound to a modifier whose first level shows `keysym` when `group`
    // is the keyboard's group; 0 when none.
    uint8_t modifierKey(uint32_t keysym, uint8_t group) const;
    // The lowest and highest spare keycode (0, 0 when there is none).
    std::pair<uint8_t, uint8_t> spareRange() const;
    bool isSpare(uint8_t keycode) const { return spare(keycode) != nullptr; }

    // The stroke of a keysym lent to a spare keycode, marked as just used.
    std::optional<Stroke> lent(uint32_t keysym);
    // Whether all these keysyms can be lent at the same time (those already
    // lent count as they are), lending keycodes anew where needed.
    bool canLend(const std::vector<uint32_t>& keysyms) const;
    // Whether the keysyms not lent yet fit the free slots: lent without
    // taking a slot from a character lent before.
    bool fitsFreeSlots(const std::vector<uint32_t>& keysyms) const;
    // Lends the keysyms not lent yet, all at once: the keycodes whose keysyms
    // change (sorted; empty when all were lent). Nothing, and no change, when
    // they do not fit.
    std::optional<std::vector<uint8_t>> lend(const std::vector<uint32_t>& keysyms);
    // The keysyms a spare keycode gets, two levels per group (a level without
    // a character of its own repeats the first, so that a core map change
    // leaves the level alone), nothing for unused groups; all 0 when the
    // keycode holds nothing.
    std::vector<uint32_t> lentRow(uint8_t keycode) const;
    // The groups a spare keycode is given, up to the last one used, two levels each.
    std::vector<std::array<uint32_t, 2>> lentGroups(uint8_t keycode) const;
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
        std::vector<uint32_t> slots;  // slotsPerSpareKey entries, 0 = free; group g level l at 2g + l
        uint64_t lastUse = 0;
        size_t used() const;
        bool holds(uint32_t keysym) const;
    };
    Spare* spare(uint8_t keycode);
    const Spare* spare(uint8_t keycode) const;

    uint8_t minKeycode_ = 0;
    uint8_t perKeycode_ = 0;
    uint8_t groups_ = 1;
    std::vector<uint32_t> keysyms_;
    std::vector<uint8_t> modifierKeycodes_;
    std::vector<XkbKey> xkbKeys_;
    std::unordered_map<char32_t, Stroke> characters_;
    std::vector<Spare> spares_;  // by keycode
    uint64_t uses_ = 0;
};

}  // namespace tavelo::platform
