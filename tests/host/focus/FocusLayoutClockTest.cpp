#include "FocusLayoutRunFixture.h"

namespace tavelo {
namespace {

using platform::DesktopRect;
using platform::DesktopSize;
using platform::SimDesktop;

// Every wait of the layout and its verifiers is measured on uptime: stepping
// the wall clock by an hour either way, again and again during the waits,
// changes no decision, no log line and no timing.
class FocusLayoutClockTest : public test::FocusLayoutRunFixture {
protected:
    struct Trace {
        std::vector<std::string> lines;
        std::vector<double> lineTimes;  // uptime at which each line appeared
        FocusRect frame;
        bool operator==(const Trace&) const = default;
    };

    // Advances `seconds` in 10 ms steps, stepping the wall clock by
    // `wallStep` every 50 ms, and notes when each log line appeared.
    void advance(double seconds) {
        const int steps = int(seconds / 0.01 + 0.5);
        for (int i = 0; i < steps; ++i) {
            if (i % 5 == 0) scheduler->advanceWallClock(wallStep);
            scheduler->advance(0.01);
            while (trace.lineTimes.size() < log->lines().size()) trace.lineTimes.push_back(scheduler->uptime());
        }
    }
    Trace finish() {
        trace.lines = lines();
        trace.frame = frame();
        return trace;
    }

    double wallStep = 0;
    Trace trace;
};

enum class Scenario { cooperative, constrained, zoomIgnored, movedWindow };

// Each scenario and a line its run must reach.
const std::pair<Scenario, std::string> scenarios[] = {
    {Scenario::cooperative, "viewport committed"},
    {Scenario::constrained, "constraint fallback accepted"},
    {Scenario::zoomIgnored, "system zoom timed out"},
    {Scenario::movedWindow, "adopted"},
};

// Runs one scenario with the wall clock stepped by `wallStep`.
class ScenarioRun : public FocusLayoutClockTest {
public:
    using FocusLayoutClockTest::count;
    void TestBody() override {}
    Trace run(Scenario scenario, double step) {
        wallStep = step;
        switch (scenario) {
        case Scenario::cooperative:
            startRun();
            advance(2);
            break;
        case Scenario::constrained:
            // Stops short at 1000x700 whatever is asked: initial resize, then the fallback.
            change([](SimDesktop::Window& w) { w.minimumSize = DesktopSize{1000, 700}, w.sizeStep = DesktopSize{100, 100}; });
            startRun();
            advance(4);
            break;
        case Scenario::zoomIgnored:
            change([](SimDesktop::Window& w) { w.zoomSettable = true, w.zoomIgnored = true; });
            zoom.requestSystemWindowZoom(frame(), {960, 640}, window, key, true);
            for (int i = 0; i < 12 && state.pendingFocusedWindowSystemZooms.contains(key); ++i) {
                advance(0.1);
                zoom.verifyPendingSystemZoom({960, 640}, window, key, true);
            }
            break;
        case Scenario::movedWindow:
            state.appliedFocusedWindowLayouts[key] =
                AppliedFocusedWindowLayout{{960, 640}, {0, 25}, {960, 640}, true, scheduler->clock()->now(), {}, {}, {}};
            change([](SimDesktop::Window& w) { w.frame = DesktopRect{50, 60, 960, 640}; });
            for (int i = 0; i < 12; ++i) {
                const auto match = layout.focusedWindowFrameMatchingLastApplied({960, 640}, window, key);
                if (match && match->kind == FocusedWindowFrameMatch::Kind::matched) {
                    context.record("adopted");
                    break;
                }
                advance(0.05);
            }
            break;
        }
        return finish();
    }
};

TEST(FocusLayoutClock, AWallClockStepOfAnHourEitherWayChangesNoOutcomeAndNoTiming) {
    for (const auto& [scenario, reached] : scenarios) {
        SCOPED_TRACE(reached);
        ScenarioRun baseline;
        const auto expected = baseline.run(scenario, 0);
        EXPECT_EQ(baseline.count(reached), 1);
        for (const double step : {-3600.0, 3600.0}) {
            SCOPED_TRACE(step);
            ScenarioRun stepped;
            EXPECT_EQ(stepped.run(scenario, step), expected);
        }
    }
}

}  // namespace
}  // namespace tavelo
