#include "core/deck/FocusTargetStability.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavelo {
namespace {

using Observation = FocusTargetStabilityTracker::Observation;

TEST(FocusTargetStability, FirstAndUnchangedPreviewsSettleQuickly) {
    FocusTargetStabilityTracker tracker;
    EXPECT_EQ(tracker.observe({1000, 700}, 10), (Observation{{1000, 700}, false, 0.1}));
    // Within one point: unchanged, not added to the history.
    EXPECT_EQ(tracker.observe({1000.5, 700.9}, 10.05), (Observation{{1000.5, 700.9}, false, 0.1}));
    EXPECT_EQ(tracker.recentSamples().size(), 1u);
    ASSERT_TRUE(tracker.lastSample());
    EXPECT_EQ(tracker.lastSample()->timestamp, 10.05);
}

TEST(FocusTargetStability, AChangeWaitsLongerWhileOthersAreRecent) {
    FocusTargetStabilityTracker tracker;
    tracker.observe({1000, 700}, 0);
    // A second change in the history: 0.18 s.
    EXPECT_EQ(tracker.observe({900, 700}, 1.0).settleDelay, 0.18);
    // After the history has aged out, a change that comes late settles in 0.1 s.
    EXPECT_EQ(tracker.observe({800, 700}, 10.0).settleDelay, 0.1);
    // ...and one quickly after it in 0.18 s.
    EXPECT_EQ(tracker.observe({700, 700}, 10.3).settleDelay, 0.18);
}

TEST(FocusTargetStability, UpDownUpIsVolatileUntilOnePointTwoSecondsAfter) {
    FocusTargetStabilityTracker tracker;
    EXPECT_FALSE(tracker.observe({800, 600}, 0.0).isVolatile);
    EXPECT_FALSE(tracker.observe({900, 600}, 0.1).isVolatile);   // up
    EXPECT_FALSE(tracker.observe({800, 600}, 0.2).isVolatile);   // down: one reversal
    const Observation third = tracker.observe({900, 600}, 0.3);  // up: two reversals
    EXPECT_EQ(third, (Observation{{900, 600}, true, 0.24}));
    EXPECT_DOUBLE_EQ(tracker.volatileUntil(), 1.5);

    // An unchanged preview does not extend it, but is volatile until then.
    EXPECT_TRUE(tracker.observe({900, 600}, 1.0).isVolatile);
    EXPECT_TRUE(tracker.observe({900, 600}, 1.5).isVolatile);
    EXPECT_DOUBLE_EQ(tracker.volatileUntil(), 1.5);
    const Observation after = tracker.observe({900, 600}, 1.51);
    EXPECT_FALSE(after.isVolatile);
    EXPECT_EQ(after.settleDelay, 0.1);
    // The history was emptied when the volatile period ended.
    EXPECT_TRUE(tracker.recentSamples().empty());
}

TEST(FocusTargetStability, SmallWobblesAreNotReversals) {
    FocusTargetStabilityTracker tracker;
    // 0.4 % of 1000 is 4 points: steps of 3 points are no steps at all.
    double width = 1000;
    for (int i = 0; i < 7; ++i) {
        width += (i % 2 == 0) ? 3 : -3;
        EXPECT_FALSE(tracker.observe({width, 600}, 0.05 * i).isVolatile) << i;
    }
}

TEST(FocusTargetStability, ALongSteadyDragBecomesVolatile) {
    FocusTargetStabilityTracker tracker;
    // Eight growing sizes over 0.7 s: no reversal, span below 0.75 s.
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(tracker.observe({800.0 + 10 * i, 600}, 0.1 * i).isVolatile) << i;
    // The ninth spans 0.8 s with at least 8 entries.
    EXPECT_TRUE(tracker.observe({900, 600}, 0.8).isVolatile);
    EXPECT_DOUBLE_EQ(tracker.volatileUntil(), 2.0);
}

TEST(FocusTargetStability, HistoryKeepsSixteenEntriesOfTheLastThreePointTwoSeconds) {
    FocusTargetStabilityTracker tracker;
    for (int i = 0; i < 20; ++i) tracker.observe({800.0 + 10 * i, 600}, 0.01 * i);
    EXPECT_EQ(tracker.recentSamples().size(), 16u);
    EXPECT_EQ(tracker.recentSamples().front().preview.width, 840);

    FocusTargetStabilityTracker slow;
    slow.observe({800, 600}, 0);
    slow.observe({900, 600}, 3.0);
    slow.observe({1000, 600}, 3.3);
    ASSERT_EQ(slow.recentSamples().size(), 2u);
    EXPECT_EQ(slow.recentSamples().front().timestamp, 3.0);
}

TEST(FocusTargetStability, UnusablePreviewsChangeNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    FocusTargetStabilityTracker tracker;
    tracker.observe({800, 600}, 1);
    const auto before = tracker.recentSamples();
    EXPECT_EQ(tracker.observe({0, 600}, 2), (Observation{{0, 600}, false, 0.1}));
    const Observation bad = tracker.observe({nan, 600}, 2);
    EXPECT_FALSE(bad.isVolatile);
    EXPECT_EQ(bad.settleDelay, 0.1);
    EXPECT_EQ(tracker.recentSamples(), before);
    EXPECT_EQ(tracker.lastSample()->timestamp, 1);
    // A time that is not finite takes the last sample's.
    tracker.observe({900, 600}, nan);
    EXPECT_EQ(tracker.lastSample()->timestamp, 1);
}

TEST(FocusTargetStability, ResetForgetsEverything) {
    FocusTargetStabilityTracker tracker;
    for (int i = 0; i < 4; ++i) tracker.observe({i % 2 ? 900.0 : 800.0, 600}, 0.1 * i);
    ASSERT_TRUE(std::isfinite(tracker.volatileUntil()));
    tracker.reset();
    EXPECT_TRUE(tracker.recentSamples().empty());
    EXPECT_FALSE(tracker.lastSample());
    EXPECT_EQ(tracker.volatileUntil(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(tracker.observe({800, 600}, 0.5), (Observation{{800, 600}, false, 0.1}));
}

}  // namespace
}  // namespace tavelo
