/*
 * Checks the layout rules for the deck's windows, keyboard chrome and cursor overlay by calling
 * them with plain sizes and rectangles. The policies answer yes or no or give a height, and most
 * cases sit just on either side of a limit. CursorOverlayGeometry instead returns an optional
 * layout, with size, position and anchor, that is empty when an input or the result is unusable.
 * No state passes from one test to another.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/deck/CursorOverlayGeometry.h"
#include "core/deck/DeckOverlayLayoutPolicy.h"
#include "core/deck/DeckWindowLayoutPolicy.h"

namespace tavelo {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(PairingLayoutPolicy, KeyboardOccupiesBottom) {
    const FocusRect window{0, 0, 1000, 800};
    struct Case {
        const char* name;
        std::optional<FocusRect> keyboard;
        double inset;
        bool expected;
    };
    // The window's bottom is at 800. A keyboard counts when it spans at least 70 % of the width,
    // ends close to the bottom and overlaps by more than the inset plus 1. With inset 20 the limit
    // is 21: an overlap of 21.1 passes and 21 does not. A negative inset counts as 0, so 1.5 is
    // enough there.
    const Case cases[] = {
        {"full width to the bottom", FocusRect{0, 500, 1000, 300}, 20, true},
        {"69 % wide", FocusRect{0, 500, 690, 300}, 20, false},
        {"70 % wide", FocusRect{0, 500, 700, 300}, 20, true},
        {"ends 0.5 above the bottom", FocusRect{0, 500, 1000, 299.5}, 20, true},
        {"ends 2 above the bottom", FocusRect{0, 500, 1000, 298}, 20, false},
        {"overlap just above inset + 1", FocusRect{0, 778.9, 1000, 21.1}, 20, true},
        {"overlap equal to inset + 1", FocusRect{0, 779, 1000, 21}, 20, false},
        {"negative inset: more than 1", FocusRect{0, 798.5, 1000, 1.5}, -5, true},
        {"below the window", FocusRect{0, 900, 1000, 300}, 0, false},
        {"no keyboard", std::nullopt, 0, false},
        {"empty keyboard", FocusRect{0, 500, 1000, 0}, 0, false},
        {"not finite", FocusRect{0, nan, 1000, 300}, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PairingLayoutPolicy::keyboardOccupiesBottom(window, c.keyboard, c.inset), c.expected) << c.name;
    }
    EXPECT_FALSE(PairingLayoutPolicy::keyboardOccupiesBottom(window, FocusRect{0, 500, 1000, 300}, inf));
    // This keyboard covers the full width and reaches the bottom, so it is the window, only one
    // point wide, that is refused.
    EXPECT_FALSE(PairingLayoutPolicy::keyboardOccupiesBottom({0, 0, 1, 800}, FocusRect{0, 500, 1, 300}, 0));
}

TEST(PairingLayoutPolicy, MinimumContentHeight) {
    EXPECT_EQ(PairingLayoutPolicy::minimumContentHeight(600, false), 600);
    EXPECT_EQ(PairingLayoutPolicy::minimumContentHeight(600, true), 0);
    EXPECT_EQ(PairingLayoutPolicy::minimumContentHeight(-3, false), 0);
    EXPECT_EQ(PairingLayoutPolicy::minimumContentHeight(inf, false), 0);
}

TEST(KeyboardChromePolicy, FunctionBarHidesOnlyOverAnActiveTrackpad) {
    // transparent, trackpad available, trackpad active, function bar only -> shown
    const std::tuple<bool, bool, bool, bool, bool> cases[] = {
        {false, true, true, false, true}, {true, false, true, false, true}, {true, true, false, false, true},
        {true, true, true, false, false}, {true, true, true, true, true},
    };
    for (const auto& [transparent, available, active, barOnly, shown] : cases) {
        EXPECT_EQ(KeyboardChromePolicy::showsFunctionBar(transparent, available, active, barOnly), shown);
    }
}

TEST(DeckWindowLayoutPolicy, CompactControls) {
    using DeckWindowLayoutPolicy::usesCompactControls;
    EXPECT_FALSE(usesCompactControls({390, 844}, false));
    EXPECT_FALSE(usesCompactControls({nan, 844}, false));
    EXPECT_TRUE(usesCompactControls({390, 844}, true));
    // The shorter side decides: 700 is large enough for full controls, while 599 in the next line
    // is not, although the other side is 1000 in both.
    EXPECT_FALSE(usesCompactControls({700, 1000}, true));
    EXPECT_TRUE(usesCompactControls({1000, 599}, true));
    // An unusable size falls back to compact controls, but only with the flag set; without it NaN
    // gives false above.
    EXPECT_TRUE(usesCompactControls({inf, 1000}, true));
    EXPECT_TRUE(usesCompactControls({nan, nan}, true));
}

TEST(DeckWindowLayoutPolicy, StackedPhoneLandscape) {
    using DeckWindowLayoutPolicy::usesStackedPhoneLandscape;
    EXPECT_FALSE(usesStackedPhoneLandscape({844, 390}, true));  // ratio 2.16
    EXPECT_TRUE(usesStackedPhoneLandscape({600, 400}, true));   // ratio 1.5
    EXPECT_FALSE(usesStackedPhoneLandscape({500, 300}, true));  // below 320
    EXPECT_TRUE(usesStackedPhoneLandscape({528, 320}, true));   // ratio exactly 1.65
    // 990 / 600 is also exactly 1.65, so the ratio passes and the height of 600 alone rules it
    // out.
    EXPECT_FALSE(usesStackedPhoneLandscape({990, 600}, true));  // 600 high
    EXPECT_FALSE(usesStackedPhoneLandscape({400, 600}, true));  // portrait
    EXPECT_FALSE(usesStackedPhoneLandscape({600, 400}, false));
    EXPECT_FALSE(usesStackedPhoneLandscape({inf, 400}, true));
}

TEST(DeckWindowLayoutPolicy, KeyboardOverlapHoldsForNearlyTheSameWindow) {
    using DeckWindowLayoutPolicy::keyboardOverlap;
    // The sides differ by 1.5 and 2 points, which still counts as the same window. A difference of
    // 3 on either side, as in the next two lines, drops the overlap to 0.
    EXPECT_EQ(keyboardOverlap(300, {1024, 768}, {1025.5, 766}), 300);
    EXPECT_EQ(keyboardOverlap(300, {1024, 768}, {1024, 765}), 0);
    EXPECT_EQ(keyboardOverlap(300, {1024, 768}, {1027, 768}), 0);
    EXPECT_EQ(keyboardOverlap(-1, {1024, 768}, {1024, 768}), 0);
    EXPECT_EQ(keyboardOverlap(nan, {1024, 768}, {1024, 768}), 0);
    EXPECT_EQ(keyboardOverlap(300, {0, 768}, {0, 768}), 0);
}

TEST(CursorOverlayGeometry, ScaleFollowsThePictureWithAMinimumHeight) {
    const FocusSize pointer{32, 32};
    const FocusSize display{1920, 1080};
    struct Case {
        double frameWidth, minimumHeight, expectedHeight;
    };
    // The scale is frame width over display width: 960 / 1920 = 0.5 turns 32 into 16. At 480 the
    // result would be 8, so a floor of 12 applies even with a minimum of 0, and a minimum of 20
    // raises it further.
    for (const auto& c : {Case{480, 0, 12}, Case{480, 20, 20}, Case{960, 0, 16}, Case{3840, 0, 64}}) {
        const auto layout = CursorOverlayGeometry::layout(pointer, {4, 4}, display, {0, 0, c.frameWidth, 300},
                                                          {0.5, 0.5}, c.minimumHeight);
        ASSERT_TRUE(layout);
        EXPECT_DOUBLE_EQ(layout->size.height, c.expectedHeight) << c.frameWidth << " " << c.minimumHeight;
        EXPECT_DOUBLE_EQ(layout->size.width, c.expectedHeight);
    }
}

TEST(CursorOverlayGeometry, PositionAndAnchor) {
    const auto layout =
        CursorOverlayGeometry::layout({32, 32}, {8, 40}, {1920, 1080}, {100, 50, 960, 540}, {0.25, 0.5}, 0);
    ASSERT_TRUE(layout);
    // The normalized point is placed inside the frame and then offset by its origin: 100 + 0.25 *
    // 960 = 340 and 50 + 0.5 * 540 = 320. The anchor is the hotspot over the image size, 8 / 32 =
    // 0.25.
    EXPECT_EQ(layout->position, (FocusPoint{340, 320}));
    EXPECT_EQ(layout->anchor, (FocusPoint{0.25, 1}));  // the hotspot below the image is clamped
    const auto negative = CursorOverlayGeometry::layout({32, 32}, {-3, 0}, {1920, 1080}, {0, 0, 960, 540}, {0, 0}, 0);
    EXPECT_EQ(negative->anchor, (FocusPoint{0, 0}));
}

TEST(CursorOverlayGeometry, InvalidInputGivesNothing) {
    using CursorOverlayGeometry::layout;
    EXPECT_FALSE(layout({0, 32}, {0, 0}, {1920, 1080}, {0, 0, 960, 540}, {0, 0}, 0));
    EXPECT_FALSE(layout({32, 32}, {0, 0}, {1920, -1}, {0, 0, 960, 540}, {0, 0}, 0));
    EXPECT_FALSE(layout({32, 32}, {0, 0}, {1920, 1080}, {0, 0, inf, 540}, {0, 0}, 0));
    EXPECT_FALSE(layout({32, 32}, {nan, 0}, {1920, 1080}, {0, 0, 960, 540}, {0, 0}, 0));
    EXPECT_FALSE(layout({32, 32}, {0, 0}, {1920, 1080}, {nan, 0, 960, 540}, {0, 0}, 0));
    EXPECT_FALSE(layout({32, 32}, {0, 0}, {1920, 1080}, {0, 0, 960, 540}, {0, inf}, 0));
    EXPECT_FALSE(layout({32, 32}, {0, 0}, {1920, 1080}, {0, 0, 960, 540}, {0, 0}, nan));
    // Finite inputs whose result overflows.
    EXPECT_FALSE(layout({1e300, 1e-300}, {0, 0}, {1e-300, 1080}, {0, 0, 1e300, 540}, {0, 0}, 0));
}

}  // namespace
}  // namespace tavelo
