/*
 * Pins the key tables and geometry of a compact keyboard strip, and the timing rules that decide
 * whether letting go of a key is a tap, a hold or nothing. The strip tests query constant data by
 * action. The press tests drive a small state machine: begin stores the start time, recognizeHold
 * may be polled while the key is down, and finish or end settles the press and clears it. Times
 * are passed in as plain numbers, so no clock is involved.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/deck/CompactKeyPressState.h"
#include "core/deck/CompactKeyboardStripLayout.h"

namespace tavelo {
namespace {

using Strip = CompactKeyboardStripLayout;
using Action = Strip::Action;
using Shortcut = Strip::Shortcut;
using Release = CompactKeyPressState::ReleaseActivation;

// The second argument of shortcut picks the Windows chord. quitApp differs in both key and
// modifier there: Command+Q becomes Alt+F4, with Alt written as optionLeft. Actions without a
// chord give nullopt on both platforms.
TEST(CompactKeyboardStrip, ShortcutsOnMacAndWindows) {
    struct Case {
        Action action;
        std::optional<Shortcut> mac, windows;
    };
    const Case cases[] = {
        {Action::undo, Shortcut{KeyID::z, KeyModifiers::commandLeft}, Shortcut{KeyID::z, KeyModifiers::controlLeft}},
        {Action::selectAll, Shortcut{KeyID::a, KeyModifiers::commandLeft},
         Shortcut{KeyID::a, KeyModifiers::controlLeft}},
        {Action::closeWindow, Shortcut{KeyID::w, KeyModifiers::commandLeft},
         Shortcut{KeyID::w, KeyModifiers::controlLeft}},
        {Action::quitApp, Shortcut{KeyID::q, KeyModifiers::commandLeft}, Shortcut{KeyID::f4, KeyModifiers::optionLeft}},
        {Action::returnKey, std::nullopt, std::nullopt},
        {Action::copy, std::nullopt, std::nullopt},
        {Action::dock, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Strip::shortcut(c.action, false), c.mac) << Strip::rawValue(c.action);
        EXPECT_EQ(Strip::shortcut(c.action, true), c.windows) << Strip::rawValue(c.action);
    }
}

TEST(CompactKeyboardStrip, OnlyReturnHasALongPressShortcut) {
    for (const Action action : Strip::allCases) {
        const auto mac = Strip::longPressShortcut(action, false);
        const auto windows = Strip::longPressShortcut(action, true);
        if (action == Action::returnKey) {
            EXPECT_EQ(mac, (Shortcut{KeyID::return_, KeyModifiers::commandLeft}));
            EXPECT_EQ(windows, (Shortcut{KeyID::return_, KeyModifiers::controlLeft}));
            EXPECT_EQ(Strip::longPressDuration(action), 0.6);
        } else {
            EXPECT_EQ(mac, std::nullopt) << Strip::rawValue(action);
            EXPECT_EQ(windows, std::nullopt) << Strip::rawValue(action);
            // quitApp has a hold time but no long-press chord, so a duration alone does not mean
            // that a second shortcut exists.
            EXPECT_EQ(Strip::longPressDuration(action),
                      action == Action::quitApp ? std::optional<double>(0.8) : std::nullopt);
        }
    }
}

// Near misses such as other letter case, a shortened name or an empty string give nullopt, not a
// default action. The underscore in delete_ avoids the C++ keyword and must not leak into the raw
// name.
TEST(CompactKeyboardStrip, RawValuesAreCaseNamesAndCompareExactly) {
    EXPECT_EQ(Strip::allCases.front(), Action::screenshot);
    EXPECT_EQ(Strip::allCases.back(), Action::dictation);
    for (const Action action : Strip::allCases) EXPECT_EQ(Strip::actionFromRaw(Strip::rawValue(action)), action);
    EXPECT_EQ(Strip::rawValue(Action::delete_), "delete");
    EXPECT_EQ(Strip::rawValue(Action::returnKey), "returnKey");
    EXPECT_EQ(Strip::actionFromRaw("dock"), Action::dock);
    EXPECT_EQ(Strip::actionFromRaw("Dock"), std::nullopt);
    EXPECT_EQ(Strip::actionFromRaw("return"), std::nullopt);
    EXPECT_EQ(Strip::actionFromRaw(""), std::nullopt);
}

// In both rows the centre offset equals half the width minus the restore origin: 10 / 2 - 6 = -1
// and 14 / 2 - 10 = -3.
TEST(CompactKeyboardStrip, FixedLayoutGeometry) {
    struct Case {
        const Strip& layout;
        double restore, width, centerOffset;
    };
    const Case cases[] = {{Strip::pad(), 6, 10, -1}, {Strip::phone(), 10, 14, -3}};
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(c.layout.restoreOriginUnits(), c.restore);
        EXPECT_DOUBLE_EQ(c.layout.widthUnits(), c.width);
        EXPECT_DOUBLE_EQ(c.layout.centerOffsetUnits(), c.centerOffset);
        EXPECT_EQ(c.layout.leading.size(), 10u);
        EXPECT_EQ(c.layout.trailing,
                  (std::vector<Action>{Action::space, Action::primaryModifier, Action::returnKey, Action::delete_,
                                       Action::dictation}));
    }
    EXPECT_EQ(Strip::pad().leading, Strip::phone().leading);
    EXPECT_EQ(Strip::pad().leading.back(), Action::paste);
    EXPECT_EQ(Strip::pad().leading[7], Action::quitApp);
}

TEST(CompactKeyboardStrip, PortraitRowsAndDockInNoLayout) {
    const auto& rows = Strip::portraitRows();
    EXPECT_EQ(rows[0], (std::vector<Action>{Action::screenshot, Action::tab, Action::escape, Action::focus,
                                            Action::undo, Action::selectAll, Action::closeWindow, Action::copy,
                                            Action::paste}));
    EXPECT_EQ(rows[1], (std::vector<Action>{Action::quitApp, Action::space, Action::primaryModifier,
                                            Action::returnKey, Action::delete_, Action::dictation}));
    // The phone lists are left out because the geometry test already holds them equal to the
    // pad's.
    for (const auto* list : {&rows[0], &rows[1], &Strip::pad().leading, &Strip::pad().trailing}) {
        EXPECT_EQ(std::count(list->begin(), list->end(), Action::dock), 0);
    }
}

// A release inside the key is a hold once the hold time is reached, the limit included; before
// that it is a tap only if taps are allowed. Without a hold duration it is a tap even when
// allowsTap is false. A release outside gives none.
TEST(CompactKeyPressState, PressTable) {
    struct Case {
        const char* name;
        std::optional<double> hold;
        bool allowsTap;
        double releaseAt;
        bool inside;
        bool recognizeAt07;
        bool recognizeAt09;
        Release expected;
    };
    const Case cases[] = {
        {"early release, taps allowed", 0.8, true, 0.5, true, false, false, Release::tap},
        {"early release, no taps", 0.8, false, 0.5, true, false, false, Release::none},
        {"released at the hold time", 0.8, false, 0.8, true, false, false, Release::hold},
        {"released late, not polled", 0.8, true, 1.5, true, false, false, Release::hold},
        {"poll before the hold time", 0.8, true, 0.75, true, true, false, Release::tap},
        {"hold already recognised", 0.8, true, 1.0, true, false, true, Release::none},
        {"no hold duration", std::nullopt, false, 3.0, true, false, false, Release::tap},
        {"outside", 0.8, true, 0.9, false, false, false, Release::none},
        {"outside, no hold duration", std::nullopt, true, 0.1, false, false, false, Release::none},
    };
    for (const auto& c : cases) {
        CompactKeyPressState state(c.hold, c.allowsTap);
        state.begin(0);
        if (c.recognizeAt07) {
            // A poll that comes too early must leave the press untouched: the release at 0.75 is
            // still a tap.
            EXPECT_FALSE(state.recognizeHold(0.7)) << c.name;
        }
        if (c.recognizeAt09) {
            // Recognising the hold uses up the press, so the release at 1.0 yields none and the
            // key does not act twice.
            EXPECT_TRUE(state.recognizeHold(0.9)) << c.name;
            EXPECT_FALSE(state.recognizeHold(0.95)) << c.name;  // once per press
        }
        EXPECT_EQ(state.finish(c.releaseAt, c.inside), c.expected) << c.name;
        EXPECT_FALSE(state.isPressed) << c.name;
        EXPECT_EQ(state.beganAt, std::nullopt) << c.name;
        EXPECT_FALSE(state.didActivate) << c.name;
    }
}

TEST(CompactKeyPressState, ReleaseWithoutPressDoesNothing) {
    CompactKeyPressState state(0.8, true);
    EXPECT_EQ(state.finish(1, true), Release::none);
    EXPECT_FALSE(state.end(1, true));
    EXPECT_FALSE(state.recognizeHold(5));
    state.begin(0);
    EXPECT_TRUE(state.end(0.1, true));
    // The first end has already closed the press, so there is nothing left to release.
    EXPECT_FALSE(state.end(0.2, true));
}

// Progress is the time held divided by the hold duration, kept within 0 and 1: (1.4 - 1.0) / 0.8 =
// 0.5.
TEST(CompactKeyPressState, HoldProgress) {
    CompactKeyPressState state(0.8, true);
    EXPECT_EQ(state.holdProgress(0.4), 0);  // not pressed
    state.begin(1.0);
    EXPECT_DOUBLE_EQ(state.holdProgress(1.4), 0.5);
    EXPECT_EQ(state.holdProgress(0.5), 0);  // before the press
    EXPECT_EQ(state.holdProgress(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(state.holdProgress(1.8), 1);
    EXPECT_TRUE(state.recognizeHold(1.8));
    // Recognition holds progress at 1, even for a time that would otherwise give 0.
    EXPECT_EQ(state.holdProgress(1.0), 1);  // recognised

    CompactKeyPressState plain(std::nullopt, true);
    plain.begin(0);
    EXPECT_EQ(plain.holdProgress(10), 0);
}

// An unusable duration turns into 0 while nullopt stays nullopt, and the two behave differently.
// With 0, a release at the very moment of the press is already a hold; with no duration it would
// be a tap.
TEST(CompactKeyPressState, NegativeOrNaNHoldDurationIsZero) {
    EXPECT_EQ(CompactKeyPressState(-1, true).holdDuration, 0.0);
    EXPECT_EQ(CompactKeyPressState(std::numeric_limits<double>::quiet_NaN(), true).holdDuration, 0.0);
    EXPECT_EQ(CompactKeyPressState(std::nullopt, true).holdDuration, std::nullopt);
    CompactKeyPressState zero(-1, false);
    zero.begin(2);
    EXPECT_EQ(zero.finish(2, true), Release::hold);
}

TEST(CompactKeyPressState, CancelClearsThePress) {
    CompactKeyPressState state(0.8, true);
    state.begin(0);
    // Passing the hold time first gives cancel a recognised hold to clear, not just a start time.
    state.recognizeHold(1);
    state.cancel();
    EXPECT_EQ(state, CompactKeyPressState(0.8, true));
}

}  // namespace
}  // namespace tavelo
