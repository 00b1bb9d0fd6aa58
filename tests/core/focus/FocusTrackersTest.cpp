/*
 * Feeds hand-made sizes, positions and times to three small state holders and checks their answers
 * after each call. Two of them decide when a window has stopped changing, by measuring against the
 * first value of the current run. The third remembers the smallest size a window accepted and
 * turns a refused request into a larger one. No clock is read: time is an argument in seconds.
 * Each table runs through one object from top to bottom, so a row depends on the rows before it.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/focus/FocusGeometry.h"
#include "core/focus/FocusWindowConstraints.h"
#include "core/focus/FocusWindowPositioning.h"

namespace tavelo {
namespace {

// Stands for an unusable time, setting or coordinate. Comparisons such as < or > with NaN are
// false, so a plain range check can let it through unnoticed.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(WindowSizeSettleTracker, SettlesAfterTheQuietDurationWithinTheTolerance) {
    FocusGeometry::WindowSizeSettleTracker tracker;
    struct Step {
        FocusSize size;
        double time;
        bool settled;
    };
    // A run restarts at the size that broke the tolerance. 803 at 0.5 opens a new run, so 0.7 is
    // only 0.2 s in, and 0.8 reaches the 0.3 s while 804 is 1 point off.
    const Step steps[] = {
        {{800, 600}, 0.0, false},  // first observation
        {{801, 599}, 0.2, false},
        {{802, 602}, 0.3, true},   // 0.3 s, every size within 2 of the first
        {{803, 600}, 0.5, false},  // 3 points off the first: a new run
        {{803, 600}, 0.7, false},
        {{804, 601}, 0.8, true},
        {{0, 600}, 0.9, false},    // unusable: cleared
        {{804, 601}, 1.0, false},  // and starts again
        {{804, 601}, 1.3, true},
    };
    for (const auto& s : steps) EXPECT_EQ(tracker.observe(s.size, s.time, 2, 0.3), s.settled) << s.time;
}

TEST(WindowSizeSettleTracker, DriftIsMeasuredFromTheFirstSizeAndBadInputClears) {
    FocusGeometry::WindowSizeSettleTracker tracker;
    EXPECT_FALSE(tracker.observe({800, 600}, 0, 2, 0.3));
    EXPECT_FALSE(tracker.observe({801.5, 600}, 0.1, 2, 0.3));
    // The new run counts from 0.2, so 0.4 is too early and 0.5 settles.
    EXPECT_FALSE(tracker.observe({802.5, 600}, 0.2, 2, 0.3));  // 2.5 from 800: restarts though 1 from the last
    EXPECT_FALSE(tracker.observe({802.5, 600}, 0.4, 2, 0.3));
    EXPECT_TRUE(tracker.observe({802.5, 600}, 0.5, 2, 0.3));
    EXPECT_FALSE(tracker.observe({802.5, 600}, nan, 2, 0.3));
    // Equality with a fresh tracker shows that the NaN time dropped the whole run, not just this
    // one answer.
    EXPECT_EQ(tracker, FocusGeometry::WindowSizeSettleTracker{});
    // A quiet duration of 0 settles at once; non-finite settings take 2 and 0.3.
    EXPECT_TRUE(tracker.observe({500, 500}, 1, 2, 0));
    tracker.reset();
    EXPECT_FALSE(tracker.observe({500, 500}, 1, nan, nan));
    // Exactly 2 points off still belongs to the run that began at 1, but 0.29 s is short of the
    // default 0.3.
    EXPECT_FALSE(tracker.observe({502, 500}, 1.29, nan, nan));
    EXPECT_TRUE(tracker.observe({502, 500}, 1.3, nan, nan));
    // A time before the start of the run never settles.
    EXPECT_FALSE(tracker.observe({502, 500}, 0.5, 2, -1));
}

TEST(FocusWindowPositioning, ReadyOnceThePositionStaysPutFor240Milliseconds) {
    FocusWindowPositioning positioning;
    struct Step {
        std::optional<FocusPoint> position;
        double time;
        bool ready;
    };
    // The run needs 0.24 s: 5.0 to 5.24, then 5.3 to 5.54 after the jump to 103. Moving 2 points
    // on an axis, as 100 to 102 does, keeps the run.
    const Step steps[] = {
        {FocusPoint{100, 100}, 5.0, false},
        {FocusPoint{101, 102}, 5.2, false},
        {FocusPoint{102, 98}, 5.24, true},
        {FocusPoint{103, 100}, 5.3, false},  // 3 points from the first
        {FocusPoint{103, 100}, 5.54, true},
        {FocusPoint{103, 100}, 5.0, false},  // earlier than the run's start: restarts
        {FocusPoint{103, 100}, 5.24, true},
        {std::nullopt, 5.3, false},          // absent: cleared
        {FocusPoint{103, 100}, 5.6, false},
        {FocusPoint{nan, 100}, 5.9, false},
    };
    for (const auto& s : steps) EXPECT_EQ(positioning.isReadyToResize(s.position, s.time), s.ready) << s.time;
    // The last row holds a NaN coordinate, which must leave nothing of the run begun at 5.6.
    EXPECT_EQ(positioning, FocusWindowPositioning{});
}

TEST(FocusWindowConstraints, LearnsTheRefusedSideAndAsksForAContainingSize) {
    const FocusSize desktop{1920, 1080};
    FocusWindowConstraints constraints;
    EXPECT_EQ(constraints.resizeTarget({800, 600}, desktop, 0), std::nullopt);  // a new record

    constraints.observeStableResize({800, 600}, {1000, 600}, desktop, 100);
    // Only the width was refused, 1000 for a requested 800. The height came out as asked, so it
    // keeps the neutral minimum of 1.
    EXPECT_EQ(constraints.minimumWidth, 1000);
    EXPECT_EQ(constraints.minimumHeight, 1);
    // The request grows by one factor on both sides: 1000 / 800 = 1.25, and 600 * 1.25 = 750, so
    // its shape is kept. The record holds up to and including 30 s after the observation at 100.
    EXPECT_EQ(constraints.resizeTarget({800, 600}, desktop, 110), (FocusSize{1000, 750}));
    EXPECT_EQ(constraints.resizeTarget({800, 600}, desktop, 130), (FocusSize{1000, 750}));
    EXPECT_EQ(constraints.resizeTarget({800, 600}, desktop, 131), std::nullopt);          // stale
    EXPECT_EQ(constraints.resizeTarget({800, 600}, desktop, 99), std::nullopt);           // before it
    EXPECT_EQ(constraints.resizeTarget({800, 600}, {1920, 1200}, 110), std::nullopt);     // another desktop
    // 998 is only 2 below the minimum of 1000, which does not count as refused.
    EXPECT_EQ(constraints.resizeTarget({998, 600}, desktop, 110), std::nullopt);          // no hindrance
    EXPECT_EQ(constraints.resizeTarget({800, 600}, desktop, nan), std::nullopt);
}

TEST(FocusWindowConstraints, ObservationsRefreshForgetAndRestart) {
    const FocusSize desktop{1920, 1080};
    struct Step {
        FocusSize requested, actual, desktop;
        double time;
        double minimumWidth, minimumHeight;
    };
    // The last row returns to the first desktop, yet the 1000 learned there at 60 is gone: one
    // record is held, and the change of desktop at 61 replaced it.
    const Step steps[] = {
        {{800, 600}, {1000, 700}, desktop, 0, 1000, 700},
        {{1200, 800}, {1200, 800}, desktop, 20, 1000, 700},   // followed: remembered values stay
        {{600, 400}, {900, 650}, desktop, 45, 900, 650},      // within 30 s of the refresh at 20
        {{600, 400}, {600, 400}, desktop, 50, 1, 1},          // went below what was remembered
        {{800, 600}, {1000, 600}, desktop, 60, 1000, 1},
        {{800, 600}, {800, 600}, {2560, 1440}, 61, 1, 1},     // another desktop starts from 1 x 1
        {{800, 600}, {850, 600}, desktop, 62, 850, 1},
    };
    FocusWindowConstraints constraints;
    for (const auto& s : steps) {
        constraints.observeStableResize(s.requested, s.actual, s.desktop, s.time);
        EXPECT_EQ(constraints.minimumWidth, s.minimumWidth) << s.time;
        EXPECT_EQ(constraints.minimumHeight, s.minimumHeight) << s.time;
        EXPECT_EQ(constraints.observedAt, s.time);
        EXPECT_EQ(constraints.desktop, s.desktop);
    }
    // Comparing whole records also covers observedAt, so an ignored observation must not extend
    // the life of the old one.
    const FocusWindowConstraints before = constraints;
    constraints.observeStableResize({800, 600}, {0, 600}, desktop, 70);  // unusable: ignored
    EXPECT_EQ(constraints, before);
}

}  // namespace
}  // namespace tavelo
