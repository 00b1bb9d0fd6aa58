/*
 * Checks the window size and rectangle arithmetic of FocusGeometry, mostly through tables of
 * inputs and expected results. The sizing tests cover fitting into a container, growing around a
 * current size and narrowing a wide request, while the later ones turn a window's visible part
 * into display fractions or a crop. The same usability rule for sizes runs through them, and bad
 * input leads to a default, an empty optional, the full screen or the unchanged window, depending
 * on the function. The tests share no state and can run in any order.
 */
#include "core/focus/FocusGeometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace tavelo {
namespace {

// Being declared in this namespace, the name hides the C library's nan function for the tables
// below.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Both sides must be finite and strictly greater than 1, so 1 x 500 fails where 1.01 x 500 passes.
TEST(FocusGeometry, SizeIsUsableOnlyWithFiniteSidesAboveOne) {
    const std::pair<FocusSize, bool> cases[] = {
        {{2, 2}, true},    {{1.01, 500}, true}, {{1, 500}, false},  {{500, 1}, false}, {{0, 0}, false},
        {{-5, 5}, false},  {{nan, 5}, false},   {{5, inf}, false},  {{inf, inf}, false},
    };
    for (const auto& [size, usable] : cases) EXPECT_EQ(size.isUsable(), usable) << size.width << "x" << size.height;
}

// The scale is the smallest of 1, the width ratio and the height ratio. For 1600 x 1000 in 1440 x
// 805 that is min(1, 0.9, 0.805), giving 1288 x 805. The 1280 x 720 default replaces an unusable
// size before fitting, but is returned as it is when the container is unusable.
TEST(FocusGeometry, AspectFitShrinksButNeverEnlarges) {
    struct Case {
        FocusSize size, container, expected;
    };
    const Case cases[] = {
        {{1000, 500}, {3000, 2000}, {1000, 500}},
        {{1000, 500}, {800, 800}, {800, 400}},
        {{1000, 500}, {0, 900}, {1280, 720}},     // unusable container: the default, unfitted
        {{0, 0}, {640, 640}, {640, 360}},         // unusable size: the default, fitted
        {{nan, 500}, {640, 640}, {640, 360}},
        {{10000, 2}, {100, 100}, {100, 1}},       // each side stays at least 1
        {{1600, 1000}, {1440, 805}, {1288, 805}},
    };
    for (const auto& c : cases) {
        const FocusSize fitted = FocusGeometry::aspectFit(c.size, c.container);
        EXPECT_DOUBLE_EQ(fitted.width, c.expected.width) << c.size.width << "x" << c.size.height;
        EXPECT_DOUBLE_EQ(fitted.height, c.expected.height) << c.size.width << "x" << c.size.height;
    }
}

// Unlike aspectFit there is no cap at 1: 16 x 9 in 1600 x 1600 grows by min(100, 177.8) to 1600 x
// 900.
TEST(FocusGeometry, MaximumAspectMatchedSizeGrowsToTheContainer) {
    EXPECT_EQ(FocusGeometry::maximumAspectMatchedSize({16, 9}, {1600, 1600}), (FocusSize{1600, 900}));
    EXPECT_EQ(FocusGeometry::maximumAspectMatchedSize({0, 0}, {640, 640}), (FocusSize{640, 360}));
    EXPECT_EQ(FocusGeometry::maximumAspectMatchedSize({16, 9}, {inf, 640}), (FocusSize{1280, 720}));
}

TEST(FocusGeometry, ContainingSizesHoldTheCurrentSize) {
    struct Case {
        const char* name;
        FocusSize current, requested, container;
        // matched keeps the requested shape, best may give the shape up to fit, and maximum is the
        // largest size of that shape in the container. Each is empty when no such size holds the
        // current one.
        std::optional<FocusSize> matched, best, maximum;
    };
    // The maximum is empty in the "too wide" case because 16:9 in 1200 x 1080 gives 1200 x 675,
    // lower than the current 720. In the slack case the scale is 1280.4 / 1280, and the result may
    // pass the container by 0.4 and 0.225.
    const Case cases[] = {
        // Enlarged by 1.6 to hold 900 x 720.
        {"fits", {900, 720}, {800, 450}, {1920, 1080}, FocusSize{1280, 720}, FocusSize{1280, 720},
         FocusSize{1920, 1080}},
        // 1280 is too wide: the height is kept and the width stretched to the container.
        {"too wide", {900, 720}, {800, 450}, {1200, 1080}, std::nullopt, FocusSize{1200, 720}, std::nullopt},
        // A current size that is wider than the requested shape keeps its width.
        {"wider than asked", {1000, 300}, {800, 450}, {1100, 500}, std::nullopt, FocusSize{1000, 500},
         std::nullopt},
        {"already large enough", {400, 200}, {800, 450}, {1920, 1080}, FocusSize{800, 450}, FocusSize{800, 450},
         FocusSize{1920, 1080}},
        {"half a point of slack", {1280.4, 720}, {1280, 720}, {1280, 720}, FocusSize{1280.4, 720.225},
         FocusSize{1280.4, 720.225}, FocusSize{1280, 720}},
        {"current passes the container", {2000, 720}, {800, 450}, {1920, 1080}, std::nullopt, std::nullopt,
         std::nullopt},
        {"unusable current", {0, 720}, {800, 450}, {1920, 1080}, std::nullopt, std::nullopt, std::nullopt},
        {"unusable request", {900, 720}, {nan, 450}, {1920, 1080}, std::nullopt, std::nullopt, std::nullopt},
        {"unusable container", {900, 720}, {800, 450}, {1920, 1}, std::nullopt, std::nullopt, std::nullopt},
    };
    // Two empty results count as equal and an empty one never matches a size. The small tolerance
    // absorbs rounding from the scaling.
    const auto near = [](std::optional<FocusSize> a, std::optional<FocusSize> b) {
        if (!a || !b) return a.has_value() == b.has_value();
        return std::abs(a->width - b->width) < 1e-9 && std::abs(a->height - b->height) < 1e-9;
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(near(FocusGeometry::aspectMatchedContainingSize(c.current, c.requested, c.container), c.matched))
            << c.name;
        EXPECT_TRUE(near(FocusGeometry::bestAvailableContainingSize(c.current, c.requested, c.container), c.best))
            << c.name;
        EXPECT_TRUE(
            near(FocusGeometry::maximumAspectMatchedContainingSize(c.current, c.requested, c.container), c.maximum))
            << c.name;
    }
}

// A request is wide when height / width is below 0.72. 1600 x 900 has 0.5625, so it becomes 1200
// wide and 1200 * 0.5625 = 675 high. Fitting into the container comes after the narrowing.
TEST(FocusGeometry, ConstrainedTargetNarrowsWideRequestsOnly) {
    struct Case {
        FocusSize requested;
        double preferredWidth;
        FocusSize container, expected;
    };
    const Case cases[] = {
        {{1600, 900}, 1200, {2560, 1440}, {1200, 675}},
        {{900, 1200}, 1200, {2560, 1440}, {900, 1200}},   // tall: fitted as asked
        {{1000, 720}, 1200, {2560, 1440}, {1000, 720}},   // exactly 0.72 counts as tall
        {{1600, 900}, 1200, {1000, 1000}, {1000, 562.5}}, // narrowed, then fitted
        {{1600, 900}, inf, {2560, 1440}, {1200, 675}},    // not finite: 1200
        {{1600, 900}, -5, {2560, 1440}, {1280, 720}},     // 1 x 0.56 is unusable: the default
        {{0, 0}, 1000, {2560, 1440}, {1000, 562.5}},      // unusable request: the default shape
        {{1600, 900}, 1200, {0, 0}, {1280, 720}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FocusGeometry::constrainedWindowTarget(c.requested, c.preferredWidth, c.container), c.expected)
            << c.requested.width << "x" << c.requested.height << " pref " << c.preferredWidth;
    }
}

// A stated orientation decides alone, even for an empty size. Only when it is unspecified does the
// shape count: 720 / 1000 reaches the 0.72 limit, 719 / 1000 does not, and an unusable size is
// never taken as portrait.
TEST(FocusGeometry, PortraitRecoveryFollowsTheOrientationThenTheShape) {
    using O = WindowFocusClientOrientation;
    struct Case {
        FocusSize size;
        O orientation;
        bool expected;
    };
    const Case cases[] = {
        {{1000, 720}, O::unspecified, true}, {{1000, 719}, O::unspecified, false},
        {{1000, 2000}, O::landscape, false}, {{2000, 100}, O::portrait, true},
        {{0, 0}, O::portrait, true},         {{0, 900}, O::unspecified, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FocusGeometry::targetNeedsPortraitRecovery(c.size, c.orientation), c.expected)
            << c.size.width << "x" << c.size.height << " " << int(c.orientation);
    }
}

// Each side is compared on its own and the limit is inclusive, so 802 x 598 is stable against 800
// x 600 at tolerance 2 although both sides moved. Two equal sizes still fail if they are unusable,
// as 1 x 600 shows.
TEST(FocusGeometry, RepeatedSizesAreStableWithinTheTolerance) {
    struct Case {
        std::optional<FocusSize> first, second;
        double tolerance;
        bool stable;
    };
    const Case cases[] = {
        {FocusSize{800, 600}, FocusSize{802, 598}, 2, true},
        {FocusSize{800, 600}, FocusSize{803, 600}, 2, false},
        {FocusSize{800, 600}, FocusSize{802, 600}, nan, true},   // not finite: 2
        {FocusSize{800, 600}, FocusSize{800.5, 600}, -1, false}, // negative: 0
        {FocusSize{800, 600}, std::nullopt, 2, false},
        {FocusSize{1, 600}, FocusSize{1, 600}, 2, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FocusGeometry::repeatedWindowSizeIsStable(c.first, c.second, c.tolerance), c.stable);
    }
    // The sizes are identical in all four calls, so only the flags decide. The third argument
    // matters once the fourth is set, and a false fifth blocks settling even when both are true.
    const FocusSize a{800, 600};
    EXPECT_TRUE(FocusGeometry::repeatedWindowConstraintCanSettle(a, a, false, false, true, 2));
    EXPECT_TRUE(FocusGeometry::repeatedWindowConstraintCanSettle(a, a, true, true, true, 2));
    EXPECT_FALSE(FocusGeometry::repeatedWindowConstraintCanSettle(a, a, false, true, true, 2));
    EXPECT_FALSE(FocusGeometry::repeatedWindowConstraintCanSettle(a, a, true, true, false, 2));
}

// The window is clipped to the display, moved to the display's origin and divided by its size. On
// the second display x is (2020 - 1920) / 1920 = 0.0521; clipped at the left, the width is 500 /
// 1920 = 0.2604.
TEST(FocusGeometry, ViewportIsTheVisiblePartAsFractionsOfTheDisplay) {
    struct Case {
        const char* name;
        FocusRect window, display;
        // Smallest visible extent that still counts: a window at x 1900 leaves 20 and falls back
        // to the full screen, one at 1880 leaves exactly 40 and is kept. The degenerate display
        // uses 0, so that its own width of 1 is what rejects it.
        double minimum;
        VideoViewport expected;
    };
    const FocusRect hd{0, 0, 1920, 1080};
    const Case cases[] = {
        {"inside", {100, 50, 1000, 800}, hd, 40, {0.0521f, 0.0463f, 0.5208f, 0.7407f}},
        {"outside", {2000, 50, 1000, 800}, hd, 40, VideoViewport::fullscreen},
        {"clipped at the left", {-500, 0, 1000, 1080}, hd, 40, {0, 0, 0.2604f, 1}},
        {"second display", {2020, 100, 960, 540}, {1920, 0, 1920, 1080}, 40, {0.0521f, 0.0926f, 0.5f, 0.5f}},
        {"visible strip below the minimum", {1900, 0, 1000, 1080}, hd, 40, VideoViewport::fullscreen},
        {"strip at the minimum", {1880, 0, 1000, 1080}, hd, 40, {0.9792f, 0, 0.0208f, 1}},
        {"covers the display", {-10, -10, 3000, 3000}, hd, 40, {0, 0, 1, 1}},
        {"not finite", {nan, 0, 100, 100}, hd, 40, VideoViewport::fullscreen},
        {"degenerate display", {0, 0, 100, 100}, {0, 0, 1, 1080}, 0, VideoViewport::fullscreen},
    };
    for (const auto& c : cases) EXPECT_EQ(FocusGeometry::viewport(c.window, c.display, c.minimum), c.expected) << c.name;
}

TEST(FocusGeometry, FocusedViewportFrameCropsToTheVisiblePart) {
    const FocusRect hd{0, 0, 1920, 1080};
    struct Case {
        const char* name;
        FocusRect window;
        FocusSize requested;
        // When true the visible part is returned whole and the requested aspect is ignored, so
        // 1000 x 800 stays uncut despite 16:9.
        bool preserve;
        FocusRect expected;
    };
    // The window at (-100, 900) keeps x from 0 to 900 and y from 900 to 1080, hence 900 x 180. The
    // aspect cuts shorten one side and leave the origin in place: 20:10 turns 1000 x 800 into 1000
    // x 500, and 10:20 into 400 x 800.
    const Case cases[] = {
        {"whole window", {100, 50, 1000, 800}, {16, 9}, true, {100, 50, 1000, 800}},
        {"visible part", {-100, 900, 1000, 800}, {16, 9}, true, {0, 900, 900, 180}},
        {"outside: unchanged", {2000, 50, 1000, 800}, {16, 9}, true, {2000, 50, 1000, 800}},
        {"invalid: unchanged", {100, 50, 1, 800}, {16, 9}, true, {100, 50, 1, 800}},
        {"wider aspect cuts the height", {0, 0, 1000, 800}, {20, 10}, false, {0, 0, 1000, 500}},
        {"taller aspect cuts the width", {0, 0, 1000, 800}, {10, 20}, false, {0, 0, 400, 800}},
        {"unusable request: 16:9", {0, 0, 1600, 1000}, {0, 0}, false, {0, 0, 1600, 900}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FocusGeometry::focusedViewportFrame(c.window, c.requested, hd, c.preserve), c.expected) << c.name;
    }
}

TEST(FocusGeometry, RectEdges) {
    const FocusRect r{10, 20, 30, 40};
    EXPECT_EQ(r.maxX(), 40);
    EXPECT_EQ(r.maxY(), 60);
    EXPECT_EQ(r.center(), (FocusPoint{25, 40}));
    // One bad component is enough to make the whole rectangle non-finite.
    EXPECT_FALSE((FocusRect{0, nan, 1, 1}).isFinite());
}

}  // namespace
}  // namespace tavelo
