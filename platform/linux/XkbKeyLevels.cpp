/*
 * Turns the server's XKB map into symbols and chosen levels for each key and group. readXkbKeys
 * fetches the reply and checks its header, then parseXkbKeys walks the bytes once, key types first
 * because the keys refer to them by index. A count that runs past the bytes ends the parse with no
 * result instead of a partial list.
 */
#include "platform/linux/XkbKeyLevels.h"

#include <xcb/xcb.h>
// The XKB header names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tavelo::platform {

namespace {

struct KeyType {
    // The modifiers this type looks at; others are masked off before its entries are compared.
    uint8_t modsMask = 0;
    std::vector<std::pair<uint8_t, uint8_t>> entries;  // active entries: modifiers, level
};

// Copies the bytes because the pointer need not be aligned; the value is in host byte order, which
// xcb asks the server for.
uint16_t readU16(const uint8_t* p) {
    uint16_t value = 0;
    std::memcpy(&value, p, sizeof value);
    return value;
}

uint32_t readU32(const uint8_t* p) {
    uint32_t value = 0;
    std::memcpy(&value, p, sizeof value);
    return value;
}

}  // namespace

// Also true for a key with no groups, or whose groups have no symbols.
bool XkbKey::empty() const {
    return std::all_of(groups.begin(), groups.end(), [](const Group& g) {
        return std::all_of(g.symbols.begin(), g.symbols.end(), [](uint32_t s) { return s == 0; });
    });
}

std::optional<std::vector<XkbKey>> parseXkbKeys(const uint8_t* data, size_t size, uint8_t nTypes, uint8_t nKeys,
                                                uint8_t level3Mask) {
    // Key types: mask, modifiers, virtual modifiers (2), levels, entries,
    // whether modifiers are preserved, a pad; then 8 bytes per entry (active,
    // mask, level, modifiers, virtual modifiers, pad) and 4 per preserve entry.
    std::vector<KeyType> types;
    size_t offset = 0;
    for (unsigned t = 0; t < nTypes; ++t) {
        if (offset + 8 > size) return std::nullopt;
        KeyType type;
        type.modsMask = data[offset];
        const uint8_t entries = data[offset + 5];
        const bool preserve = data[offset + 6] != 0;
        offset += 8;
        // With preserved modifiers each entry takes 8 + 4 bytes, so two entries take 24. Checking
        // the whole block here keeps the entry reads below within the data.
        if (offset + size_t{entries} * (preserve ? 12 : 8) > size) return std::nullopt;
        for (unsigned e = 0; e < entries; ++e) {
            const uint8_t* entry = data + offset + e * 8;
            if (entry[0] != 0) type.entries.emplace_back(entry[1], entry[2]);
        }
        offset += size_t{entries} * (preserve ? 12 : 8);
        types.push_back(std::move(type));
    }
    // Key symbol maps: four type indexes, group info, width, the symbol count,
    // the symbols (width per group).
    std::vector<XkbKey> keys;
    for (unsigned k = 0; k < nKeys; ++k) {
        if (offset + 8 > size) return std::nullopt;
        const uint8_t* map = data + offset;
        // The low four bits hold the group count, capped at 4 because the record has only four
        // type indexes.
        const unsigned groups = std::min<unsigned>(map[4] & 0x0F, 4);
        const unsigned width = map[5];
        const uint16_t count = readU16(map + 6);
        offset += 8;
        // Two groups of width 2 need at least 4 symbols, 16 bytes. Both tests are needed: the
        // first keeps the symbols within the data, the second keeps the group and level index
        // within the symbols.
        if (offset + size_t{count} * 4 > size || count < groups * width) return std::nullopt;
        XkbKey key;
        for (unsigned g = 0; g < groups; ++g) {
            if (map[g] >= types.size()) return std::nullopt;
            const KeyType& type = types[map[g]];
            XkbKey::Group group;
            for (unsigned l = 0; l < width; ++l) group.symbols.push_back(readU32(data + offset + (g * width + l) * 4));
            for (unsigned mods = 0; mods < 4; ++mods) {
                const bool altGr = (mods & 2) != 0;
                if (altGr && level3Mask == 0) {
                    group.levelFor[mods] = XkbKey::unreachable;
                    continue;
                }
                const uint8_t state =
                    static_cast<uint8_t>(((mods & 1) != 0 ? XCB_MOD_MASK_SHIFT : 0) | (altGr ? level3Mask : 0));
                // With a type that looks only at Shift (0x01) and AltGr on 0x80, Shift+AltGr gives
                // state 0x81 and chosen 0x01, the same level as Shift alone. AltGr alone gives 0,
                // and without a matching entry the level stays 0.
                const uint8_t chosen = state & type.modsMask;
                uint8_t level = 0;
                for (const auto& [entryMods, entryLevel] : type.entries) {
                    if (entryMods == chosen) {
                        level = entryLevel;
                        break;
                    }
                }
                // A type may name a level this key has no symbol for; marking it unreachable keeps
                // the level a valid index into `symbols`.
                group.levelFor[mods] = level < width ? level : XkbKey::unreachable;
            }
            key.groups.push_back(std::move(group));
        }
        offset += size_t{count} * 4;
        keys.push_back(std::move(key));
    }
    return keys;
}

std::optional<std::vector<XkbKey>> readXkbKeys(xcb_connection_t* c, uint8_t minKeycode, uint8_t level3Mask) {
    constexpr uint16_t parts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS;
    std::unique_ptr<xcb_xkb_get_map_reply_t, decltype(&std::free)> map(
        xcb_xkb_get_map_reply(c,
                              xcb_xkb_get_map(c, XCB_XKB_ID_USE_CORE_KBD, parts, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                              0, 0, 0, 0),
                              nullptr),
        &std::free);
    // Type indexes count from type 0 and the result is indexed from `minKeycode`, so a reply that
    // starts elsewhere would shift every lookup.
    if (!map || (map->present & parts) != parts || map->firstType != 0 || map->firstKeySym != minKeycode) {
        return std::nullopt;
    }
    // `length` counts 4-byte units beyond the first 32 bytes, so 10 means 72 in all. The check
    // below keeps the subtraction from wrapping around.
    const size_t replySize = 32 + size_t{map->length} * 4;
    if (replySize < sizeof(xcb_xkb_get_map_reply_t)) return std::nullopt;
    return parseXkbKeys(reinterpret_cast<const uint8_t*>(map.get() + 1), replySize - sizeof(xcb_xkb_get_map_reply_t),
                        map->nTypes, map->nKeySyms, level3Mask);
}

}  // namespace tavelo::platform
