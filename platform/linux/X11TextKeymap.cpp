/*
 * Works out how to type a character on an X keyboard, from copies of the display's key tables and
 * without talking to the server. load sorts the keycodes into two stores: characters_, the strokes
 * of keys that already type something, and spares_, keycodes without keysyms whose slots can be
 * lent. mapped answers from the first store, lend and lent work on the second, and lentRow and
 * lentGroups give the keysyms a caller has to put on the display for a changed keycode. The next
 * load compares those same keysyms with the new map to decide which loans still stand. setGroups
 * fixes the slot count and so comes before any lending.
 */
#include "platform/linux/X11TextKeymap.h"

#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <functional>

namespace tavelo::platform {

namespace {

// Keycode 8 is no key of a PC keyboard: XKB and Xlib treat it as outside the
// keyboard, so a keysym put there is not seen.
constexpr uint8_t kLowestSpareKeycode = 8;

}  // namespace

// The range is shut out before the conversion because xkb_keysym_to_utf32 does give characters for
// part of it: the keypad's 1 (0xFFB1) would come back as '1' and pass for the digit key.
char32_t X11TextKeymap::scalarOfKeysym(uint32_t keysym) {
    // Dead keys, functions and the keypad are no characters to type.
    if (keysym == 0 || (keysym >= 0xFE00 && keysym <= 0xFFFF)) return 0;
    const uint32_t scalar = xkb_keysym_to_utf32(keysym);
    // A keysym without a character converts to 0 and ends here too, together with control
    // characters and DEL.
    if (scalar < 0x20 || scalar == 0x7F) return 0;
    return scalar;
}

// é (U+00E9) is its own keysym, 0xE9, while € (U+20AC) becomes 0x010020AC, the form X reserves for
// Unicode characters.
uint32_t X11TextKeymap::keysymForScalar(char32_t scalar) {
    if ((scalar >= 0x20 && scalar <= 0x7E) || (scalar >= 0xA0 && scalar <= 0xFF)) return scalar;
    return 0x01000000u | static_cast<uint32_t>(scalar);
}

size_t X11TextKeymap::Spare::used() const {
    return static_cast<size_t>(std::count_if(slots.begin(), slots.end(), [](uint32_t k) { return k != 0; }));
}

// 0 marks a free slot, so without the first test a search for 0 would succeed on a keycode with
// room left.
bool X11TextKeymap::Spare::holds(uint32_t keysym) const {
    return keysym != 0 && std::find(slots.begin(), slots.end(), keysym) != slots.end();
}

// The pointer leads into spares_ and is void once load replaces that vector. Null means that the
// keycode is not spare.
X11TextKeymap::Spare* X11TextKeymap::spare(uint8_t keycode) {
    auto it = std::find_if(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.keycode == keycode; });
    return it == spares_.end() ? nullptr : &*it;
}

const X11TextKeymap::Spare* X11TextKeymap::spare(uint8_t keycode) const {
    return const_cast<X11TextKeymap*>(this)->spare(keycode);
}

// Spares that exist already are resized too, since lentGroups indexes their slots by groups_.
// Going from two groups to one cuts slots 2 and 3 and whatever they held.
void X11TextKeymap::setGroups(uint8_t groups) {
    groups_ = std::clamp<uint8_t>(groups, 1, maximumGroups);
    for (auto& s : spares_) s.slots.resize(slotsPerSpareKey(), 0);
}

// Works in two passes: first the spare keycodes, judged against the loans known so far, then the
// characters of the remaining keys. The second pass needs the finished spare list, or lent
// characters would be recorded as keys of the map.
void X11TextKeymap::load(uint8_t minKeycode, uint8_t perKeycode, const std::vector<uint32_t>& keysyms,
                         const std::vector<uint8_t>& modifierKeycodes, const std::vector<XkbKey>& xkbKeys) {
    minKeycode_ = minKeycode;
    perKeycode_ = perKeycode;
    keysyms_ = keysyms;
    modifierKeycodes_ = modifierKeycodes;
    xkbKeys_ = xkbKeys;
    characters_.clear();
    // Guards the division for a map without columns; an incomplete last row is not counted.
    const size_t keycodes = perKeycode == 0 ? 0 : keysyms.size() / perKeycode;
    const bool withXkb = !xkbKeys_.empty();

    // Built aside because spare, lentGroups and lentRow still read the old loans during the loop.
    // Rising keycodes keep the list sorted, which spareRange relies on.
    std::vector<Spare> spares;
    for (size_t index = 0; index < keycodes; ++index) {
        const auto keycode = static_cast<uint8_t>(minKeycode + index);
        if (keycode <= kLowestSpareKeycode) continue;
        const uint32_t* row = &keysyms[index * perKeycode];
        const bool coreEmpty = std::all_of(row, row + perKeycode, [](uint32_t k) { return k == 0; });
        // With XKB the key's own groups decide and the core row is ignored; a keycode beyond the
        // XKB list counts as empty.
        const bool empty = withXkb ? index >= xkbKeys_.size() || xkbKeys_[index].empty() : coreEmpty;
        const Spare* known = spare(keycode);
        if (known && known->used() > 0 && !empty) {
            // Still lent only while the key shows exactly what it was lent.
            bool same = true;
            if (withXkb) {
                const auto lent = lentGroups(keycode);
                const auto& groups = index < xkbKeys_.size() ? xkbKeys_[index].groups : std::vector<XkbKey::Group>{};
                // Groups and levels have to match in number and order. A keycode lent only é must
                // show one group with the symbols 0xE9, 0xE9, because lentGroups repeats a lone
                // character on the second level.
                same = groups.size() == lent.size();
                for (size_t g = 0; same && g < lent.size(); ++g) {
                    same = groups[g].symbols == std::vector<uint32_t>(lent[g].begin(), lent[g].end());
                }
            } else {
                // The core row can differ from lentRow in width and arrangement, so both are
                // reduced to sorted sets: a shown row of 0xE9, 0xE9, 0, 0 and a wanted row of
                // 0xE9, 0xE9 both become 0xE9 and match.
                std::vector<uint32_t> shown(row, row + perKeycode), wanted = lentRow(keycode);
                for (auto* list : {&shown, &wanted}) {
                    std::erase(*list, 0u);
                    std::sort(list->begin(), list->end());
                    list->erase(std::unique(list->begin(), list->end()), list->end());
                }
                same = shown == wanted;
            }
            if (same) {
                spares.push_back(*known);
                continue;
            }
        }
        // A keycode that now shows other keysyms drops out here, and its loans are forgotten with
        // it.
        if (!empty) continue;
        // Free, also when it was lent before: the map shows nothing there now.
        spares.push_back({keycode, std::vector<uint32_t>(slotsPerSpareKey(), 0), known ? known->lastUse : 0});
    }
    // From here on spare answers from the new list, and the passes below use it to leave out spare
    // keycodes.
    spares_ = std::move(spares);

    if (!withXkb) {
        // The core protocol's first group: its first two columns, Shift for the second.
        for (size_t column = 0; column < std::min<size_t>(perKeycode, levelsPerGroup); ++column) {
            for (size_t index = 0; index < keycodes; ++index) {
                const auto keycode = static_cast<uint8_t>(minKeycode + index);
                if (spare(keycode)) continue;
                const char32_t scalar = scalarOfKeysym(keysyms[index * perKeycode + column]);
                // try_emplace keeps the first entry, and columns are the outer loop, so a
                // character that one key has plain and a lower keycode has shifted is typed
                // without Shift.
                if (scalar != 0) characters_.try_emplace(scalar, Stroke{keycode, column == 1, false, 0});
            }
        }
        return;
    }
    uint8_t groupCount = 0;
    for (const auto& key : xkbKeys_) groupCount = std::max(groupCount, static_cast<uint8_t>(key.groups.size()));
    for (uint8_t group = 0; group < groupCount; ++group) {
        // Asked anew for each group, since a key can show another keysym in another group. A
        // combination whose modifier no key supplies in this group is passed over below.
        const bool shift = modifierKey(XK_Shift_L, group) != 0 || modifierKey(XK_Shift_R, group) != 0;
        const bool level3 = modifierKey(XK_ISO_Level3_Shift, group) != 0;
        // The plainest way first: no modifier, Shift, AltGr, both.
        for (uint8_t mods = 0; mods < 4; ++mods) {
            // Bit 0 of mods is Shift and bit 1 is AltGr, so 3 means both; the same number indexes
            // levelFor.
            if (((mods & 1) != 0 && !shift) || ((mods & 2) != 0 && !level3)) continue;
            for (size_t index = 0; index < xkbKeys_.size(); ++index) {
                const auto keycode = static_cast<uint8_t>(minKeycode + index);
                // A key with fewer groups is skipped here: its own groups had their turn in
                // earlier rounds.
                if (group >= xkbKeys_[index].groups.size() || spare(keycode)) continue;
                const XkbKey::Group& keyGroup = xkbKeys_[index].groups[group];
                const uint8_t level = keyGroup.levelFor[mods];
                if (level >= keyGroup.symbols.size()) continue;
                const char32_t scalar = scalarOfKeysym(keyGroup.symbols[level]);
                if (scalar == 0) continue;
                // The first entry stays, and groups are the outermost loop: a character reached
                // with AltGr in the first group beats the same one reached plainly in the second,
                // which spares a change of group.
                characters_.try_emplace(scalar, Stroke{keycode, (mods & 1) != 0, (mods & 2) != 0, group});
            }
        }
    }
}

// Without XKB only the first group can be answered, from the core map's first column. The key must
// also be bound to a modifier, as one that merely shows the keysym would not change the level.
uint8_t X11TextKeymap::modifierKey(uint32_t keysym, uint8_t group) const {
    if (xkbKeys_.empty()) return group == 0 && isModifier(keycodeOf(keysym)) ? keycodeOf(keysym) : 0;
    for (size_t index = 0; index < xkbKeys_.size(); ++index) {
        const auto& groups = xkbKeys_[index].groups;
        // Also keeps the modulo below from dividing by zero. Group 3 on a key with two groups
        // gives 3 % 2 = 1, its second group.
        if (groups.empty()) continue;
        // A group beyond the key's own wraps around, as XKB does by default.
        const auto& shown = groups[group % groups.size()];
        const auto keycode = static_cast<uint8_t>(minKeycode_ + index);
        if (!shown.symbols.empty() && shown.symbols[0] == keysym && isModifier(keycode)) return keycode;
    }
    return 0;
}

// Takes the two ends of the sorted list; keycodes between them need not be spare.
std::pair<uint8_t, uint8_t> X11TextKeymap::spareRange() const {
    if (spares_.empty()) return {0, 0};
    return {spares_.front().keycode, spares_.back().keycode};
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

// 0 stands for no key throughout this class, and X modifier maps pad their unused places with 0,
// so it must not count as a match.
bool X11TextKeymap::isModifier(uint8_t keycode) const {
    return keycode != 0 &&
           std::find(modifierKeycodes_.begin(), modifierKeycodes_.end(), keycode) != modifierKeycodes_.end();
}

// Slot 3 is 3 / 2 = group 1 and 3 % 2 = 1, so Shift. The new lastUse stamp moves the keycode to
// the back of the queue when lend looks for one to lend anew.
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

// Keeps the order of first appearance, so slots are filled in the order of the text.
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
        // With two spare keycodes of two slots, one holding only a and the other full of
        // characters foreign to the text, the text a, b, c, d lacks three: the first adds 1, the
        // second 2, and it just fits.
        room += needed ? s.slots.size() - s.used() : s.slots.size();
    }
    return missing <= room;
}

// When this is false but canLend is true, lend has to take a keycode away from characters lent
// earlier.
bool X11TextKeymap::fitsFreeSlots(const std::vector<uint32_t>& keysyms) const {
    size_t missing = 0;
    for (uint32_t k : distinctKeysyms(keysyms)) {
        if (std::none_of(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.holds(k); })) ++missing;
    }
    size_t free = 0;
    for (const auto& s : spares_) free += s.slots.size() - s.used();
    return missing <= free;
}

// Tries to fill free slots first and starts over with a stricter choice if that falls short. The
// second attempt has just the room canLend counted, so once that check has passed all the missing
// keysyms find a slot.
std::optional<std::vector<uint8_t>> X11TextKeymap::lend(const std::vector<uint32_t>& keysyms) {
    std::vector<uint32_t> missing;
    for (uint32_t k : distinctKeysyms(keysyms)) {
        if (std::none_of(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.holds(k); })) {
            missing.push_back(k);
        }
    }
    if (missing.empty()) return std::vector<uint8_t>{};
    if (!canLend(keysyms)) return std::nullopt;
    // Looks at the slots as they are when called. A keycode that was empty and got a character of
    // this text in its first group is therefore needed afterwards, and its later groups stay open
    // to the second attempt.
    auto needed = [&](const Spare& s) {
        return std::any_of(keysyms.begin(), keysyms.end(), [&](uint32_t k) { return s.holds(k); });
    };

    const std::vector<Spare> before = spares_;
    const uint64_t usesBefore = uses_;
    std::vector<uint8_t> changed;
    size_t next = 0;
    // The free slots of one group of a keycode, or of all its groups.
    auto fill = [&](Spare& s, std::optional<size_t> group = std::nullopt) {
        bool touched = false;
        for (size_t slot = 0; slot < s.slots.size(); ++slot) {
            if (next == missing.size()) break;
            if (s.slots[slot] != 0 || (group && slot / levelsPerGroup != *group)) continue;
            s.slots[slot] = missing[next++];
            touched = true;
        }
        // A keycode that got nothing keeps its age and is not reported as changed.
        if (!touched) return;
        s.lastUse = ++uses_;
        changed.push_back(s.keycode);
    };
    // Group by group across the keycodes: the first group of every spare
    // keycode before any second group.
    auto fillByGroup = [&](const std::function<bool(const Spare&)>& which) {
        for (size_t group = 0; group < groups_ && next < missing.size(); ++group) {
            for (auto& s : spares_) {
                if (which(s)) fill(s, group);
            }
        }
    };
    // The stable sort leaves keycodes with equal stamps in keycode order.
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
            // The whole keycode is emptied, and only while keysyms are still waiting, so no loan
            // is dropped without a use for its place.
            std::fill(s->slots.begin(), s->slots.end(), 0);
            fill(*s);
        }
    };

    // Free slots first.
    fillByGroup([](const Spare&) { return true; });
    lendAnew();
    // Say two keycodes of two slots hold a and b, one each, and the text is c, d, e. The first
    // attempt puts c beside a and d beside b, and e finds no keycode left to lend anew. The second
    // empties the first keycode for c and d and the other for e.
    if (next < missing.size()) {
        // Filling the free slots of a keycode that could have been lent anew
        // cost its other slots: only the keycodes of the text keep theirs.
        spares_ = before;
        uses_ = usesBefore;
        changed.clear();
        next = 0;
        fillByGroup([&](const Spare& s) { return needed(s) || s.used() == 0; });
        lendAnew();
    }
    // fill reports a keycode once for each group it touches, hence the duplicates.
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    return changed;
}

// Slots a, b, c, 0 give the groups (a, b) and (c, c). Testing only the first slot of a group is
// enough, because fill goes upward and takes it before the second.
std::vector<std::array<uint32_t, 2>> X11TextKeymap::lentGroups(uint8_t keycode) const {
    std::vector<std::array<uint32_t, 2>> groups;
    const Spare* s = spare(keycode);
    if (!s) return groups;
    size_t used = 0;
    for (size_t group = 0; group < groups_; ++group) {
        if (s->slots[group * levelsPerGroup] != 0) used = group + 1;
    }
    for (size_t group = 0; group < used; ++group) {
        const uint32_t first = s->slots[group * levelsPerGroup];
        const uint32_t second = s->slots[group * levelsPerGroup + 1];
        groups.push_back({first, second != 0 ? second : first});
    }
    return groups;
}

// Has the full width whatever is used: with two groups, a lone a gives a, a, 0, 0.
std::vector<uint32_t> X11TextKeymap::lentRow(uint8_t keycode) const {
    std::vector<uint32_t> row(slotsPerSpareKey(), 0);
    const auto groups = lentGroups(keycode);
    for (size_t group = 0; group < groups.size(); ++group) {
        row[group * levelsPerGroup] = groups[group][0];
        row[group * levelsPerGroup + 1] = groups[group][1];
    }
    return row;
}

// Changes only the records here. The keycodes stay spare, and lentRow then gives zeros for the
// returned ones, which is the row that clears them on the display.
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
