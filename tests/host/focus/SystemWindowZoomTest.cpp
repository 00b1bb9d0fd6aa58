/*
 * Drives the system zoom of a focused window on a simulated desktop, from the request to its
 * acceptance, time-out or drop. request() places the window and asks for the zoom, which leaves an
 * entry for the window's key in the pending map. verify() then moves the clock on and polls,
 * keeping the latest outcome in `last`. Both work on the fixture's shared `state`, so a test that
 * runs several cases clears it first. Log lines serve as evidence of which route was taken and
 * why.
 */
#include "host/focus/SystemWindowZoom.h"

#include "FocusLayoutFixture.h"

namespace tavelo {
namespace {

using platform::DesktopRect;
using platform::EventType;
using platform::MouseEvent;
using platform::SimDesktop;

class SystemWindowZoomTest : public test::FocusLayoutFixture {
protected:
    // The base size of the layout, seen as base=960x640 in the log. Verification has to be called
    // with the same size as the request, since another size drops the pending zoom.
    static constexpr FocusSize requested{960, 640};

    // Writes the frame to the simulated window before asking, so that the frame passed in and the
    // one the desktop reports agree.
    bool request(FocusRect from) {
        change([&](SimDesktop::Window& w) { w.frame = DesktopRect{from.x, from.y, from.width, from.height}; });
        return zoom.requestSystemWindowZoom(from, requested, window, key, true);
    }
    // Verifies every 10 ms until the zoom is no longer pending or settles;
    // `during(elapsed)` runs before each call. Returns the elapsed time.
    double verify(const std::function<void(double)>& during = {}) {
        const double start = scheduler->uptime();
        // 300 steps of 10 ms cap the wait at 3 s, so a zoom that never resolves ends in a failed
        // expectation and not in an endless loop.
        for (int i = 0; i < 300; ++i) {
            scheduler->advance(0.01);
            if (during) during(scheduler->uptime() - start);
            // The entry may go while the clock advances or inside `during`; the call is then
            // skipped and `last` keeps the earlier outcome.
            if (!state.pendingFocusedWindowSystemZooms.contains(key)) break;
            last = zoom.verifyPendingSystemZoom(requested, window, key, true);
            if (!state.pendingFocusedWindowSystemZooms.contains(key) || (last && last->settled)) break;
        }
        return scheduler->uptime() - start;
    }

    // Empty until the first verification, and also when a verification returns nothing; tests
    // check it before reading `settled`.
    std::optional<FocusedWindowLayoutOutcome> last;
};

TEST_F(SystemWindowZoomTest, ZoomsThroughTheAttributeOrForPortraitTargetsADoubleClickOncePerWindow) {
    struct Case {
        std::string name;
        bool zoomSettable;
        WindowFocusClientOrientation orientation;
        bool started;
        std::string line;
    };
    const Case cases[] = {
        {"settable", true, WindowFocusClientOrientation::landscape, true,
         "system zoom requested source=AXZoomed base=960x640 current=800x600"},
        {"not settable, portrait", false, WindowFocusClientOrientation::portrait, true,
         "system zoom requested source=titlebar-double-click base=960x640 current=800x600"},
        {"not settable, landscape", false, WindowFocusClientOrientation::landscape, false,
         "system zoom skipped reason=attribute-not-settable current=800x600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case without a record of an earlier attempt, which would otherwise carry
        // over, as all cases use the same window key.
        state = {};
        state.windowFocusMode.enabled = true;
        state.windowFocusMode.clientOrientation = c.orientation;
        // A seeded constraint shows the difference between the outcomes: a zoom that starts erases
        // it, a skipped one leaves it.
        state.pendingFocusedWindowConstraints[key] = {};
        poster->clear();
        change([&](SimDesktop::Window& w) {
            w.zoomSettable = c.zoomSettable, w.titleBarDoubleClickZooms = true, w.zoomed = false;
            w.zoomedFrame = DesktopRect{0, 25, 1920, 1055};
        });
        // Index of the first line the request will add. The count checked at the end of the case
        // proves that the second request logs nothing.
        const size_t before = log->lines().size();
        EXPECT_EQ(request({300, 200, 800, 600}), c.started);
        EXPECT_EQ(lines().at(before), c.line);
        EXPECT_EQ(desktop->windowState(window)->zoomed, c.started);
        // Two press and release pairs make four events. The attribute route and the skipped case
        // post none.
        EXPECT_EQ(poster->mouseEvents().size(), c.name == "not settable, portrait" ? 4u : 0u);
        EXPECT_EQ(state.pendingFocusedWindowConstraints.contains(key), !c.started);
        // The key is expected even where the zoom has just started, so membership means that a
        // zoom was tried, not that it failed.
        EXPECT_TRUE(state.systemZoomFailedFocusedWindowKeys.contains(key));
        // Whatever came of it, the window gets no second zoom.
        EXPECT_FALSE(request({300, 200, 800, 600}));
        EXPECT_EQ(log->lines().size(), before + 1);
    }
}

TEST_F(SystemWindowZoomTest, TheDoubleClickLandsOnTheTitleBarAndPutsThePointerBack) {
    struct Case {
        FocusRect frame;
        bool posted;
        double clickY;
    };
    // A frame 160 wide or 40 high is turned down. For the others the click's distance from the top
    // edge grows with the height: 6 pt at 200, 10 pt at 500 and 14 pt at 1000, each added to y =
    // 50.
    const Case cases[] = {{{100, 50, 160, 500}, false, 0}, {{100, 50, 500, 40}, false, 0}, {{100, 50, 400, 200}, true, 56},
                          {{100, 50, 400, 500}, true, 60}, {{100, 50, 400, 1000}, true, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame.height);
        poster->clear();
        // A place well away from every click point, so the closing move can only come from the
        // remembered location.
        poster->setCursorLocation(platform::ScreenPoint{5, 7});
        EXPECT_EQ(zoom.performTitlebarDoubleClick(c.frame), c.posted);
        const auto events = poster->mouseEvents();
        if (!c.posted) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        // Horizontally the click is centred: 100 + 400 / 2 = 300.
        const platform::ScreenPoint at{c.frame.x + c.frame.width / 2, c.clickY};
        // Asserted, not expected, because the lines below index the events.
        ASSERT_EQ(events.size(), 5u);
        EXPECT_EQ(events[0], (MouseEvent{EventType::leftMouseDown, at, 0, 0, 1}));
        EXPECT_EQ(events[1], (MouseEvent{EventType::leftMouseUp, at, 0, 0, 1}));
        // The second pair carries 2 in its last field where the first carries 1; that is what sets
        // a double click apart from two single ones.
        EXPECT_EQ(events[2], (MouseEvent{EventType::leftMouseDown, at, 0, 0, 2}));
        EXPECT_EQ(events[3], (MouseEvent{EventType::leftMouseUp, at, 0, 0, 2}));
        EXPECT_EQ(events[4], (MouseEvent{EventType::mouseMoved, {5, 7}, 0, 0, 0}));
    }
}

TEST_F(SystemWindowZoomTest, AReportedZoomIsAcceptedOnceStillAnd4PtCountsAsStill) {
    struct Case {
        double nudge;
        double earliest, latest;
    };
    // The window is shifted once at 0.2 s. Shifts of 0 and 4 pt leave acceptance at 0.3 s; 4.5 pt
    // counts as movement and starts the 0.3 s of stillness again, giving 0.2 + 0.3 = 0.5 s.
    for (const Case& c : {Case{0, 0.3, 0.32}, Case{4, 0.3, 0.32}, Case{4.5, 0.5, 0.53}}) {
        SCOPED_TRACE(c.nudge);
        state = {};
        state.windowFocusMode.enabled = true;
        // Zoomed well below 84 % of the area, at the size the fallback would pick.
        change([](SimDesktop::Window& w) {
            w.zoomSettable = true, w.zoomed = false, w.zoomedFrame = DesktopRect{0, 25, 1050, 700};
        });
        // The window already has the zoomed size, so the zoom changes only its position, and
        // acceptance can't rest on growth.
        ASSERT_TRUE(request({300, 200, 1050, 700}));
        bool nudged = false;
        const double elapsed = verify([&](double t) {
            // The flag keeps this to a single shift; repeated ones would keep the window moving
            // and put off acceptance.
            if (!nudged && t >= 0.2) {
                nudged = true;
                change([&](SimDesktop::Window& w) { w.frame->x += c.nudge; });
            }
        });
        ASSERT_TRUE(last && last->settled);
        EXPECT_GE(elapsed, c.earliest);
        EXPECT_LE(elapsed, c.latest);
        EXPECT_EQ(lastLine("system zoom accepted"), "system zoom accepted frame=1050x700 attribute=true source=AXZoomed");
        EXPECT_EQ(state.appliedFocusedWindowLayouts.at(key).settledSize, (FocusSize{1050, 700}));
    }
}

TEST_F(SystemWindowZoomTest, AnIgnoredZoomTimesOutAt08AndHandsOverToTheFallback) {
    change([](SimDesktop::Window& w) {
        w.zoomSettable = true, w.zoomIgnored = true, w.zoomedFrame = DesktopRect{0, 25, 1920, 1055};
    });
    ASSERT_TRUE(request({300, 200, 1000, 700}));
    const double elapsed = verify();
    EXPECT_GE(elapsed, 0.8);
    EXPECT_LE(elapsed, 0.82);
    EXPECT_EQ(lastLine("system zoom timed out"), "system zoom timed out frame=1000x700 attribute=false");
    // The fallback keeps the 960:640 ratio of 1.5 without going below the constrained size. A
    // width of 1000 would need a height of only 667, under the minimum of 700, so the height
    // decides: 700 x 1.5 = 1050.
    EXPECT_EQ(lastLine("constraint fallback requested"),
              "constraint fallback requested policy=aspect-matched base=960x640 constrained=1000x700 "
              "minimum=1000x700 fallback=1050x700 attempt=1 positionAccepted=true");
    // The call that times out reports plain waiting, with no frame, while the fallback's target is
    // kept for the window.
    EXPECT_EQ(last, FocusOutcome::waiting());
    EXPECT_TRUE(state.focusedWindowExpansionTargets.contains(key));
}

TEST_F(SystemWindowZoomTest, WithoutAFallbackAllowedItKeepsWaitingAndAnotherSizeDropsIt) {
    change([](SimDesktop::Window& w) { w.zoomSettable = true, w.zoomIgnored = true; });
    ASSERT_TRUE(request({300, 200, 1000, 700}));
    // 20 steps of 0.1 s make 2 s, far beyond the 0.8 s time-out, yet with the last argument false
    // the zoom stays pending.
    for (int i = 0; i < 20; ++i) {
        scheduler->advance(0.1);
        EXPECT_EQ(zoom.verifyPendingSystemZoom(requested, window, key, false),
                  FocusOutcome::waiting(FocusRect{300, 200, 1000, 700}));
    }
    // A width 2 pt off the requested 960 is enough: the call returns nothing and erases the entry,
    // even though a fallback is now allowed.
    EXPECT_EQ(zoom.verifyPendingSystemZoom({962, 640}, window, key, true), std::nullopt);
    EXPECT_FALSE(state.pendingFocusedWindowSystemZooms.contains(key));
}

}  // namespace
}  // namespace tavelo
