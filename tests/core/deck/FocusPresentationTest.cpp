/*
 * Checks the geometry that decides how large a focused stream should be, where it is drawn and
 * which stream point a touch hits. A preview size becomes an even target size within limits set by
 * the client layout or by a given maximum, and a separate rule tells whether a new target differs
 * enough to be applied. The frame helpers take insets, keyboards and rails off the surface.
 * FocusGeometry::presentation then fits a viewport into the surface, and the VideoPresentation it
 * returns maps touches back to normalized stream points.
 */
#include "core/deck/FocusPresentation.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tavelo {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

using FocusGeometry::targetSize;

// Scales such as 1000 / 1920 have no exact binary form, so frames derived from them are compared
// with a small tolerance. Checking each side separately shows which one is off.
void expectNear(const FocusRect& actual, const FocusRect& expected) {
    EXPECT_NEAR(actual.x, expected.x, 1e-9);
    EXPECT_NEAR(actual.y, expected.y, 1e-9);
    EXPECT_NEAR(actual.width, expected.width, 1e-9);
    EXPECT_NEAR(actual.height, expected.height, 1e-9);
}

TEST(FocusPresentation, TargetSizeForClientLayouts) {
    struct Case {
        FocusSize preview;
        FocusClientLayout layout;
        FocusSize expected;
    };
    // The preview's shape is fitted into the layout's maximum, and sides are rounded to even
    // numbers: 1024 x 768 in 1600 x 1000 gives 1333.3 x 1000, hence 1334. Phone targets are then
    // raised to a least size, so 390 x 844 becomes 480 wide and 480 * 844 / 390 = 1038.8 high,
    // hence 1038. An unusable preview gives 1280 x 720.
    const Case cases[] = {
        {{1024, 768}, FocusClientLayout::pad, {1334, 1000}},
        {{390, 844}, FocusClientLayout::phonePortrait, {480, 1038}},
        {{844, 390}, FocusClientLayout::phoneLandscape, {1298, 600}},
        {{0, 0}, FocusClientLayout::pad, {1280, 720}},
        {{nan, 700}, FocusClientLayout::padLandscape, {1280, 720}},
        // Raised to width 480, which makes it exactly as tall as the largest layout target.
        {{300, 1000}, FocusClientLayout::phonePortrait, {480, 1600}},
        // Narrower still: the raise is fitted back into 2560 x 1600.
        {{200, 1000}, FocusClientLayout::phonePortrait, {320, 1600}},
        {{768, 1024}, FocusClientLayout::padPortrait, {1200, 1600}},
        {{2732, 2048}, FocusClientLayout::pad, {1334, 1000}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(targetSize(c.preview, c.layout), c.expected) << c.preview.width << "x" << c.preview.height;
    }
}

TEST(FocusPresentation, TargetSizeInsideAMaximum) {
    struct Case {
        FocusSize preview, maximum, expected;
    };
    // The 1280 x 720 default is shrunk to fit but not enlarged: in 1000 x 600 it becomes 1000 x
    // 562.5, hence 562, while in 1600 x 1000 it stays as it is. A usable preview is enlarged, as
    // 1000 x 500 to 1600 x 800 shows.
    const Case cases[] = {
        {{0, 0}, {1000, 600}, {1000, 562}},
        {{0, 0}, {1600, 1000}, {1280, 720}},
        {{1000, 500}, {1600, 1000}, {1600, 800}},
        // Aspect clamped: never narrower than 320 nor lower than 260.
        {{10, 1000}, {1600, 1000}, {320, 1000}},
        {{5000, 10}, {1600, 1000}, {1600, 260}},
        // An odd or tiny box is floored to even and raised to 320 x 260.
        {{4, 3}, {1001, 100}, {346, 260}},
        {{16, 9}, {inf, nan}, {1600, 900}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(targetSize(c.preview, c.maximum), c.expected) << c.preview.width << "x" << c.preview.height;
    }
}

TEST(FocusPresentation, TargetSizesAreEven) {
    // The odd step and the height of 777.7 produce fractional results, so the rounding to even is
    // exercised over many shapes. The bounds are the overall ceiling that also holds after a phone
    // target is raised.
    for (double w = 100; w < 3000; w += 37.3) {
        for (const auto layout : {FocusClientLayout::pad, FocusClientLayout::phonePortrait,
                                  FocusClientLayout::phoneLandscape, FocusClientLayout::padPortrait}) {
            const FocusSize target = targetSize({w, 777.7}, layout);
            EXPECT_EQ(std::fmod(target.width, 2), 0) << w;
            EXPECT_EQ(std::fmod(target.height, 2), 0) << w;
            EXPECT_LE(target.width, 2560);
            EXPECT_LE(target.height, 1600);
        }
    }
}

TEST(FocusPresentation, MaximumTargetPerLayout) {
    EXPECT_EQ(FocusGeometry::maximumTargetFor(FocusClientLayout::pad), (FocusSize{1600, 1000}));
    EXPECT_EQ(FocusGeometry::maximumTargetFor(FocusClientLayout::padPortrait), (FocusSize{1200, 1600}));
    EXPECT_EQ(FocusGeometry::maximumTargetFor(FocusClientLayout::padLandscape), (FocusSize{1600, 1000}));
    // A phone target may end up larger than this maximum, because the raise to a least size comes
    // after the fit: the portrait case above reaches 480 x 1038.
    EXPECT_EQ(FocusGeometry::maximumTargetFor(FocusClientLayout::phonePortrait), (FocusSize{420, 672}));
    EXPECT_EQ(FocusGeometry::maximumTargetFor(FocusClientLayout::phoneLandscape), (FocusSize{960, 600}));
}

TEST(FocusPresentation, UpdateRule) {
    struct Case {
        FocusSize current, proposed;
        bool expected;
    };
    // Either a change in size or a change in aspect is enough. The size must pass both the point
    // limit and the relative limit: 51 points pass the first, but 51 / 2051 stays under 2.5 %. In
    // the 2000 x 2030 row the size alone, 30 / 2030, would not do, so the aspect triggers the
    // update.
    const Case cases[] = {
        {{1200, 800}, {1210, 806}, false},   // under 20 points
        {{1200, 800}, {1240, 827}, true},    // 40 > 20 and 40 / 1240 > 2.5 %
        {{2000, 2000}, {2051, 2051}, false}, // 51 / 2051 is 2.49 %, measured on the larger side
        {{2000, 2000}, {2000, 2030}, true},  // aspect 1.5 % changed
        {{1000, 1000}, {1011, 1000}, false}, // aspect 1.1 %, 11 points
        {{1200, 800}, {1200, 800}, false},
        {{0, 0}, {0, 0}, false},             // unusable: whether they differ at all
        {{0, 0}, {1200, 800}, true},
        {{1200, 800}, {nan, 800}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FocusGeometry::targetSizeRequiresUpdate(c.current, c.proposed), c.expected)
            << c.current.width << "x" << c.current.height << " -> " << c.proposed.width << "x" << c.proposed.height;
    }
    // Tolerances that are not finite take the defaults; negative ones count as 0.
    EXPECT_FALSE(FocusGeometry::targetSizeRequiresUpdate({1200, 800}, {1210, 806}, nan, inf));
    // The same pair gives false with the defaults above; with both tolerances at 0, the difference
    // of 10 points is enough.
    EXPECT_TRUE(FocusGeometry::targetSizeRequiresUpdate({1200, 800}, {1210, 806}, -1, -1));
}

TEST(FocusPresentation, VolatilityBufferedPreview) {
    using FocusGeometry::volatilityBufferedPreview;
    // The width may not grow all the way to 1200 even though a fraction of 0.5 would allow it; it
    // stops at 1000, a quarter above 800.
    EXPECT_EQ(volatilityBufferedPreview({800, 600}, {1200, 600}, 0.5), (FocusSize{1000, 600}));
    // With 0.1 the limits are 880 and 660. The proposed 850 is below its limit and is taken, while
    // 700 is cut to 660.
    EXPECT_EQ(volatilityBufferedPreview({800, 600}, {850, 700}, 0.1), (FocusSize{850, 660}));
    EXPECT_EQ(volatilityBufferedPreview({800, 600}, {500, nan}, 0.2), (FocusSize{800, 600}));
    EXPECT_EQ(volatilityBufferedPreview({800, 600}, {1200, 900}, nan), (FocusSize{800, 600}));
    EXPECT_EQ(volatilityBufferedPreview({800, 600}, {1200, 900}, -0.1), (FocusSize{800, 600}));
    const FocusSize unusable = volatilityBufferedPreview({0, 600}, {1200, 900}, 0.2);
    EXPECT_EQ(unusable, (FocusSize{0, 600}));
}

TEST(FocusPresentation, ActivePreviewSize) {
    using FocusGeometry::activePreviewSize;
    EXPECT_EQ(activePreviewSize({1024, 768}, FocusSize{1920, 1080}), (FocusSize{1920, 1080}));
    EXPECT_EQ(activePreviewSize({1024, 768}, FocusSize{0, 1080}), (FocusSize{1024, 768}));
    EXPECT_EQ(activePreviewSize({1024, 768}, std::nullopt), (FocusSize{1024, 768}));
    EXPECT_EQ(activePreviewSize({nan, 768}, std::nullopt), (FocusSize{1280, 720}));
}

TEST(FocusPresentation, UsableSurfaceFrame) {
    using FocusGeometry::usableSurfaceFrame;
    // The insets come in the order left, top, right, bottom: the width is 1000 - 10 - 30 = 960 and
    // the height 800 - 20 - 40 = 740.
    EXPECT_EQ(usableSurfaceFrame({1000, 800}, 10, 20, 30, 40), (FocusRect{10, 20, 960, 740}));
    // Insets larger than the surface leave at least one point.
    EXPECT_EQ(usableSurfaceFrame({100, 100}, 500, 500, 500, 500), (FocusRect{99, 99, 1, 1}));
    // A negative or NaN inset counts as 0, so the height stays 100. The sides ask for 120 of 100
    // points, which leaves the minimum width of 1.
    EXPECT_EQ(usableSurfaceFrame({100, 100}, 60, -5, 60, nan), (FocusRect{60, 0, 1, 100}));
    EXPECT_EQ(usableSurfaceFrame({nan, 0}, 0, 0, 0, 0), (FocusRect{0, 0, 1, 1}));
}

TEST(FocusPresentation, StackedPreviewFrameKeepsItsMinimum) {
    using FocusGeometry::stackedPreviewFrame;
    const std::vector<double> keyboard{300};
    // 1000 - 100 (top) = 900; the keyboard and its spacing take 310.
    EXPECT_EQ(stackedPreviewFrame({800, 1000}, {.top = 100}, keyboard, 10, 96), (FocusRect{0, 100, 800, 590}));
    // The keyboard would leave less than the minimum: the preview keeps 96.
    const std::vector<double> tall{950};
    EXPECT_EQ(stackedPreviewFrame({800, 1000}, {.top = 100}, tall, 10, 96), (FocusRect{0, 100, 800, 96}));
    // Unusable item heights are dropped; with none the frame is the interactive frame.
    const std::vector<double> junk{0, -3, nan, inf};
    // No spacing is charged for the dropped heights either, otherwise the result would be less
    // than 900.
    EXPECT_EQ(stackedPreviewFrame({800, 1000}, {.top = 100}, junk, 10, 96), (FocusRect{0, 100, 800, 900}));
    // Outer insets that leave less than the minimum shrink in proportion.
    EXPECT_EQ(stackedPreviewFrame({200, 200}, {.top = 100, .bottom = 100}, {}, 0, 100), (FocusRect{0, 50, 200, 100}));
}

TEST(FocusPresentation, PadTransparentPreviewFrame) {
    using FocusGeometry::padTransparentPreviewFrame;
    // The second top value, 60, is used in place of 44, and the keyboard and its spacing come off
    // the bottom: 768 - 60 - 300 - 8 = 400. Without a keyboard height the spacing is not taken off
    // either, giving 768 - 44 = 724.
    EXPECT_EQ(padTransparentPreviewFrame({1024, 768}, 44, 60, 300, 8, 96), (FocusRect{0, 60, 1024, 400}));
    EXPECT_EQ(padTransparentPreviewFrame({1024, 768}, 44, std::nullopt, std::nullopt, 8, 96),
              (FocusRect{0, 44, 1024, 724}));
}

TEST(FocusPresentation, PhoneLandscapeFrames) {
    using FocusGeometry::phoneLandscapeHorizontalFrame;
    using FocusGeometry::phoneLandscapePreviewFrame;
    const FocusInsets safe{.top = 0, .leading = 47, .bottom = 21, .trailing = 47};
    // Each side loses the safe inset, the rail and the gap: 47 + 56 + 8 = 111, so 844 - 222 = 622
    // remains. The preview in the next line also loses 12 at the top and 12 + 21 at the bottom,
    // leaving 345.
    EXPECT_EQ(phoneLandscapeHorizontalFrame({844, 390}, safe, 56, 8, 96), (FocusRect{111, 0, 622, 390}));
    EXPECT_EQ(phoneLandscapePreviewFrame({844, 390}, safe, 56, 8, 12, 96), (FocusRect{111, 12, 622, 345}));
    // Rails that leave no room are scaled down to keep the minimum content width.
    const FocusRect squeezed = phoneLandscapeHorizontalFrame({300, 200}, safe, 100, 0, 100);
    EXPECT_DOUBLE_EQ(squeezed.width, 100);
    EXPECT_DOUBLE_EQ(squeezed.x, 100);
}

TEST(FocusPresentation, NormalizedViewport) {
    using FocusGeometry::normalized;
    // The origin is limited first and the size then cut to what is left of the unit square, with
    // 0.001 as the least size. From y = 0.5 a height of 0.8 becomes 0.5.
    EXPECT_EQ(normalized({0.999f, 0.5f, 0.5f, 0.8f}), (VideoViewport{0.999f, 0.5f, 0.001f, 0.5f}));
    EXPECT_EQ(normalized({-1, 2, 0, -1}), (VideoViewport{0, 0.999f, 0.001f, 0.001f}));
    EXPECT_EQ(normalized({0.25f, 0.25f, 0.5f, 0.5f}), (VideoViewport{0.25f, 0.25f, 0.5f, 0.5f}));
    const float fnan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(normalized({0, 0, fnan, 1}), VideoViewport::fullscreen);
}

TEST(FocusPresentation, PresentationFitsAndAligns) {
    const VideoPresentation top =
        FocusGeometry::presentation({1920, 1080}, VideoViewport::fullscreen, {1000, 1000}, false,
                                    FocusVerticalAlignment::top);
    expectNear(top.visibleViewportFrame, {0, 0, 1000, 562.5});
    expectNear(top.fullStreamFrame, {0, 0, 1000, 562.5});

    const VideoPresentation centered =
        FocusGeometry::presentation({1920, 1080}, VideoViewport::fullscreen, {1000, 1000}, false,
                                    FocusVerticalAlignment::center);
    // The fitted picture is 1080 * 1000 / 1920 = 562.5 high, and centring puts half of the
    // remaining 437.5 above it.
    expectNear(centered.visibleViewportFrame, {0, 218.75, 1000, 562.5});
}

TEST(FocusPresentation, PresentationOfACroppedViewport) {
    // The right half of a 2000 x 1000 stream on a 1000 x 1000 surface: 1000 x 1000 of
    // stream, drawn at scale 1; the whole stream starts one surface width to the left.
    const VideoPresentation p = FocusGeometry::presentation({2000, 1000}, {0.5f, 0, 0.5f, 1}, {1000, 1000}, false,
                                                            FocusVerticalAlignment::center);
    EXPECT_EQ(p.visibleViewportFrame, (FocusRect{0, 0, 1000, 1000}));
    EXPECT_EQ(p.fullStreamFrame, (FocusRect{-1000, 0, 2000, 1000}));
    // The point is taken relative to the whole stream's frame and not the visible part: (500 +
    // 1000) / 2000 = 0.75.
    EXPECT_EQ(p.normalizedStreamPoint({500, 500}), (FocusPoint{0.75, 0.5}));
}

TEST(FocusPresentation, FillOnlyWhenAspectsNearlyMatch) {
    // 1.0 % apart: filled (the larger ratio), the picture spills over by 1 %.
    const VideoPresentation filled = FocusGeometry::presentation({1010, 1000}, VideoViewport::fullscreen,
                                                                 {1000, 1000}, true, FocusVerticalAlignment::center);
    EXPECT_DOUBLE_EQ(filled.visibleViewportFrame.height, 1000);
    EXPECT_DOUBLE_EQ(filled.visibleViewportFrame.width, 1010);
    // 2 % apart: fitted.
    const VideoPresentation fitted = FocusGeometry::presentation({1020, 1000}, VideoViewport::fullscreen,
                                                                 {1000, 1000}, true, FocusVerticalAlignment::center);
    EXPECT_DOUBLE_EQ(fitted.visibleViewportFrame.width, 1000);
}

TEST(FocusPresentation, TouchOutsideTheViewportMapsToTheNearestEdge) {
    const VideoPresentation p = FocusGeometry::presentation({1920, 1080}, VideoViewport::fullscreen, {1000, 1000},
                                                            false, FocusVerticalAlignment::top);
    struct Case {
        FocusPoint touch, expected;
    };
    // The picture covers y from 0 to 562.5, so 281.25 is its middle and 100 maps to 100 / 562.5.
    // NaN becomes 0, while positive infinity is limited to 1 like any touch past the far edge.
    const Case cases[] = {
        {{500, 281.25}, {0.5, 0.5}},
        {{500, 900}, {0.5, 1}},      // below the picture
        {{-20, -20}, {0, 0}},
        {{2000, 100}, {1, 0.1777777777777778}},
        {{nan, inf}, {0, 1}},
    };
    for (const auto& c : cases) {
        const FocusPoint mapped = p.normalizedStreamPoint(c.touch);
        EXPECT_DOUBLE_EQ(mapped.x, c.expected.x);
        EXPECT_DOUBLE_EQ(mapped.y, c.expected.y);
    }
}

TEST(FocusPresentation, NormalizedStreamPointHonoursContentInsets) {
    // Content area 1000 x 1000 at (0, 100) in a 1000 x 1100 surface.
    const FocusPoint p = FocusGeometry::normalizedStreamPoint(
        {250, 100 + 281.25}, {1920, 1080}, VideoViewport::fullscreen, {1000, 1100}, false, FocusVerticalAlignment::top,
        {.top = 100});
    // The top inset is taken off the touch before mapping: y is 281.25 / 562.5 = 0.5 and x is 250
    // / 1000 = 0.25.
    EXPECT_DOUBLE_EQ(p.x, 0.25);
    EXPECT_DOUBLE_EQ(p.y, 0.5);
}

}  // namespace
}  // namespace tavelo
