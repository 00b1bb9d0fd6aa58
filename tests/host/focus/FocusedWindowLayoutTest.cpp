#include "host/focus/FocusedWindowLayout.h"

#include "FocusLayoutRunFixture.h"

namespace tavelo {
namespace {

using platform::DesktopRect;
using platform::SimDesktop;
using Kind = FocusedWindowFrameMatch::Kind;

class FocusedWindowLayoutTest : public test::FocusLayoutRunFixture {};

TEST_F(FocusedWindowLayoutTest, ACooperativeWindowIsMovedResizedCroppedAndGetsThePointerOnce) {
    startRun();
    scheduler->advance(2);
    EXPECT_EQ(frame(), (FocusRect{0, 25, 960, 640}));
    const auto all = lines();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0],
              "initial move requested requested=960x640 observed=800x600 resizeTarget=960x640 knownConstraint=false "
              "resizeNeeded=true positionWrite=true positionAccepted=true");
    EXPECT_EQ(all[1], "initial resize written after-move target=960x640 sizeWrite=true accepted=true");
    EXPECT_EQ(all[2].rfind("initial resize accepted requested=960x640 actual=960x640 reason=target-stable elapsedMs=", 0), 0u);
    EXPECT_EQ(all[3], "viewport committed app=com.example.editor policy=preserve-entire-window requested=960x640 "
                      "actual=960x640 crop=960x640 settled=true");
    EXPECT_EQ(pointerMoves, (std::vector<FocusPoint>{{480, 345}}));
    EXPECT_EQ(video->crop, (FocusRect{0, 25, 960, 640}));
    EXPECT_EQ(video->log.back(), "video transition resumed generation=0");
    EXPECT_FALSE(state.activeWindowFocusLayoutRequestID);
    EXPECT_EQ(state.focusedWindowSelections.at(appPID).key, key);
    EXPECT_EQ(state.savedFocusedWindowFrames.at(key).size, (FocusSize{800, 600}));

    // Laid out again, the window is in place: no move, no second pointer move.
    startRun();
    scheduler->advance(1);
    EXPECT_EQ(desktop->windowState(window)->positionWriteCount, 1);
    EXPECT_EQ(pointerMoves.size(), 1u);
    EXPECT_EQ(count("viewport committed"), 2);
}

TEST_F(FocusedWindowLayoutTest, SizesInLogLinesAreTruncatedTowardZero) {
    for (const auto& [size, text] : std::vector<std::pair<FocusSize, std::string>>{
             {{1287.9, 643.99}, "1287x643"}, {{1287.0, 0.5}, "1287x0"}, {{-1.5, 2.999}, "-1x2"}}) {
        EXPECT_EQ(FocusLayoutContext::size(size), text);
    }
}

TEST_F(FocusedWindowLayoutTest, AMovedWindowIsAdoptedAfter03AndAResizedOneJudgedAfter072) {
    struct Case {
        std::string name;
        DesktopRect moved;
        double settlesAfter;
        Kind kind;
    };
    const Case cases[] = {{"moved", {50, 60, 960, 640}, 0.3, Kind::matched},
                          {"resized", {0, 25, 900, 640}, 0.72, Kind::changed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state.appliedFocusedWindowLayouts[key] =
            AppliedFocusedWindowLayout{{960, 640}, {0, 25}, {960, 640}, true, scheduler->clock()->now(), {}, {}, {}};
        change([&](SimDesktop::Window& w) { w.frame = c.moved; });
        const auto match = [&] { return layout.focusedWindowFrameMatchingLastApplied({960, 640}, window, key); };
        EXPECT_EQ(match(), FocusedWindowFrameMatch{});
        scheduler->advance(c.settlesAfter - 0.01);
        EXPECT_EQ(match(), FocusedWindowFrameMatch{});
        scheduler->advance(0.01);
        const FocusRect f{c.moved.x, c.moved.y, c.moved.width, c.moved.height};
        EXPECT_EQ(match(), (FocusedWindowFrameMatch{c.kind, f}));
    }
}

TEST_F(FocusedWindowLayoutTest, AWindowTheDeckMinimisedIsLeftAlone) {
    change([](SimDesktop::Window& w) { w.minimized = true; });
    state.userMinimizedFocusedWindowKeys.insert(key);
    startRun();
    scheduler->advance(2);
    EXPECT_TRUE(desktop->windowState(window)->minimized);
    EXPECT_EQ(desktop->windowState(window)->positionWriteCount, 0);
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(video->captures, (std::vector<test::FakeFocusLayoutVideo::Capture>{{false, true}}));
    EXPECT_FALSE(state.activeWindowFocusLayoutRequestID);
}

}  // namespace
}  // namespace tavelo
