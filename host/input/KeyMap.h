#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "core/wire/KeyID.h"

namespace tavelo {

// Translates the deck's key identifiers and modifier sets into what the Mac's
// event system needs: virtual key codes (ANSI layout) for ordinary and modifier
// keys, auxiliary-control key types for media and brightness keys, and event
// flags. Constant tables, built once on first use.
class KeyMap {
public:
    KeyMap() = delete;

    // Event flags of the Mac's event system.
    static constexpr uint64_t flagCommand = 0x100000;
    static constexpr uint64_t flagOption = 0x80000;
    static constexpr uint64_t flagControl = 0x40000;
    static constexpr uint64_t flagShift = 0x20000;
    static constexpr uint64_t flagSecondaryFn = 0x800000;
    static constexpr uint64_t flagAlphaShift = 0x10000;
    static constexpr uint64_t flagNumericPad = 0x200000;
    static constexpr uint64_t deviceLeftControl = 0x1;
    static constexpr uint64_t deviceLeftShift = 0x2;
    static constexpr uint64_t deviceRightShift = 0x4;
    static constexpr uint64_t deviceLeftCommand = 0x8;
    static constexpr uint64_t deviceRightCommand = 0x10;
    static constexpr uint64_t deviceLeftOption = 0x20;
    static constexpr uint64_t deviceRightOption = 0x40;
    static constexpr uint64_t deviceRightControl = 0x2000;

    // Virtual key code of every key that is posted as a key (83 keys).
    static const std::map<KeyID, uint16_t>& ordinary();
    // Auxiliary-control key type of the media and brightness keys (8 keys).
    static const std::map<KeyID, int32_t>& systemDefined();

    static std::optional<uint16_t> ordinaryCode(KeyID key);
    static std::optional<int32_t> systemKeyType(KeyID key);

    // Event flags for a modifier set; 0 for the empty set.
    static uint64_t flags(KeyModifiers modifiers);
    // Flags added to every event of a particular key: alpha shift for caps lock,
    // numeric pad and secondary function for the arrows.
    static uint64_t extraFlags(KeyID key);
};

}  // namespace tavelo
