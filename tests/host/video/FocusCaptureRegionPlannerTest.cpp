/*
 * Checks how a planner picks the capture rectangle for a focused window. A plan takes the window
 * and display bounds and returns a canvas placed on the display, the window's place in it and
 * whether the canvas is new. The planner remembers a few canvas sizes between calls, so the order
 * of calls decides what is reused; tests of single placements take a fresh planner each time.
 */
#include "host/video/FocusCaptureRegionPlanner.h"

#include <gtest/gtest.h>

namespace tavelo {
namespace {

constexpr FocusRect display{0, 0, 1440, 900};

// One call in a running session: each row depends on the canvases left by those before it, so rows
// cannot be reordered or removed alone.
struct Step {
    const char* what;
    FocusRect window;
    FocusRect expectedSource;
    bool created;
};

// One planner through a session of window sizes: canvas creation, reuse within
// half a point, the 35 % coverage rule and the drop of the least recently used.
TEST(FocusCaptureRegionPlannerTest, CanvasesAreCreatedReusedAndDroppedInOrder) {
    // New sizes are rounded up to multiples of 32: 1000 x 700 gives 1024 x 704, and 1025 gives
    // 1056. A 400 x 300 window covers about 17 % of 1024 x 704, under the 35 % limit, so it gets
    // its own canvas.
    const Step steps[] = {
        {"new 1024x704 at the window's origin", {100, 50, 1000, 700}, {100, 50, 1024, 704}, true},
        {"smaller window reuses it", {100, 50, 1010, 690}, {100, 50, 1024, 704}, false},
        {"0.4 pt beyond the canvas still fits", {100, 50, 1024.4, 704.4}, {100, 50, 1024, 704}, false},
        {"a whole point wider does not", {100, 50, 1025, 704}, {100, 50, 1056, 704}, true},
        {"under 35 % of every canvas", {20, 30, 400, 300}, {20, 30, 416, 320}, true},
        {"the fourth size drops 1024x704", {20, 30, 1200, 850}, {20, 30, 1216, 864}, true},
        {"416x320 is still remembered", {60, 70, 410, 310}, {60, 70, 416, 320}, false},
    };
    FocusCaptureRegionPlanner planner;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const auto plan = planner.plan(step.window, display);
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->sourceRect, step.expectedSource);
        EXPECT_EQ(plan->createdCanvas, step.created);
        EXPECT_LE(planner.canvases().size(), FocusCaptureRegionPlanner::maximumCanvases);
    }
    // Least recently used first; 1024x704 went out.
    const std::vector<FocusSize> expected{{1056, 704}, {1216, 864}, {416, 320}};
    EXPECT_EQ(planner.canvases(), expected);
}

TEST(FocusCaptureRegionPlannerTest, ReuseChoosesTheSmallestFittingCanvasAndTakesItsOwnSizeBack) {
    FocusCaptureRegionPlanner planner;
    ASSERT_TRUE(planner.plan({0, 0, 400, 300}, display));  // 416x320
    ASSERT_TRUE(planner.plan({0, 0, 600, 470}, display));  // 608x480
    // 400x310 fits both and covers over 35 % of each; the smaller wins and
    // becomes the most recently used.
    const auto plan = planner.plan({0, 0, 400, 310}, display);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->sourceRect.size(), (FocusSize{416, 320}));
    EXPECT_FALSE(plan->createdCanvas);
    const std::vector<FocusSize> expected{{608, 480}, {416, 320}};
    EXPECT_EQ(planner.canvases(), expected);
}

// No expected source means the window gets no plan at all. The viewport is the window's visible
// part as fractions of the canvas.
struct PlaceCase {
    const char* what;
    FocusRect window;
    FocusRect displayBounds;
    std::optional<FocusRect> expectedSource;
    VideoViewport expectedViewport;
};

TEST(FocusCaptureRegionPlannerTest, CanvasIsLimitedToAndPushedBackInsideTheDisplay) {
    // Near the right edge a 320 pt canvas at 1130 would end at 1450, so it moves back to 1120 and
    // the window starts 10 / 320 into it. On the second display only 260 pt of the window are
    // visible; they round up to 288, and 260 / 288 gives 0.9028.
    const PlaceCase cases[] = {
        {"nearly full window", {0, 0, 1439, 899}, display, FocusRect{0, 0, 1440, 900}, {0, 0, 0.9993f, 0.9989f}},
        {"near the right edge", {1130, 100, 300, 200}, display, FocusRect{1120, 100, 320, 224},
         {0.0313f, 0, 0.9375f, 0.8929f}},
        {"sticking out on the left of a second display", {1400, 200, 300, 200}, {1440, 0, 1920, 1080},
         FocusRect{1440, 200, 288, 224}, {0, 0, 0.9028f, 0.8929f}},
        {"display of fractional width", {0, 0, 1000, 600}, {0, 0, 990.6, 600}, FocusRect{0, 0, 990, 600},
         {0, 0, 1, 1}},
        {"30 pt high", {100, 100, 500, 30}, display, std::nullopt, {}},
        {"39.9 pt visible", {1400.1, 100, 300, 300}, display, std::nullopt, {}},
        {"off the display", {2000, 100, 300, 300}, display, std::nullopt, {}},
        {"display under a point", {0, 0, 300, 300}, {0, 0, 0.5, 900}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FocusCaptureRegionPlanner planner;
        const auto plan = planner.plan(c.window, c.displayBounds);
        ASSERT_EQ(plan.has_value(), c.expectedSource.has_value());
        if (!plan) {
            // A refused window must leave no canvas behind, or it would take up one of the few
            // remembered places.
            EXPECT_TRUE(planner.canvases().empty());
            continue;
        }
        EXPECT_EQ(plan->sourceRect, *c.expectedSource);
        // The tolerance is finer than the expected figures, so the planner itself has to round to
        // four decimals: 10 / 320 = 0.03125 comes out as 0.0313.
        EXPECT_NEAR(plan->viewport.x, c.expectedViewport.x, 1e-6);
        EXPECT_NEAR(plan->viewport.y, c.expectedViewport.y, 1e-6);
        EXPECT_NEAR(plan->viewport.width, c.expectedViewport.width, 1e-6);
        EXPECT_NEAR(plan->viewport.height, c.expectedViewport.height, 1e-6);
    }
}

// A canvas remembered on a larger display would stick out of a smaller one:
// it is not reused there.
TEST(FocusCaptureRegionPlannerTest, CanvasLargerThanTheDisplayIsNotReused) {
    FocusCaptureRegionPlanner planner;
    ASSERT_TRUE(planner.plan({0, 0, 1439, 899}, display));  // 1440x900
    // The window fits 1440x900 and covers about 65 % of it, so only the smaller display stands in
    // the way of reuse.
    const auto plan = planner.plan({0, 0, 1200, 700}, {0, 0, 1280, 800});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->sourceRect, (FocusRect{0, 0, 1216, 704}));
    EXPECT_TRUE(plan->createdCanvas);
}

}  // namespace
}  // namespace tavelo
