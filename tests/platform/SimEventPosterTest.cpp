/*
 * Checks how many posted events the simulated poster keeps, through counts, positions and the
 * cursor. Each test posts numbered mouse moves, so an event's x tells which post it was. The
 * cursor and the post callback must follow every post, even when the limit lets nothing be stored.
 */
#include "platform/sim/SimEventPoster.h"

#include <gtest/gtest.h>

#include <variant>

namespace tavelo::platform {
namespace {

MouseEvent moveTo(double x) { return MouseEvent{EventType::mouseMoved, ScreenPoint{x, 1}, 0, 0, 0}; }

TEST(SimEventPosterTest, BoundedRecordingKeepsTheNewestEventsAndTheCursor) {
    SimEventPoster tap(100);
    for (int i = 0; i < 10'000; ++i) tap.postMouseEvent(moveTo(i));
    tap.warpCursor(ScreenPoint{5, 6});

    const auto events = tap.events();
    ASSERT_EQ(events.size(), 100u);
    // The 10,000 moves and the warp make 10,001 events, so the last 100 are x 9,901 to 9,999 and
    // then the warp.
    EXPECT_EQ(std::get<MouseEvent>(events.front()).position.x, 9'901);
    EXPECT_EQ(std::get<MouseEvent>(events[98]).position.x, 9'999);
    EXPECT_EQ(std::get<CursorWarp>(events.back()).point, (ScreenPoint{5, 6}));
    EXPECT_EQ(tap.cursorLocation(), (ScreenPoint{5, 6}));
}

TEST(SimEventPosterTest, UnboundedByDefaultAndNothingKeptAtZero) {
    SimEventPoster everything;
    SimEventPoster nothing(0);
    int posts = 0;
    nothing.setOnPost([&] { ++posts; });
    for (int i = 0; i < 5'000; ++i) {
        everything.postMouseEvent(moveTo(i));
        nothing.postMouseEvent(moveTo(i));
    }
    EXPECT_EQ(everything.mouseEvents().size(), 5'000u);
    EXPECT_TRUE(nothing.events().empty());
    EXPECT_EQ(posts, 5'000);
    EXPECT_EQ(nothing.cursorLocation(), (ScreenPoint{4'999, 1}));
}

}  // namespace
}  // namespace tavelo::platform
