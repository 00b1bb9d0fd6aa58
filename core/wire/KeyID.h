#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace tavelo {

// The platform-neutral key vocabulary. The value of each case is its 16-bit wire
// code; the codes are grouped by kind with gaps between the groups, and the
// cases are declared in wire-code order.
enum class KeyID : uint16_t {
    a = 1, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s, t, u, v, w, x, y, z,
    d0 = 48, d1, d2, d3, d4, d5, d6, d7, d8, d9,
    minus = 64, equal, leftBracket, rightBracket, backslash, semicolon, quote, grave, comma, period, slash,
    // `return` and `delete` are C++ keywords, hence the trailing underscore.
    space = 80, return_, tab, delete_, forwardDelete, escape,
    commandLeft = 96, commandRight, optionLeft, optionRight, controlLeft, controlRight, shiftLeft, shiftRight, fn,
    capsLock,
    arrowLeft = 112, arrowRight, arrowUp, arrowDown, home, end, pageUp, pageDown,
    f1 = 128, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12,
    brightnessDown = 144, brightnessUp, missionControl, spotlight, dictation, doNotDisturb, mediaPrevious,
    mediaPlayPause, mediaNext, mute, volumeDown, volumeUp, eject, voiceInput,
    inputSourceToggle = 160,
};

constexpr uint16_t rawValue(KeyID key) { return static_cast<uint16_t>(key); }

namespace detail {
struct KeyCodeRange {
    uint16_t first;
    uint16_t count;
};
inline constexpr std::array<KeyCodeRange, 9> keyCodeRanges{{
    {1, 26}, {48, 10}, {64, 11}, {80, 6}, {96, 10}, {112, 8}, {128, 12}, {144, 14}, {160, 1},
}};
}  // namespace detail

// The key with that wire code, or nothing for an unassigned code.
constexpr std::optional<KeyID> keyIDFromRaw(uint16_t raw) {
    for (const auto& range : detail::keyCodeRanges) {
        if (raw >= range.first && raw - range.first < range.count) return static_cast<KeyID>(raw);
    }
    return std::nullopt;
}

// The special-function keys (brightnessDown to voiceInput) that are injected as
// system and media functions, never as ordinary key codes.
constexpr bool isSystemDefined(KeyID key) {
    return rawValue(key) >= rawValue(KeyID::brightnessDown) && rawValue(key) <= rawValue(KeyID::voiceInput);
}

// All 98 keys in declaration (and wire-code) order.
inline constexpr std::array<KeyID, 98> allKeyIDs = [] {
    std::array<KeyID, 98> keys{};
    size_t next = 0;
    for (const auto& range : detail::keyCodeRanges) {
        for (uint16_t offset = 0; offset < range.count; ++offset) {
            keys[next++] = static_cast<KeyID>(range.first + offset);
        }
    }
    return keys;
}();

// A set of modifier bits as the deck sends it: eight side-specific modifiers that
// are pressed and released as keys, and the fn and caps-lock state flags. Bits
// 0x0400 to 0x8000 are unassigned; they are kept as received and mean nothing.
struct KeyModifiers {
    uint16_t rawValue = 0;

    constexpr KeyModifiers() = default;
    constexpr explicit KeyModifiers(uint16_t raw) : rawValue(raw) {}

    static const KeyModifiers commandLeft;
    static const KeyModifiers commandRight;
    static const KeyModifiers optionLeft;
    static const KeyModifiers optionRight;
    static const KeyModifiers controlLeft;
    static const KeyModifiers controlRight;
    static const KeyModifiers shiftLeft;
    static const KeyModifiers shiftRight;
    static const KeyModifiers fn;
    static const KeyModifiers capsLock;
    static const KeyModifiers anyCommand;
    static const KeyModifiers anyOption;
    static const KeyModifiers anyControl;
    static const KeyModifiers anyShift;
    // The eight bits that have a key of their own.
    static const KeyModifiers sideSpecific;
    // fn and caps lock, carried only as flags.
    static const KeyModifiers passive;
    // Every assigned bit.
    static const KeyModifiers defined;

    constexpr bool isEmpty() const { return rawValue == 0; }
    // True when every bit of other is in this set.
    constexpr bool contains(KeyModifiers other) const { return (rawValue & other.rawValue) == other.rawValue; }
    constexpr KeyModifiers unionWith(KeyModifiers other) const { return KeyModifiers(rawValue | other.rawValue); }
    constexpr KeyModifiers intersection(KeyModifiers other) const { return KeyModifiers(rawValue & other.rawValue); }
    constexpr KeyModifiers subtracting(KeyModifiers other) const {
        return KeyModifiers(static_cast<uint16_t>(rawValue & ~other.rawValue));
    }
    constexpr void insert(KeyModifiers other) { rawValue |= other.rawValue; }
    constexpr void remove(KeyModifiers other) { rawValue = static_cast<uint16_t>(rawValue & ~other.rawValue); }

    friend constexpr KeyModifiers operator|(KeyModifiers a, KeyModifiers b) { return a.unionWith(b); }
    friend constexpr KeyModifiers operator&(KeyModifiers a, KeyModifiers b) { return a.intersection(b); }
    friend constexpr KeyModifiers operator-(KeyModifiers a, KeyModifiers b) { return a.subtracting(b); }

    bool operator==(const KeyModifiers&) const = default;
};

inline constexpr KeyModifiers KeyModifiers::commandLeft{0x0001};
inline constexpr KeyModifiers KeyModifiers::commandRight{0x0002};
inline constexpr KeyModifiers KeyModifiers::optionLeft{0x0004};
inline constexpr KeyModifiers KeyModifiers::optionRight{0x0008};
inline constexpr KeyModifiers KeyModifiers::controlLeft{0x0010};
inline constexpr KeyModifiers KeyModifiers::controlRight{0x0020};
inline constexpr KeyModifiers KeyModifiers::shiftLeft{0x0040};
inline constexpr KeyModifiers KeyModifiers::shiftRight{0x0080};
inline constexpr KeyModifiers KeyModifiers::fn{0x0100};
inline constexpr KeyModifiers KeyModifiers::capsLock{0x0200};
inline constexpr KeyModifiers KeyModifiers::anyCommand{0x0003};
inline constexpr KeyModifiers KeyModifiers::anyOption{0x000C};
inline constexpr KeyModifiers KeyModifiers::anyControl{0x0030};
inline constexpr KeyModifiers KeyModifiers::anyShift{0x00C0};
inline constexpr KeyModifiers KeyModifiers::sideSpecific{0x00FF};
inline constexpr KeyModifiers KeyModifiers::passive{0x0300};
inline constexpr KeyModifiers KeyModifiers::defined{0x03FF};

}  // namespace tavelo
