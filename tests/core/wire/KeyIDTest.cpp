/*
 * Checks the key code table and the modifier bit set that input events carry. Codes are turned
 * into keys with keyIDFromRaw and back with rawValue, first on literal samples and then over the
 * whole 16-bit range, and the outcome must agree with allKeyIDs. The modifier test covers union,
 * intersection, difference and containment on raw bits.
 */
#include "core/wire/KeyID.h"

#include <gtest/gtest.h>

#include <set>

namespace tavelo {
namespace {

TEST(KeyID, AssignedCodesName) {
    // Many samples are the ends of a run of codes, such as 1 and 26 for letters or 48 and 57 for
    // digits, so a shifted run shows up.
    const std::pair<uint16_t, KeyID> cases[] = {
        {1, KeyID::a},          {26, KeyID::z},         {48, KeyID::d0},           {57, KeyID::d9},
        {64, KeyID::minus},     {74, KeyID::slash},     {80, KeyID::space},        {81, KeyID::return_},
        {83, KeyID::delete_},   {85, KeyID::escape},    {96, KeyID::commandLeft},  {103, KeyID::shiftRight},
        {104, KeyID::fn},       {105, KeyID::capsLock}, {112, KeyID::arrowLeft},   {119, KeyID::pageDown},
        {128, KeyID::f1},       {139, KeyID::f12},      {144, KeyID::brightnessDown}, {150, KeyID::mediaPrevious},
        {157, KeyID::voiceInput}, {160, KeyID::inputSourceToggle},
    };
    for (const auto& [code, key] : cases) {
        EXPECT_EQ(keyIDFromRaw(code), key) << code;
        EXPECT_EQ(rawValue(key), code);
    }
}

TEST(KeyID, UnassignedCodesNameNoKey) {
    // These lie in the gaps, such as 27 and 47 between z (26) and d0 (48). 0x4001 has the low byte
    // of a, so a lookup that ignored the high byte would wrongly accept it.
    const uint16_t unassigned[] = {0, 27, 47, 58, 63, 75, 79, 86, 95, 106, 111, 120, 127,
                                   140, 143, 158, 159, 161, 0x00FF, 0x0100, 0x4001, 0xFFFF};
    for (uint16_t code : unassigned) EXPECT_EQ(keyIDFromRaw(code), std::nullopt) << code;
}

TEST(KeyID, EveryCodeRoundTripsAndExactly98AreKeys) {
    std::set<KeyID> fromCodes;
    for (uint32_t code = 0; code <= 0xFFFF; ++code) {
        if (auto key = keyIDFromRaw(static_cast<uint16_t>(code))) {
            EXPECT_EQ(rawValue(*key), code);
            fromCodes.insert(*key);
        }
    }
    EXPECT_EQ(fromCodes.size(), 98u);
    EXPECT_EQ(std::set<KeyID>(allKeyIDs.begin(), allKeyIDs.end()), fromCodes);
    // Comparing sets hides order and duplicates in allKeyIDs; strictly rising codes rule out both.
    for (size_t i = 1; i < allKeyIDs.size(); ++i) EXPECT_LT(rawValue(allKeyIDs[i - 1]), rawValue(allKeyIDs[i]));
}

TEST(KeyID, SystemDefinedAreTheFourteenSpecialFunctionKeys) {
    size_t count = 0;
    for (KeyID key : allKeyIDs) {
        if (isSystemDefined(key)) ++count;
    }
    // Codes 144 (brightnessDown) to 157 (voiceInput) make fourteen. The refused neighbours f12
    // (139) and inputSourceToggle (160) lie on either side.
    EXPECT_EQ(count, 14u);
    EXPECT_TRUE(isSystemDefined(KeyID::brightnessDown));
    EXPECT_TRUE(isSystemDefined(KeyID::voiceInput));
    EXPECT_FALSE(isSystemDefined(KeyID::escape));
    EXPECT_FALSE(isSystemDefined(KeyID::f12));
    EXPECT_FALSE(isSystemDefined(KeyID::inputSourceToggle));
}

TEST(KeyModifiers, BitsAndSetOperations) {
    EXPECT_EQ(KeyModifiers(0x00C0), KeyModifiers::anyShift);
    EXPECT_TRUE(KeyModifiers(0x00C0).contains(KeyModifiers::shiftLeft));
    EXPECT_TRUE(KeyModifiers(0x00C0).contains(KeyModifiers::shiftRight));
    EXPECT_EQ(KeyModifiers(0x0300), KeyModifiers::fn | KeyModifiers::capsLock);
    EXPECT_EQ(KeyModifiers::commandLeft | KeyModifiers::commandRight, KeyModifiers::anyCommand);
    EXPECT_EQ(KeyModifiers::optionLeft | KeyModifiers::optionRight, KeyModifiers::anyOption);
    EXPECT_EQ(KeyModifiers::controlLeft | KeyModifiers::controlRight, KeyModifiers::anyControl);

    const KeyModifiers set = KeyModifiers::commandLeft | KeyModifiers::shiftRight | KeyModifiers(0x8000);
    // 0x01 | 0x80 | 0x8000: the set keeps a bit that has no name.
    EXPECT_EQ(set.rawValue, 0x8081);
    EXPECT_TRUE(set.contains(KeyModifiers::commandLeft));
    // contains asks for all the given bits. Only the right shift is set, so anyShift is not
    // contained although the intersection below is not empty.
    EXPECT_FALSE(set.contains(KeyModifiers::anyShift));
    EXPECT_EQ(set & KeyModifiers::anyShift, KeyModifiers::shiftRight);
    EXPECT_EQ(set - KeyModifiers::commandLeft, KeyModifiers(0x8080));
    EXPECT_TRUE((set - set).isEmpty());
    EXPECT_FALSE(set.isEmpty());
    EXPECT_TRUE(KeyModifiers().isEmpty());
}

}  // namespace
}  // namespace tavelo
