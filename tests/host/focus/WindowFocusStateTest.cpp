/*
 * Checks what a newly built window focus state holds before any command: mode off, counters at
 * zero, no timer and empty tables.
 */
#include "host/focus/WindowFocusState.h"

#include <gtest/gtest.h>

namespace tavelo {
namespace {

TEST(WindowFocusState, StartsOffAt960By640WithEveryTableEmpty) {
    // The expected mode is spelt out instead of taken from defaultMode(), so a changed default
    // shows up here. Its 960x640 differs from the 1280x720 that replaces an unusable requested
    // target.
    const WindowFocusState state;
    WindowFocusMode off;
    off.enabled = false;
    off.targetWidth = 960;
    off.targetHeight = 640;
    off.clientOrientation = WindowFocusClientOrientation::unspecified;
    EXPECT_EQ(state.windowFocusMode, off);
    EXPECT_EQ(state.windowFocusGeneration, 0u);
    EXPECT_EQ(state.windowFocusLayoutRequestID, 0u);
    EXPECT_FALSE(state.activeWindowFocusLayoutRequestID);
    EXPECT_FALSE(state.windowFocusTimer);
    EXPECT_TRUE(state.focusedWindowSelections.empty());
    EXPECT_TRUE(state.savedFocusedWindowFrames.empty());
    EXPECT_TRUE(state.appliedFocusedWindowLayouts.empty());
    EXPECT_TRUE(state.pendingFocusedWindowConstraints.empty());
    EXPECT_TRUE(state.minimizedFocusedWindowKeys.empty());
    EXPECT_TRUE(state.userMinimizedFocusedWindowKeys.empty());
    EXPECT_TRUE(state.knownFocusedWindowConstraints.empty());
    EXPECT_TRUE(state.focusedWindowExpansionTargets.empty());
    EXPECT_TRUE(state.constrainedFallbackAttemptCounts.empty());
    EXPECT_TRUE(state.pendingFocusedWindowSystemZooms.empty());
    EXPECT_TRUE(state.systemZoomFailedFocusedWindowKeys.empty());
    EXPECT_FALSE(state.lastPointerCenteredWindowKey);
    // A value-initialised outcome must equal the named constant, so a result nobody filled in
    // reads as neither available nor settled.
    EXPECT_EQ(FocusedWindowLayoutOutcome::unavailable, FocusedWindowLayoutOutcome{});
    EXPECT_FALSE(FocusedWindowLayoutOutcome::unavailable.available || FocusedWindowLayoutOutcome::unavailable.settled);
}

}  // namespace
}  // namespace tavelo
