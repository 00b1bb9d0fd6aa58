#include "platform/linux/X11TextKeymap.h"

#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>

namespace tavelo::platform {

namespace {

// Core map columns of the first group: levels 1 and 2, then levels 3 and 4
// (columns 2 and 3 belong to the second group).
constexpr size_t kLevelColumns[] = {0, 1, 4, 5};

// Keycode 8 is no key of a PC keyboard: XKB and Xlib treat it as outside the
// keyboard, so a keysym put there is not seen.
constexpr uint8_t kLowestSpareKeycode = 8;

}  // namespace

char32_t X11TextKeymap::scalarOfKeysym(uint32_t keysym) {
    // Dead keys, functions and the keypad are no characters to type.
    if (keysym == 0 || (keysym >= 0xFE00 && keysym <= 0xFFFF)) return 0;
    const uint32_t scalar = xkb_keysym_to_utf32(keysym);
    if (scalar < 0x20 || scalar == 0x7F) return 0;
    return scalar;
}

uint32_t X11TextKeymap::keysymForScalar(char32_t scalar) {
    if ((scalar >= 0x20 && scalar <= 0x7E) || (scalar >= 0xA0 && scalar <= 0xFF)) return scalar;
    return 0x01000000u | static_cast<uint32_t>(scalar);
}

size_t X11TextKeymap::Spare::used() const {
    return static_cast<size_t>(std::count_if(slots.begin(), slots.end(), [](uint32_t k) { return k != 0; }));
}

bool X11TextKeymap::Spare::holds(uint32_t keysym) const {
    return keysym != 0 && std::find(slots.begin(), slots.end(), keysym) != slots.end();
}

X11TextKeymap::Spare* X11TextKeymap::spare(uint8_t keycode) {
    auto it = std::find_if(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.keycode == keycode; });
    return it == spares_.end() ? nullptr : &*it;
}

const X11TextKeymap::Spare* X11TextKeymap::spare(uint8_t keycode) const {
    return const_cast<X11TextKeymap*>(this)->spare(keycode);
}

void X11TextKeymap::setGroups(uint8_t groups) {
    groups_ = std::clamp<uint8_t>(groups, 1, maximumGroups);
    for (auto& s : spares_) s.slots.resize(slotsPerSpareKey(), 0);
}

void X11TextKeymap::load(uint8_t minKeycode, uint8_t perKeycode, const std::vector<uint32_t>& keysyms,
                         const std::vector<uint8_t>& modifierKeycodes) {
    minKeycode_ = minKeycode;
    perKeycode_ = perKeycode;
    keysyms_ = keysyms;
    modifierKeycodes_ = modifierKeycodes;
    characters_.clear();
    const size_t keycodes = perKeycode == 0 ? 0 : keysyms.size() / perKeycode;

    std::vector<Spare> spares;
    for (size_t index = 0; index < keycodes; ++index) {
        const auto keycode = static_cast<uint8_t>(minKeycode + index);
        if (keycode <= kLowestSpareKeycode) continue;
        const uint32_t* row = &keysyms[index * perKeycode];
        const Spare* known = spare(keycode);
        // The server may show a lent row in its own arrangement of groups and
        // levels: what counts is that nothing but the lent keysyms is there.
        bool ours = true;
        for (size_t column = 0; column < perKeycode; ++column) {
            if (row[column] != 0 && !(known && known->holds(row[column]))) ours = false;
        }
        if (!ours) continue;
        if (known) {
            spares.push_back(*known);
        } else {
            spares.push_back({keycode, std::vector<uint32_t>(slotsPerSpareKey(), 0), 0});
        }
    }
    spares_ = std::move(spares);

    // The AltGr levels only where a key of ISO_Level3_Shift is bound to a modifier.
    const uint8_t level3 = keycodeOf(XK_ISO_Level3_Shift);
    const bool hasLevel3 = level3 != 0 && isModifier(level3);
    for (size_t column : kLevelColumns) {
        if (column >= perKeycode || (column >= 4 && !hasLevel3)) continue;
        for (size_t index = 0; index < keycodes; ++index) {
            const auto keycode = static_cast<uint8_t>(minKeycode + index);
            if (spare(keycode)) continue;
            const char32_t scalar = scalarOfKeysym(keysyms[index * perKeycode + column]);
            if (scalar == 0) continue;
            characters_.try_emplace(scalar, Stroke{keycode, column % 2 == 1, column >= 4, 0});
        }
    }
}

std::optional<X11TextKeymap::Stroke> X11TextKeymap::mapped(char32_t scalar) const {
    auto it = characters_.find(scalar);
    if (it == characters_.end()) return std::nullopt;
    return it->second;
}

uint8_t X11TextKeymap::keycodeOf(uint32_t keysym) const {
    if (perKeycode_ == 0) return 0;
    const size_t keycodes = keysyms_.size() / perKeycode_;
    for (size_t index = 0; index < keycodes; ++index) {
        const auto keycode = static_cast<uint8_t>(minKeycode_ + index);
        if (keysyms_[index * perKeycode_] == keysym && !spare(keycode)) return keycode;
    }
    return 0;
}

bool X11TextKeymap::isModifier(uint8_t keycode) const {
    return keycode != 0 &&
           std::find(modifierKeycodes_.begin(), modifierKeycodes_.end(), keycode) != modifierKeycodes_.end();
}

std::optional<X11TextKeymap::Stroke> X11TextKeymap::lent(uint32_t keysym) {
    for (auto& s : spares_) {
        for (size_t slot = 0; slot < s.slots.size(); ++slot) {
            if (s.slots[slot] != keysym || keysym == 0) continue;
            s.lastUse = ++uses_;
            return Stroke{s.keycode, slot % levelsPerGroup == 1, false, static_cast<uint8_t>(slot / levelsPerGroup)};
        }
    }
    return std::nullopt;
}

namespace {

std::vector<uint32_t> distinctKeysyms(const std::vector<uint32_t>& keysyms) {
    std::vector<uint32_t> out;
    for (uint32_t k : keysyms) {
        if (k != 0 && std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
    }
    return out;
}

}  // namespace

bool X11TextKeymap::canLend(const std::vector<uint32_t>& keysyms) const {
    size_t missing = 0;
    for (uint32_t k : distinctKeysyms(keysyms)) {
        if (std::none_of(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.holds(k); })) ++missing;
    }
    if (missing == 0) return true;
    // At most: the free slots of keycodes holding a character of the text, and
    // every slot of the others.
    size_t room = 0;
    for (const auto& s : spares_) {
        const bool needed = std::any_of(keysyms.begin(), keysyms.end(), [&](uint32_t k) { return s.holds(k); });
        room += needed ? s.slots.size() - s.used() : s.slots.size();
    }
    return missing <= room;
}

bool X11TextKeymap::fitsFreeSlots(const std::vector<uint32_t>& keysyms) const {
    size_t missing = 0;
    for (uint32_t k : distinctKeysyms(keysyms)) {
        if (std::none_of(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.holds(k); })) ++missing;
    }
    size_t free = 0;
    for (const auto& s : spares_) free += s.slots.size() - s.used();
    return missing <= free;
}

std::optional<std::vector<uint8_t>> X11TextKeymap::lend(const std::vector<uint32_t>& keysyms) {
    std::vector<uint32_t> missing;
    for (uint32_t k : distinctKeysyms(keysyms)) {
        if (std::none_of(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.holds(k); })) {
            missing.push_back(k);
        }
    }
    if (missing.empty()) return std::vector<uint8_t>{};
    if (!canLend(keysyms)) return std::nullopt;
    auto needed = [&](const Spare& s) {
        return std::any_of(keysyms.begin(), keysyms.end(), [&](uint32_t k) { return s.holds(k); });
    };

    const std::vector<Spare> before = spares_;
    const uint64_t usesBefore = uses_;
    std::vector<uint8_t> changed;
    size_t next = 0;
    auto fill = [&](Spare& s) {
        bool touched = false;
        for (auto& slot : s.slots) {
            if (next == missing.size()) break;
            if (slot != 0) continue;
            slot = missing[next++];
            touched = true;
        }
        if (!touched) return;
        s.lastUse = ++uses_;
        changed.push_back(s.keycode);
    };
    auto byLastUse = [](std::vector<Spare*> list) {
        std::stable_sort(list.begin(), list.end(), [](const Spare* a, const Spare* b) { return a->lastUse < b->lastUse; });
        return list;
    };
    // Whole keycodes lent anew, the least recently used first, never one that
    // holds a character of this text or was just filled.
    auto lendAnew = [&] {
        std::vector<Spare*> candidates;
        for (auto& s : spares_) {
            if (s.used() > 0 && !needed(s) && std::find(changed.begin(), changed.end(), s.keycode) == changed.end()) {
                candidates.push_back(&s);
            }
        }
        for (Spare* s : byLastUse(candidates)) {
            if (next == missing.size()) break;
            std::fill(s->slots.begin(), s->slots.end(), 0);
            fill(*s);
        }
    };

    // Free slots first, the keycodes with the most of them first: each keycode
    // touched is one map change.
    std::vector<Spare*> withRoom;
    for (auto& s : spares_) {
        if (s.used() < s.slots.size()) withRoom.push_back(&s);
    }
    std::stable_sort(withRoom.begin(), withRoom.end(), [](const Spare* a, const Spare* b) {
        return a->slots.size() - a->used() > b->slots.size() - b->used();
    });
    for (Spare* s : withRoom) {
        if (next == missing.size()) break;
        fill(*s);
    }
    lendAnew();
    if (next < missing.size()) {
        // Filling the free slots of a keycode that could have been lent anew
        // cost its other slots: only the keycodes of the text keep theirs.
        spares_ = before;
        uses_ = usesBefore;
        changed.clear();
        next = 0;
        for (auto& s : spares_) {
            if (needed(s) || s.used() == 0) fill(s);
        }
        lendAnew();
    }
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    return changed;
}

std::vector<uint32_t> X11TextKeymap::lentRow(uint8_t keycode) const {
    std::vector<uint32_t> row(slotsPerSpareKey(), 0);
    const Spare* s = spare(keycode);
    if (!s) return row;
    for (size_t group = 0; group < groups_; ++group) {
        const uint32_t first = s->slots[group * levelsPerGroup];
        const uint32_t second = s->slots[group * levelsPerGroup + 1];
        if (first == 0) continue;
        row[group * levelsPerGroup] = first;
        row[group * levelsPerGroup + 1] = second != 0 ? second : first;
    }
    return row;
}

std::vector<uint8_t> X11TextKeymap::takeBackAll() {
    std::vector<uint8_t> keycodes;
    for (auto& s : spares_) {
        if (s.used() == 0) continue;
        keycodes.push_back(s.keycode);
        std::fill(s.slots.begin(), s.slots.end(), 0);
    }
    return keycodes;
}

}  // namespace tavelo::platform
