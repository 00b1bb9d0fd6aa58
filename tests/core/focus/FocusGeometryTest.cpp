#include "core/focus/FocusGeometry.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavelo {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(FocusGeometry, SizeIsUsableOnlyWithFiniteSidesAboveOne) {
    const std::pair<FocusSize, bool> cases[] = {
        {{2, 2}, true},    {{1.01, 500}, true}, {{1, 500}, false},  {{500, 1}, false}, {{0, 0}, false},
        {{-5, 5}, false},  {{nan, 5}, false},   {{5, inf}, false},  {{inf, inf}, false},
    };
    for (const auto& [size, usable] : cases) EXPECT_EQ(size.isUsable(), usable) << size.width << "x" << size.height;
}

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

TEST(FocusGeometry, MaximumAspectMatchedSizeGrowsToTheContainer) {
    EXPECT_EQ(FocusGeometry::maximumAspectMatchedSize({16, 9}, {1600, 1600}), (FocusSize{1600, 900}));
    EXPECT_EQ(FocusGeometry::maximumAspectMatchedSize({0, 0}, {640, 640}), (FocusSize{640, 360}));
    EXPECT_EQ(FocusGeometry::maximumAspectMatchedSize({16, 9}, {inf, 640}), (FocusSize{1280, 720}));
}

TEST(FocusGeometry, RectEdges) {
    const FocusRect r{10, 20, 30, 40};
    EXPECT_EQ(r.maxX(), 40);
    EXPECT_EQ(r.maxY(), 60);
    EXPECT_EQ(r.center(), (FocusPoint{25, 40}));
    EXPECT_FALSE((FocusRect{0, nan, 1, 1}).isFinite());
}

}  // namespace
}  // namespace tavelo
