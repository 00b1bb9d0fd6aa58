/*
 * Checks the fixed tables that turn key ids and modifier sets into Mac key codes, system key types
 * and event flags. A key is looked up in the ordinary table or the system table, and some keys are
 * in neither, so both lookups return an optional. Table sizes are checked along with the values,
 * which makes an added or dropped row fail. The flag tests cover the sums for modifier sets and
 * the extra flags that certain keys bring on their own.
 */
#include "host/input/KeyMap.h"

#include <gtest/gtest.h>

#include <set>

namespace tavelo {
namespace {

// Walks all key ids, so a new id without a row fails unless it is a system key or the toggle. The
// totals 83 and 15 account for 98 ids.
TEST(KeyMapTest, OrdinaryRowsCoverEveryKeyButTheSystemKeysAndTheInputSourceToggle) {
    // A set, so two keys sharing a code would leave it with fewer than 83 entries.
    std::set<uint16_t> codes;
    size_t withoutRow = 0;
    for (KeyID key : allKeyIDs) {
        // Absence has to be an empty optional, because 0x00 is a real code: the letter a.
        const auto code = KeyMap::ordinaryCode(key);
        const bool expectsRow = !isSystemDefined(key) && key != KeyID::inputSourceToggle;
        EXPECT_EQ(code.has_value(), expectsRow) << "key " << rawValue(key);
        if (code) {
            codes.insert(*code);
        } else {
            ++withoutRow;
        }
    }
    EXPECT_EQ(KeyMap::ordinary().size(), 83u);
    EXPECT_EQ(codes.size(), 83u) << "virtual key codes are distinct";
    EXPECT_EQ(withoutRow, 15u);
}

TEST(KeyMapTest, VirtualKeyCodesOfTheAnsiLayout) {
    // A readable selection with both sides of each modifier. Codes follow no order that could be
    // computed: the digit 0 is 0x1D and 9 is 0x19.
    const std::pair<KeyID, uint16_t> samples[] = {
        {KeyID::a, 0x00},          {KeyID::s, 0x01},          {KeyID::z, 0x06},         {KeyID::d0, 0x1D},
        {KeyID::d9, 0x19},         {KeyID::return_, 0x24},    {KeyID::delete_, 0x33},   {KeyID::forwardDelete, 0x75},
        {KeyID::escape, 0x35},     {KeyID::commandLeft, 0x37}, {KeyID::commandRight, 0x36},
        {KeyID::optionLeft, 0x3A}, {KeyID::optionRight, 0x3D}, {KeyID::controlLeft, 0x3B},
        {KeyID::controlRight, 0x3E}, {KeyID::shiftLeft, 0x38}, {KeyID::shiftRight, 0x3C}, {KeyID::fn, 0x3F},
        {KeyID::capsLock, 0x39},   {KeyID::arrowLeft, 0x7B},  {KeyID::arrowDown, 0x7D}, {KeyID::arrowUp, 0x7E},
        {KeyID::pageDown, 0x79},   {KeyID::f1, 0x7A},         {KeyID::f4, 0x76},        {KeyID::f12, 0x6F},
        {KeyID::grave, 0x32},      {KeyID::space, 0x31},
    };
    for (const auto& [key, code] : samples) EXPECT_EQ(KeyMap::ordinaryCode(key), code) << "key " << rawValue(key);
}

// Every row of the map, written out as the deck and the Mac's ANSI layout define
// them: a swapped or mistyped code anywhere fails here.
TEST(KeyMapTest, EveryOrdinaryRow) {
    // Neighbours are easy to swap, as with 5 at 0x17 and 6 at 0x16.
    const std::pair<KeyID, uint16_t> rows[] = {
        {KeyID::a, 0x00}, {KeyID::b, 0x0B}, {KeyID::c, 0x08}, {KeyID::d, 0x02},
        {KeyID::e, 0x0E}, {KeyID::f, 0x03}, {KeyID::g, 0x05}, {KeyID::h, 0x04},
        {KeyID::i, 0x22}, {KeyID::j, 0x26}, {KeyID::k, 0x28}, {KeyID::l, 0x25},
        {KeyID::m, 0x2E}, {KeyID::n, 0x2D}, {KeyID::o, 0x1F}, {KeyID::p, 0x23},
        {KeyID::q, 0x0C}, {KeyID::r, 0x0F}, {KeyID::s, 0x01}, {KeyID::t, 0x11},
        {KeyID::u, 0x20}, {KeyID::v, 0x09}, {KeyID::w, 0x0D}, {KeyID::x, 0x07},
        {KeyID::y, 0x10}, {KeyID::z, 0x06}, {KeyID::d0, 0x1D}, {KeyID::d1, 0x12},
        {KeyID::d2, 0x13}, {KeyID::d3, 0x14}, {KeyID::d4, 0x15}, {KeyID::d5, 0x17},
        {KeyID::d6, 0x16}, {KeyID::d7, 0x1A}, {KeyID::d8, 0x1C}, {KeyID::d9, 0x19},
        {KeyID::minus, 0x1B}, {KeyID::equal, 0x18}, {KeyID::leftBracket, 0x21}, {KeyID::rightBracket, 0x1E},
        {KeyID::backslash, 0x2A}, {KeyID::semicolon, 0x29}, {KeyID::quote, 0x27}, {KeyID::grave, 0x32},
        {KeyID::comma, 0x2B}, {KeyID::period, 0x2F}, {KeyID::slash, 0x2C}, {KeyID::space, 0x31},
        {KeyID::return_, 0x24}, {KeyID::tab, 0x30}, {KeyID::delete_, 0x33}, {KeyID::forwardDelete, 0x75},
        {KeyID::escape, 0x35}, {KeyID::commandLeft, 0x37}, {KeyID::commandRight, 0x36}, {KeyID::optionLeft, 0x3A},
        {KeyID::optionRight, 0x3D}, {KeyID::controlLeft, 0x3B}, {KeyID::controlRight, 0x3E}, {KeyID::shiftLeft, 0x38},
        {KeyID::shiftRight, 0x3C}, {KeyID::fn, 0x3F}, {KeyID::capsLock, 0x39}, {KeyID::arrowLeft, 0x7B},
        {KeyID::arrowRight, 0x7C}, {KeyID::arrowUp, 0x7E}, {KeyID::arrowDown, 0x7D}, {KeyID::home, 0x73},
        {KeyID::end, 0x77}, {KeyID::pageUp, 0x74}, {KeyID::pageDown, 0x79}, {KeyID::f1, 0x7A},
        {KeyID::f2, 0x78}, {KeyID::f3, 0x63}, {KeyID::f4, 0x76}, {KeyID::f5, 0x60},
        {KeyID::f6, 0x61}, {KeyID::f7, 0x62}, {KeyID::f8, 0x64}, {KeyID::f9, 0x65},
        {KeyID::f10, 0x6D}, {KeyID::f11, 0x67}, {KeyID::f12, 0x6F},
    };
    // Equal to the size of the map, so a row added there must be written out here too.
    ASSERT_EQ(std::size(rows), 83u);
    for (const auto& [key, code] : rows) EXPECT_EQ(KeyMap::ordinaryCode(key), code) << "key " << rawValue(key);
}

TEST(KeyMapTest, SystemDefinedKeyTypes) {
    // Volume up has type 0, so here too a missing type must be told apart from zero.
    const std::pair<KeyID, int32_t> rows[] = {
        {KeyID::volumeUp, 0}, {KeyID::volumeDown, 1},      {KeyID::brightnessUp, 2}, {KeyID::brightnessDown, 3},
        {KeyID::mute, 7},     {KeyID::mediaPlayPause, 16}, {KeyID::mediaNext, 17},   {KeyID::mediaPrevious, 18},
    };
    for (const auto& [key, type] : rows) EXPECT_EQ(KeyMap::systemKeyType(key), type);
    EXPECT_EQ(KeyMap::systemDefined().size(), 8u);
    // These six have neither a type nor a code. With the eight above and the input-source toggle
    // they make up the 15 ids without an ordinary row.
    for (KeyID key : {KeyID::missionControl, KeyID::spotlight, KeyID::dictation, KeyID::doNotDisturb, KeyID::eject,
                      KeyID::voiceInput}) {
        EXPECT_FALSE(KeyMap::systemKeyType(key)) << rawValue(key);
        EXPECT_FALSE(KeyMap::ordinaryCode(key)) << rawValue(key);
    }
    EXPECT_FALSE(KeyMap::systemKeyType(KeyID::inputSourceToggle));
    EXPECT_FALSE(KeyMap::systemKeyType(KeyID::a));
}

TEST(KeyMapTest, FlagsOfModifierSets) {
    // Left and right keys of a kind share one general flag and add a bit per side, so both
    // commands give 0x100000 once plus 0x8 and 0x10, which is 0x100018. Fn and caps lock have only
    // a general flag. All eight sided modifiers together come to 0x1E207F.
    const struct {
        uint16_t modifiers;
        uint64_t flags;
    } cases[] = {
        {0x0000, 0},
        {0x0003, 0x100000 + 0x8 + 0x10},  // both commands
        {0x0080, 0x20000 + 0x4},          // right shift
        {0x0300, 0x800000 + 0x10000},     // fn and caps lock
        {0x0040, 0x20000 + 0x2},
        {0x0010, 0x40000 + 0x1},
        {0x0020, 0x40000 + 0x2000},
        {0x0004, 0x80000 + 0x20},
        {0x0008, 0x80000 + 0x40},
        {0x00FF, 0x100000 + 0x80000 + 0x40000 + 0x20000 + 0x1 + 0x2 + 0x4 + 0x8 + 0x10 + 0x20 + 0x40 + 0x2000},
        {0x0400, 0},  // unassigned bits mean nothing
    };
    for (const auto& c : cases) {
        // The modifier set is printed in hex on failure, to match the way the cases are written.
        EXPECT_EQ(KeyMap::flags(KeyModifiers(c.modifiers)), c.flags) << std::hex << c.modifiers;
    }
}

TEST(KeyMapTest, ExtraFlagsForCapsLockAndArrows) {
    // The same flag that caps lock contributes as a modifier.
    EXPECT_EQ(KeyMap::extraFlags(KeyID::capsLock), 0x10000u);
    for (KeyID arrow : {KeyID::arrowLeft, KeyID::arrowRight, KeyID::arrowUp, KeyID::arrowDown}) {
        // The sum of 0x800000, which is also the fn flag, and 0x200000. Arrows carry it with no
        // modifier held.
        EXPECT_EQ(KeyMap::extraFlags(arrow), 0xA00000u);
    }
    // Home and the fn key itself are included because they might be expected to bring the fn flag
    // along, and they do not.
    for (KeyID key : {KeyID::a, KeyID::home, KeyID::fn, KeyID::shiftLeft, KeyID::volumeUp}) {
        EXPECT_EQ(KeyMap::extraFlags(key), 0u);
    }
}

}  // namespace
}  // namespace tavelo
