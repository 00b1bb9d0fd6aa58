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

X11TextKeymap::Spare* X11TextKeymap::spare(uint8_t keycode) {
    auto it = std::find_if(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.keycode == keycode; });
    return it == spares_.end() ? nullptr : &*it;
}

const X11TextKeymap::Spare* X11TextKeymap::spare(uint8_t keycode) const {
    return const_cast<X11TextKeymap*>(this)->spare(keycode);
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
        const uint32_t* row = &keysyms[index * perKeycode];
        const Spare* known = spare(keycode);
        const uint32_t lentKeysym = known ? known->keysym : 0;
        bool empty = true, holdsLent = lentKeysym != 0 && row[0] == lentKeysym;
        for (size_t column = 0; column < perKeycode; ++column) {
            if (row[column] != 0) empty = false;
            if (row[column] != 0 && row[column] != lentKeysym) holdsLent = false;
        }
        if (empty && keycode > kLowestSpareKeycode) {
            spares.push_back({keycode, 0, known ? known->lastUse : 0});
        } else if (holdsLent) {
            spares.push_back(*known);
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
            characters_.try_emplace(scalar, Stroke{keycode, column % 2 == 1, column >= 4});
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

std::optional<uint8_t> X11TextKeymap::lent(uint32_t keysym) {
    for (auto& s : spares_) {
        if (s.keysym == keysym) {
            s.lastUse = ++uses_;
            return s.keycode;
        }
    }
    return std::nullopt;
}

const X11TextKeymap::Spare* X11TextKeymap::leastRecentlyUsed() const {
    const Spare* best = nullptr;
    for (const auto& s : spares_) {
        if (!best || s.lastUse < best->lastUse) best = &s;
    }
    return best;
}

std::optional<uint64_t> X11TextKeymap::nextLendLastUse() const {
    const Spare* next = leastRecentlyUsed();
    if (!next) return std::nullopt;
    return next->lastUse;
}

std::optional<uint8_t> X11TextKeymap::lend(uint32_t keysym) {
    auto* next = const_cast<Spare*>(leastRecentlyUsed());
    if (!next) return std::nullopt;
    next->keysym = keysym;
    next->lastUse = ++uses_;
    return next->keycode;
}

uint32_t X11TextKeymap::lentKeysym(uint8_t keycode) const {
    const Spare* s = spare(keycode);
    return s ? s->keysym : 0;
}

std::vector<uint8_t> X11TextKeymap::takeBackAll() {
    std::vector<uint8_t> keycodes;
    for (auto& s : spares_) {
        if (s.keysym == 0) continue;
        keycodes.push_back(s.keycode);
        s.keysym = 0;
    }
    return keycodes;
}

}  // namespace tavelo::platform
