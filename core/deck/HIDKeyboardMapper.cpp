/*
 * Translates hardware key usages into keys through a table built at compile time, and keys into
 * modifier bits through a switch. The usage is the table index itself, so a lookup is one range
 * check and one read. The two steps chain: the keys stored for usages 0xE0 to 0xE7 are the ones
 * that have a modifier bit.
 */
#include "core/deck/HIDKeyboardMapper.h"

#include <array>
#include <initializer_list>

namespace tavelo {

namespace {

constexpr int64_t tableSize = 0xE8;  // usages 0x00 to 0xE7

// Correct only while the wire codes of a to z, 1 to 9 and F1 to F12 each run without gaps in
// KeyID: usage 0x06 becomes the code of a plus 2. Reordering KeyID would change the mapping with
// no compile error.
constexpr KeyID offset(KeyID first, int64_t by) { return static_cast<KeyID>(rawValue(first) + by); }

// Usage code -> key; 0 marks a usage without a key (no key has wire code 0).
constexpr std::array<uint16_t, tableSize> usageTable = [] {
    // Starts as all zeros, so usages that no call below fills, such as 0x32 or 0x46 to 0x49, stay
    // without a key.
    std::array<uint16_t, tableSize> table{};
    auto run = [&table](int64_t firstUsage, std::initializer_list<KeyID> keys) {
        for (const KeyID key : keys) table[size_t(firstUsage++)] = rawValue(key);
    };
    auto range = [&table](int64_t firstUsage, int64_t lastUsage, KeyID firstKey) {
        for (int64_t usage = firstUsage; usage <= lastUsage; ++usage) {
            table[size_t(usage)] = rawValue(offset(firstKey, usage - firstUsage));
        }
    };
    range(0x04, 0x1D, KeyID::a);   // a to z
    range(0x1E, 0x26, KeyID::d1);  // 1 to 9
    // Each list is positional: 0x27 is the digit 0, 0x28 Return, and the eleventh entry lands on
    // 0x31. Inserting a key shifts all those after it.
    run(0x27, {KeyID::d0, KeyID::return_, KeyID::escape, KeyID::delete_, KeyID::tab, KeyID::space, KeyID::minus,
               KeyID::equal, KeyID::leftBracket, KeyID::rightBracket, KeyID::backslash});
    run(0x33, {KeyID::semicolon, KeyID::quote, KeyID::grave, KeyID::comma, KeyID::period, KeyID::slash,
               KeyID::capsLock});
    range(0x3A, 0x45, KeyID::f1);  // F1 to F12
    run(0x4A, {KeyID::home, KeyID::pageUp, KeyID::forwardDelete, KeyID::end, KeyID::pageDown, KeyID::arrowRight,
               KeyID::arrowLeft, KeyID::arrowDown, KeyID::arrowUp});
    run(0x58, {KeyID::return_});   // keypad Enter
    range(0x59, 0x61, KeyID::d1);  // keypad 1 to 9
    run(0x62, {KeyID::d0, KeyID::period});  // keypad 0 and decimal point
    run(0x7F, {KeyID::mute, KeyID::volumeUp, KeyID::volumeDown});
    run(0xE0, {KeyID::controlLeft, KeyID::shiftLeft, KeyID::optionLeft, KeyID::commandLeft, KeyID::controlRight,
               KeyID::shiftRight, KeyID::optionRight, KeyID::commandRight});
    return table;
}();

}  // namespace

std::optional<KeyID> HIDKeyboardMapper::keyID(int64_t usage) {
    // The range is tested on the signed value before the cast, since a negative usage would turn
    // into a huge index.
    if (usage < 0 || usage >= tableSize || usageTable[size_t(usage)] == 0) return std::nullopt;
    return static_cast<KeyID>(usageTable[size_t(usage)]);
}

std::optional<KeyModifiers> HIDKeyboardMapper::modifier(KeyID key) {
    switch (key) {
        case KeyID::commandLeft:
            return KeyModifiers::commandLeft;
        case KeyID::commandRight:
            return KeyModifiers::commandRight;
        case KeyID::optionLeft:
            return KeyModifiers::optionLeft;
        case KeyID::optionRight:
            return KeyModifiers::optionRight;
        case KeyID::controlLeft:
            return KeyModifiers::controlLeft;
        case KeyID::controlRight:
            return KeyModifiers::controlRight;
        case KeyID::shiftLeft:
            return KeyModifiers::shiftLeft;
        case KeyID::shiftRight:
            return KeyModifiers::shiftRight;
        default:
            return std::nullopt;
    }
}

}  // namespace tavelo
