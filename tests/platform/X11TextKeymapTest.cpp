// The X keyboard map as typing sees it, on small maps written out here: where
// lent characters go, when a lent keycode counts as free again, and the group
// and level of the map's own characters.
#include "platform/linux/X11TextKeymap.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace tavelo::platform {
namespace {

constexpr uint8_t kMin = 8;
constexpr uint8_t kPer = 2;

// Keycodes 8 to 15: 8 is never spare; 10, 11 and 13 are spare; 14 is Shift
// and 15 AltGr, both bound to a modifier.
std::vector<uint32_t> coreMap() {
    return {0, 0, XK_a, XK_A, 0, 0, 0, 0, XK_b, XK_B, 0, 0, XK_Shift_L, 0, XK_ISO_Level3_Shift, 0};
}
const std::vector<uint8_t> kModifiers = {14, 15};

uint32_t ideograph(uint32_t i) { return X11TextKeymap::keysymForScalar(0x4E00 + i); }

TEST(X11TextKeymap, TheFirstGroupOfEverySpareKeycodeIsLentBeforeAnySecondGroup) {
    X11TextKeymap keymap;
    keymap.setGroups(X11TextKeymap::maximumGroups);
    keymap.load(kMin, kPer, coreMap(), kModifiers);
    ASSERT_EQ(keymap.spareCount(), 3u);
    std::vector<uint32_t> text;
    for (uint32_t i = 0; i < 7; ++i) text.push_back(ideograph(i));
    ASSERT_TRUE(keymap.lend(text));
    // Two levels of group 1 on each of the three keycodes, then group 2.
    const std::vector<X11TextKeymap::Stroke> expected = {
        {10, false, false, 0}, {10, true, false, 0}, {11, false, false, 0}, {11, true, false, 0},
        {13, false, false, 0}, {13, true, false, 0}, {10, false, false, 1}};
    for (size_t i = 0; i < text.size(); ++i) EXPECT_EQ(keymap.lent(text[i]), expected[i]) << i;
}

TEST(X11TextKeymap, AMapThatShowsNothingOnALentKeycodeFreesIt) {
    X11TextKeymap keymap;
    keymap.setGroups(X11TextKeymap::maximumGroups);
    keymap.load(kMin, kPer, coreMap(), kModifiers);
    const std::vector<uint32_t> first = {ideograph(0), ideograph(1), ideograph(2)};
    ASSERT_TRUE(keymap.lend(first));
    // The map as the server shows it with the lent rows: still lent.
    std::vector<uint32_t> shown = coreMap();
    for (uint8_t keycode : {uint8_t{10}, uint8_t{11}}) {
        const auto row = keymap.lentRow(keycode);
        shown[(keycode - kMin) * kPer] = row[0];
        shown[(keycode - kMin) * kPer + 1] = row[1];
    }
    keymap.load(kMin, kPer, shown, kModifiers);
    EXPECT_TRUE(keymap.lent(first[2]));
    // Another keyboard map loaded: nothing there any more, nothing counts as lent.
    keymap.load(kMin, kPer, coreMap(), kModifiers);
    for (uint32_t keysym : first) EXPECT_FALSE(keymap.lent(keysym));
    EXPECT_EQ(keymap.spareCount(), 3u);
    std::vector<uint32_t> all;
    for (uint32_t i = 100; i < 100 + 3 * keymap.slotsPerSpareKey(); ++i) all.push_back(ideograph(i));
    EXPECT_TRUE(keymap.fitsFreeSlots(all));
}

// With XKB the map's characters come from its groups and levels: on `us,de`
// the "e" key has two levels in the first group and four in the second,
// where AltGr gives the euro sign; the core map's fifth and sixth columns do
// not tell this.
TEST(X11TextKeymap, TheMapsCharactersAreTypedInTheirXkbGroupAndLevel) {
    constexpr std::array<uint8_t, 4> twoLevels = {0, 1, 0, 1};     // AltGr changes nothing
    constexpr std::array<uint8_t, 4> fourLevels = {0, 1, 2, 3};
    constexpr std::array<uint8_t, 4> oneLevel = {0, 0, 0, 0};
    std::vector<XkbKey> keys(8);
    keys[9 - kMin].groups = {{{XK_e, XK_E}, twoLevels}, {{XK_e, XK_E, XK_EuroSign, XK_EuroSign}, fourLevels}};
    keys[12 - kMin].groups = {{{XK_y, XK_Y}, twoLevels}, {{XK_z, XK_Z, XK_guillemotleft, XK_less}, fourLevels}};
    keys[14 - kMin].groups = {{{XK_Shift_L}, oneLevel}};
    keys[15 - kMin].groups = {{{XK_ISO_Level3_Shift}, oneLevel}};
    std::vector<uint32_t> core = coreMap();
    core[(9 - kMin) * kPer] = XK_e;
    core[(9 - kMin) * kPer + 1] = XK_E;
    core[(12 - kMin) * kPer] = XK_y;
    core[(12 - kMin) * kPer + 1] = XK_Y;
    X11TextKeymap keymap;
    keymap.setGroups(X11TextKeymap::maximumGroups);
    keymap.load(kMin, kPer, core, kModifiers, keys);
    EXPECT_EQ(keymap.mapped(U'e'), (X11TextKeymap::Stroke{9, false, false, 0}));
    EXPECT_EQ(keymap.mapped(U'E'), (X11TextKeymap::Stroke{9, true, false, 0}));
    EXPECT_EQ(keymap.mapped(U'€'), (X11TextKeymap::Stroke{9, false, true, 1}));
    EXPECT_EQ(keymap.mapped(U'z'), (X11TextKeymap::Stroke{12, false, false, 1}));
    EXPECT_EQ(keymap.mapped(U'<'), (X11TextKeymap::Stroke{12, true, true, 1}));
    EXPECT_EQ(keymap.modifierKey(XK_ISO_Level3_Shift, 1), 15);
}

}  // namespace
}  // namespace tavelo::platform
