/*
 * Checks four keyboard helpers: the mapping from HID usages to keys and modifier bits, the
 * remembered choice between system and drawn keyboard, the retry state machine that brings up the
 * native keyboard, and the height and visibility rules. The mapper and the policy are called
 * without an object, so their tests are mostly tables of input and result. The history and the
 * recovery keep state, so their tests are sequences in which a step relies on those before it. In
 * the recovery, a request yields a generation number that must accompany the later focus attempts
 * and deadlines.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/deck/HIDKeyboardMapper.h"
#include "core/deck/KeyboardSourceHistory.h"
#include "core/deck/NativeKeyboardPresentationPolicy.h"
#include "core/deck/NativeKeyboardRecovery.h"

namespace tavelo {
namespace {

// NaN makes every ordered comparison false, so a check such as height < 0 alone would let it
// through.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(HIDKeyboardMapper, UsageTable) {
    // Rows sit on both sides of the range edges: 0x03 gives nothing and 0x04 gives a, 0xE7 is the
    // last modifier and 0xE8 gives nothing. 0x10004 shares its low 16 bits with 0x04, so a mapper
    // that narrowed the 64-bit usage would return a here.
    const std::pair<int64_t, std::optional<KeyID>> cases[] = {
        {0x04, KeyID::a},          {0x1D, KeyID::z},           {0x16, KeyID::s},
        {0x1E, KeyID::d1},         {0x26, KeyID::d9},          {0x27, KeyID::d0},
        {0x28, KeyID::return_},    {0x29, KeyID::escape},      {0x2A, KeyID::delete_},
        {0x2B, KeyID::tab},        {0x2C, KeyID::space},       {0x2D, KeyID::minus},
        {0x31, KeyID::backslash},  {0x32, std::nullopt},       {0x33, KeyID::semicolon},
        {0x35, KeyID::grave},      {0x38, KeyID::slash},       {0x39, KeyID::capsLock},
        {0x3A, KeyID::f1},         {0x45, KeyID::f12},         {0x46, std::nullopt},
        {0x49, std::nullopt},      {0x4A, KeyID::home},        {0x4C, KeyID::forwardDelete},
        {0x4F, KeyID::arrowRight}, {0x50, KeyID::arrowLeft},   {0x51, KeyID::arrowDown},
        {0x52, KeyID::arrowUp},    {0x53, std::nullopt},       {0x54, std::nullopt},  // keypad /
        {0x55, std::nullopt},      {0x56, std::nullopt},       {0x57, std::nullopt},  // keypad * - +
        {0x58, KeyID::return_},    {0x59, KeyID::d1},          {0x61, KeyID::d9},
        {0x62, KeyID::d0},         {0x63, KeyID::period},      {0x64, std::nullopt},
        {0x7E, std::nullopt},      {0x7F, KeyID::mute},        {0x80, KeyID::volumeUp},
        {0x81, KeyID::volumeDown}, {0x82, std::nullopt},       {0xDF, std::nullopt},
        {0xE0, KeyID::controlLeft}, {0xE1, KeyID::shiftLeft},  {0xE2, KeyID::optionLeft},
        {0xE3, KeyID::commandLeft}, {0xE4, KeyID::controlRight}, {0xE5, KeyID::shiftRight},
        {0xE6, KeyID::optionRight}, {0xE7, KeyID::commandRight}, {0xE8, std::nullopt},
        {0x00, std::nullopt},      {0x03, std::nullopt},       {-1, std::nullopt},
        {0x10004, std::nullopt},
    };
    for (const auto& [usage, key] : cases) EXPECT_EQ(HIDKeyboardMapper::keyID(usage), key) << std::hex << usage;
}

TEST(HIDKeyboardMapper, KeypadDigitsAreTheMainDigits) {
    for (int64_t digit = 0; digit < 10; ++digit) {
        // Zero follows nine in both usage ranges, so it needs its own case. Digit 5 gives 0x1E + 4
        // = 0x22 on the main row and 0x59 + 4 = 0x5D on the keypad.
        const int64_t main = digit == 0 ? 0x27 : 0x1E + digit - 1;
        const int64_t keypad = digit == 0 ? 0x62 : 0x59 + digit - 1;
        EXPECT_EQ(HIDKeyboardMapper::keyID(keypad), HIDKeyboardMapper::keyID(main)) << digit;
    }
}

TEST(HIDKeyboardMapper, Modifiers) {
    const std::pair<KeyID, KeyModifiers> sided[] = {
        {KeyID::commandLeft, KeyModifiers::commandLeft},   {KeyID::commandRight, KeyModifiers::commandRight},
        {KeyID::optionLeft, KeyModifiers::optionLeft},     {KeyID::optionRight, KeyModifiers::optionRight},
        {KeyID::controlLeft, KeyModifiers::controlLeft},   {KeyID::controlRight, KeyModifiers::controlRight},
        {KeyID::shiftLeft, KeyModifiers::shiftLeft},       {KeyID::shiftRight, KeyModifiers::shiftRight},
    };
    for (const auto& [key, bit] : sided) EXPECT_EQ(HIDKeyboardMapper::modifier(key), bit);
    // Caps lock and fn have key IDs but no modifier bit, so they give nullopt just as a letter
    // does.
    for (const KeyID key : {KeyID::fn, KeyID::capsLock, KeyID::a, KeyID::space}) {
        EXPECT_EQ(HIDKeyboardMapper::modifier(key), std::nullopt);
    }
}

TEST(KeyboardSourceHistory, RemembersAndRestores) {
    using Source = KeyboardSourceHistory::Source;
    EXPECT_EQ(KeyboardSourceHistory(true).source, Source::system);
    EXPECT_EQ(KeyboardSourceHistory(false).source, Source::drawn);
    // Starting hidden needs the first flag false and the second true; the next two lines flip one
    // flag each and lose it.
    EXPECT_TRUE(KeyboardSourceHistory::initiallyHidden(false, true));
    EXPECT_FALSE(KeyboardSourceHistory::initiallyHidden(true, true));
    EXPECT_FALSE(KeyboardSourceHistory::initiallyHidden(false, false));

    KeyboardSourceHistory tablet(false);
    tablet.rememberForMinimization(false, true, false);  // system trackpad active
    EXPECT_EQ(tablet.sourceForRestoration(true), Source::system);
    // A false argument gives the drawn keyboard although system is remembered, and it leaves the
    // memory alone: source is still system below.
    EXPECT_EQ(tablet.sourceForRestoration(false), Source::drawn);
    // Already hidden with nothing of the system active: unchanged.
    tablet.rememberForMinimization(false, false, true);
    EXPECT_EQ(tablet.source, Source::system);
    // The third flag is the only difference from the call above. There it kept the old source;
    // here, with the keyboard not yet hidden, the drawn one is stored.
    tablet.rememberForMinimization(false, false, false);
    EXPECT_EQ(tablet.source, Source::drawn);
}

// Walks through the whole retry budget. The first two missed deadlines return true, meaning
// another round, and the third returns false and ends in dismissed.
TEST(NativeKeyboardRecovery, ThreeAttemptsThenDismissed) {
    using Phase = NativeKeyboardRecovery::Phase;
    NativeKeyboardRecovery recovery;
    EXPECT_EQ(recovery.phase(), Phase::inactive);
    ASSERT_TRUE(recovery.request(false));
    const uint64_t generation = recovery.generation();
    EXPECT_EQ(generation, 1u);
    EXPECT_FALSE(recovery.needsResponderReset());
    // A deadline before any attempt does nothing.
    EXPECT_FALSE(recovery.visibilityDeadline(generation));
    EXPECT_EQ(recovery.phase(), Phase::waitingForFocus);

    for (int attempt = 1; attempt <= 2; ++attempt) {
        ASSERT_TRUE(recovery.beginFocusAttempt(generation));
        EXPECT_EQ(recovery.phase(), Phase::waitingForVisibility);
        EXPECT_FALSE(recovery.beginFocusAttempt(generation));  // not awaited now
        EXPECT_TRUE(recovery.visibilityDeadline(generation)) << attempt;
        EXPECT_EQ(recovery.phase(), Phase::waitingForFocus);
        EXPECT_TRUE(recovery.needsResponderReset());
        EXPECT_EQ(recovery.attempts(), attempt);
    }
    ASSERT_TRUE(recovery.beginFocusAttempt(generation));
    EXPECT_FALSE(recovery.visibilityDeadline(generation));  // the third deadline
    EXPECT_EQ(recovery.phase(), Phase::dismissed);
    // Running out of attempts keeps the generation, unlike cancel() and dismiss(), which move it
    // on.
    EXPECT_EQ(recovery.generation(), generation);

    // A late report of the keyboard still counts.
    recovery.observeVisibility(true);
    EXPECT_EQ(recovery.phase(), Phase::visible);
    recovery.observeVisibility(false);
    EXPECT_EQ(recovery.phase(), Phase::dismissed);
    // After giving up only an explicit request starts over.
    EXPECT_FALSE(recovery.request(false));
    EXPECT_TRUE(recovery.request(true));
    EXPECT_EQ(recovery.phase(), Phase::waitingForFocus);
    // This restart asks for a responder reset before any attempt of its own, which the first
    // request from inactive did not.
    EXPECT_TRUE(recovery.needsResponderReset());
    EXPECT_EQ(recovery.attempts(), 0);
}

TEST(NativeKeyboardRecovery, StaleGenerationsAreDropped) {
    using Phase = NativeKeyboardRecovery::Phase;
    NativeKeyboardRecovery recovery;
    recovery.request(false);
    const uint64_t first = recovery.generation();
    recovery.beginFocusAttempt(first);
    // Not explicit while waiting: refused, generation kept.
    EXPECT_FALSE(recovery.request(false));
    EXPECT_EQ(recovery.generation(), first);
    // Explicit: starts over; the old deadline does nothing.
    EXPECT_TRUE(recovery.request(true));
    EXPECT_EQ(recovery.generation(), first + 1);
    // Both calls refuse the old number, so a timer left over from the first request cannot use up
    // an attempt of the second run.
    EXPECT_FALSE(recovery.visibilityDeadline(first));
    EXPECT_FALSE(recovery.beginFocusAttempt(first));
    EXPECT_EQ(recovery.phase(), Phase::waitingForFocus);
    EXPECT_TRUE(recovery.beginFocusAttempt(first + 1));
}

TEST(NativeKeyboardRecovery, VisibilityTransitions) {
    using Phase = NativeKeyboardRecovery::Phase;
    NativeKeyboardRecovery recovery;
    recovery.observeVisibility(true);  // inactive: nothing
    EXPECT_EQ(recovery.phase(), Phase::inactive);
    recovery.request(false);
    recovery.observeVisibility(true);  // waiting for focus stays
    EXPECT_EQ(recovery.phase(), Phase::waitingForFocus);
    recovery.beginFocusAttempt(recovery.generation());
    // A hidden report does not cost an attempt; only the deadline ends the wait.
    recovery.observeVisibility(false);  // hidden while waiting: stays
    EXPECT_EQ(recovery.phase(), Phase::waitingForVisibility);
    recovery.observeVisibility(true);
    EXPECT_EQ(recovery.phase(), Phase::visible);
    // The generation passed is the current one, so it is the phase alone that turns this deadline
    // away.
    EXPECT_FALSE(recovery.visibilityDeadline(recovery.generation()));  // not awaited any more
    EXPECT_EQ(recovery.phase(), Phase::visible);
}

TEST(NativeKeyboardRecovery, CancelAndDismissStartNewGenerations) {
    using Phase = NativeKeyboardRecovery::Phase;
    NativeKeyboardRecovery recovery;
    recovery.request(true);
    recovery.beginFocusAttempt(recovery.generation());
    // The value is 1 here: cancel makes it 2, the next request 3 and dismiss 4, which is the
    // before + 3 checked below.
    const uint64_t before = recovery.generation();
    recovery.cancel();
    EXPECT_EQ(recovery.phase(), Phase::inactive);
    EXPECT_EQ(recovery.generation(), before + 1);
    EXPECT_EQ(recovery.attempts(), 0);
    EXPECT_FALSE(recovery.needsResponderReset());
    EXPECT_TRUE(recovery.request(false));  // inactive again: any request
    recovery.dismiss();
    EXPECT_EQ(recovery.phase(), Phase::dismissed);
    EXPECT_EQ(recovery.generation(), before + 3);
    EXPECT_FALSE(recovery.request(false));
}

TEST(NativeKeyboardPresentationPolicy, LayoutHeight) {
    using NativeKeyboardPresentationPolicy::layoutHeight;
    EXPECT_EQ(layoutHeight(260, 300, 320, 20, false), 260);
    EXPECT_EQ(layoutHeight(-4, 300, 320, 20, false), 0);
    // 320 - 20 gives 300, which is also the fallback. The next two lines tell them apart: -20
    // counts as 0 and leaves 320, and 10 - 20 is floored to 0.
    EXPECT_EQ(layoutHeight(260, 300, 320, 20, true), 300);
    EXPECT_EQ(layoutHeight(260, 300, 320, -20, true), 320);
    EXPECT_EQ(layoutHeight(260, 300, 10, 20, true), 0);
    EXPECT_EQ(layoutHeight(260, 300, 0, 20, true), 300);    // nothing measured: fallback
    EXPECT_EQ(layoutHeight(260, 300, nan, 20, true), 300);
    EXPECT_EQ(layoutHeight(260, -1, inf, 20, true), 0);
}

TEST(NativeKeyboardPresentationPolicy, ReservedHeight) {
    using NativeKeyboardPresentationPolicy::reservedHeight;
    // 52 is an upper limit and not a fixed height: 300 is cut to 52, but 30 further down stays 30.
    // Setting either of the last two flags lifts the limit.
    EXPECT_EQ(reservedHeight(300, true, false, false), 52);
    EXPECT_EQ(reservedHeight(300, true, true, false), 300);
    EXPECT_EQ(reservedHeight(300, true, false, true), 300);
    EXPECT_EQ(reservedHeight(300, false, false, false), 300);
    EXPECT_EQ(reservedHeight(30, true, false, false), 30);
    EXPECT_EQ(reservedHeight(nan, false, false, false), 0);
    EXPECT_EQ(reservedHeight(-5, true, false, false), 0);
}

TEST(NativeKeyboardPresentationPolicy, Visibility) {
    using NativeKeyboardPresentationPolicy::isVisible;
    const FocusRect window{0, 0, 1000, 800};
    EXPECT_TRUE(isVisible(window, {840, 720, 300, 200}));   // 160 across, 80 down
    EXPECT_FALSE(isVisible(window, {841, 720, 300, 200}));  // 159 across
    EXPECT_FALSE(isVisible(window, {0, 721, 1000, 200}));   // 79 down
    // Only 90 points overlap across, from 110 to 200. That is fewer than the 160 needed in the
    // wide window, so the width limit has to shrink with a narrow one.
    EXPECT_TRUE(isVisible({0, 0, 200, 800}, {110, 700, 300, 100}));  // 45 % of a narrow window
    EXPECT_FALSE(isVisible(window, {0, 0, 0, 300}));
    EXPECT_FALSE(isVisible(window, {0, nan, 1000, 300}));
}

}  // namespace
}  // namespace tavelo
