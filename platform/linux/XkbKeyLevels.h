#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct xcb_connection_t;

namespace tavelo::platform {

// One key as the server's XKB map has it: for each of its groups, the
// symbols by level and the level that no modifier, Shift, AltGr (the
// modifier the ISO_Level3_Shift key sets) and Shift+AltGr choose through the
// group's key type. The core map cannot say this: it lists the first two
// levels of the first two groups, then the further levels, so on a key with
// two levels its columns 5 and 6 hold another group's symbols.
struct XkbKey {
    static constexpr uint8_t unreachable = 0xFF;
    struct Group {
        std::vector<uint32_t> symbols;  // by level
        // By modifiers: bit 0 Shift, bit 1 AltGr; `unreachable` without an AltGr modifier.
        std::array<uint8_t, 4> levelFor{};
        bool operator==(const Group&) const = default;
    };
    std::vector<Group> groups;
    bool empty() const;
    bool operator==(const XkbKey&) const = default;
};

// The XKB keys of a `GetMap` reply's key types and key symbols (the bytes
// after its fixed part), one per keycode from `firstKeycode`; nothing when
// the bytes do not hold what the counts say. `level3Mask`: the real modifier
// of the ISO_Level3_Shift key (0: none).
std::optional<std::vector<XkbKey>> parseXkbKeys(const uint8_t* data, size_t size, uint8_t nTypes, uint8_t nKeys,
                                                uint8_t level3Mask);

// The core keyboard's XKB keys from `minKeycode` on; nothing when the server
// does not answer with them.
std::optional<std::vector<XkbKey>> readXkbKeys(xcb_connection_t* connection, uint8_t minKeycode, uint8_t level3Mask);

}  // namespace tavelo::platform
