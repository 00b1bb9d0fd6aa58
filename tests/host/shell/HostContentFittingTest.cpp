/*
 * Checks how a window's frame and size limits are derived from the height of its content, and how
 * requests for a fit are gathered. The fitting calls are pure arithmetic on a window, its screens
 * and a wanted height, with y growing upwards and the top edge kept where possible. The last test
 * runs the scheduling part on a virtual main queue, where nothing happens until the queue is run.
 */
#include <gtest/gtest.h>

#include "base/runtime/VirtualScheduler.h"
#include "host/shell/HostContentFitting.h"

namespace tavelo::host {
namespace {

// A window with a 28-point title bar on a 1000-point-high visible frame.
FitWindow window(double y, double contentHeight) {
    // The frame is 28 points taller than the content, and that difference is what the fit takes
    // off the visible height: 1000 - 28 = 972. The last two pairs are the present minimum and
    // maximum sizes; a fit keeps their widths and replaces their heights.
    return {{100, y, 460, contentHeight + 28}, contentHeight, false, {460, 0}, {10000, 10000}};
}
const FitScreens screens{ShellRect{0, 50, 1440, 1000}, std::nullopt};

TEST(HostContentFitting, FractionalContentIsRoundedUpAndPinned) {
    const auto r = fitWindowToContent(window(500, 200), screens, 299.2);
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(r->availableHeight, 972);
    EXPECT_DOUBLE_EQ(r->targetHeight, 300);
    EXPECT_EQ(r->minContentSize, (ShellSize{460, 300}));
    EXPECT_EQ(r->maxContentSize, (ShellSize{10000, 300}));
    // The top edge stays: 500 + 228 = 728.
    EXPECT_EQ(r->newFrame, (ShellRect{100, 728 - 328, 460, 328}));
}

TEST(HostContentFitting, TallContentFillsTheVisibleHeight) {
    const auto r = fitWindowToContent(window(500, 200), screens, 5000);
    EXPECT_DOUBLE_EQ(r->targetHeight, 972);
    // Keeping the top at 728 would put the bottom at 728 - 1000 = -272, so the frame is raised to
    // the visible bottom, 50.
    EXPECT_EQ(r->newFrame, (ShellRect{100, 50, 460, 1000}));
    EXPECT_EQ(scrollViewHeight(5000, r->availableHeight), 972);
}

TEST(HostContentFitting, GrowingNearTheBottomMovesUpOnlyWhenItMust) {
    const auto r = fitWindowToContent(window(60, 100), screens, 400);
    EXPECT_EQ(r->newFrame, (ShellRect{100, 50, 460, 428}));  // top was 188: clamped at the bottom
}

TEST(HostContentFitting, TopAboveTheVisibleFrameIsPutBackOnlyWhenTheHeightChanges) {
    const auto changed = fitWindowToContent(window(1000, 200), screens, 300);  // top 1228 > 1050
    EXPECT_EQ(changed->newFrame, (ShellRect{100, 1050 - 328, 460, 328}));
    // 199.6 rounds up to the present 200, so no frame is returned even though the top, 1228, lies
    // above 1050.
    const auto same = fitWindowToContent(window(1000, 200), screens, 199.6);
    EXPECT_FALSE(same->newFrame);
}

TEST(HostContentFitting, NothingWithoutWindowScreenHeightOrInFullScreen) {
    EXPECT_FALSE(fitWindowToContent(std::nullopt, screens, 300));
    EXPECT_FALSE(fitWindowToContent(window(500, 200), {}, 300));
    EXPECT_FALSE(fitWindowToContent(window(500, 200), screens, 0));
    auto full = window(500, 200);
    full.fullScreen = true;
    EXPECT_FALSE(fitWindowToContent(full, screens, 300));
    EXPECT_FALSE(scrollViewHeight(0, 100));
    // A screen smaller than the chrome still leaves one point.
    const auto tiny = fitWindowToContent(window(0, 200), FitScreens{std::nullopt, ShellRect{0, 0, 100, 10}}, 300);
    // 10 - 28 would be -18; the available height never drops below 1. The screen comes from the
    // second entry here, as the first is empty.
    EXPECT_DOUBLE_EQ(tiny->availableHeight, 1);
}

TEST(HostContentFitting, TriggersInOneTurnCauseOneFit) {
    auto scheduler = VirtualScheduler::create();
    int fits = 0;
    auto fitter = FitScheduler::create(scheduler->mainQueue(), [&] { ++fits; });
    for (int i = 0; i < 5; ++i) fitter->scheduleFit();
    EXPECT_TRUE(fitter->fitPending());
    scheduler->runUntilIdle();
    EXPECT_EQ(fits, 1);
    // A request after the fit has run must cause another one, so the pending mark has to be
    // cleared by the run.
    fitter->scheduleFit();
    scheduler->runUntilIdle();
    EXPECT_EQ(fits, 2);
}

}  // namespace
}  // namespace tavelo::host
