/*
 * Checks how a window that does not take the requested focus size is given a larger fallback size.
 * A test places the simulated window with request(), which may start a fallback and leave a target
 * record under the window's key. verify() then steps the virtual clock and checks that record
 * until the window is accepted or the record is gone. Results are read from the log, the shared
 * state and the window itself.
 */
#include "host/focus/ConstrainedWindowFallback.h"

#include "FocusLayoutFixture.h"

namespace tavelo {
namespace {

using platform::DesktopPoint;
using platform::DesktopSize;
using platform::SimDesktop;

class ConstrainedWindowFallbackTest : public test::FocusLayoutFixture {
protected:
    static constexpr FocusSize requested{960, 640};

    bool request(FocusRect from, std::optional<FocusSize> minimum = std::nullopt, bool allowed = true) {
        change([&](SimDesktop::Window& w) { w.frame = platform::DesktopRect{from.x, from.y, from.width, from.height}; });
        return fallback.requestConstrainedWindowFallback(from, minimum, requested, window, key, allowed);
    }
    // Verifies every 10 ms until settled or the target is gone.
    void verify() {
        for (int i = 0; i < 300; ++i) {
            scheduler->advance(0.01);
            // Looked up afresh on every step, because a verification can erase the record and
            // leave an old iterator dangling.
            const auto found = state.focusedWindowExpansionTargets.find(key);
            if (found == state.focusedWindowExpansionTargets.end()) break;
            last = fallback.verifyFocusedWindowExpansion(found->second, requested, window, key);
            if (last.settled) break;
        }
    }
    int elapsedMs() {
        const std::string accepted = lastLine("constraint fallback accepted");
        const auto at = accepted.find("elapsedMs=");
        // Skips the ten characters of elapsedMs= so that stoi starts on the digits. A missing
        // field gives -1, which fails the lower bound in the timing test.
        return at == std::string::npos ? -1 : std::stoi(accepted.substr(at + 10));
    }

    FocusedWindowLayoutOutcome last;
};

// For 1000x700 the aspect-matched size keeps height 700 and takes width 700 x 960 / 640 = 1050. At
// 1900x700 the same shape would need a height of about 1267, more than the usable 1055, so
// 1900x1055 is expected. At 2000x1100 neither side fits: an unspecified orientation gets 1200x800
// and a portrait one is skipped.
TEST_F(ConstrainedWindowFallbackTest, ChoosesThePolicyAndCountsAttempts) {
    struct Case {
        std::string name;
        FocusRect from;
        int previousAttempts;
        WindowFocusClientOrientation orientation;
        bool sizeSettable;
        bool allowed;
        bool started;
        // Rises by one exactly in the rows that log a line, so a skip with a reason uses up an
        // attempt while a silent refusal does not.
        int attemptsAfter;
        std::string line;  // the one line logged, empty for none
    };
    const auto unspecified = WindowFocusClientOrientation::unspecified;
    const auto portrait = WindowFocusClientOrientation::portrait;
    const Case cases[] = {
        {"first attempt", {300, 200, 1000, 700}, 0, unspecified, true, true, true, 1,
         "constraint fallback requested policy=aspect-matched base=960x640 constrained=1000x700 minimum=1000x700 "
         "fallback=1050x700 attempt=1 positionAccepted=true"},
        {"second attempt", {300, 200, 1000, 700}, 1, unspecified, true, true, true, 2,
         "constraint fallback requested policy=preferred-width base=960x640 constrained=1000x700 minimum=1000x700 "
         "fallback=1200x800 attempt=2 positionAccepted=true"},
        {"second attempt for a portrait target", {300, 200, 1000, 700}, 1, portrait, true, true, true, 2,
         "constraint fallback requested policy=aspect-matched base=960x640 constrained=1000x700 minimum=1000x700 "
         "fallback=1050x700 attempt=2 positionAccepted=true"},
        {"too tall for the aspect", {0, 25, 1900, 700}, 0, unspecified, true, true, true, 1,
         "constraint fallback requested policy=best-available-complete-window base=960x640 constrained=1900x700 "
         "minimum=1900x700 fallback=1900x1055 attempt=1 positionAccepted=true"},
        {"larger than the area", {0, 25, 2000, 1100}, 0, unspecified, true, true, true, 1,
         "constraint fallback requested policy=preferred-width base=960x640 constrained=2000x1100 minimum=2000x1100 "
         "fallback=1200x800 attempt=1 positionAccepted=true"},
        {"larger than the area for a portrait target", {0, 25, 2000, 1100}, 0, portrait, true, true, false, 1,
         "constraint fallback skipped reason=minimum-cannot-fit minimum=2000x1100 available=1920x1055"},
        {"size not settable", {300, 200, 1000, 700}, 0, unspecified, false, true, false, 1,
         "constraint fallback skipped reason=size-not-settable constrained=1000x700"},
        {"third attempt", {300, 200, 1000, 700}, 2, unspecified, true, true, false, 2, ""},
        {"not allowed", {300, 200, 1000, 700}, 0, unspecified, true, false, false, 0, ""},
        {"already at the fallback size", {300, 200, 1050, 700}, 0, unspecified, true, true, false, 0, ""},
        {"already at the requested size", {300, 200, 960, 640}, 0, unspecified, true, true, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the records of the previous row, along with the enabled flag the fixture set, so
        // the flag has to be set again.
        state = {};
        state.windowFocusMode.enabled = true;
        state.windowFocusMode.clientOrientation = c.orientation;
        if (c.previousAttempts) state.constrainedFallbackAttemptCounts[key] = c.previousAttempts;
        change([&](SimDesktop::Window& w) { w.sizeSettable = c.sizeSettable; });
        // The log is not cleared between rows; only lines past this mark belong to the current
        // one.
        const size_t before = log->lines().size();
        EXPECT_EQ(request(c.from, std::nullopt, c.allowed), c.started);
        const auto all = lines();
        EXPECT_EQ(std::vector<std::string>(all.begin() + long(before), all.end()),
                  c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
        const int attempts = state.constrainedFallbackAttemptCounts.contains(key) ? state.constrainedFallbackAttemptCounts.at(key) : 0;
        EXPECT_EQ(attempts, c.attemptsAfter);
        EXPECT_EQ(state.focusedWindowExpansionTargets.contains(key), c.started);
    }
}

TEST_F(ConstrainedWindowFallbackTest, AStartedFallbackMovesTheWindowNowAndDropsOtherRecords) {
    state.pendingFocusedWindowConstraints[key] = {};
    state.appliedFocusedWindowLayouts[key] = {};
    ASSERT_TRUE(request({300, 200, 1000, 700}));
    // Only the origin has changed, to the corner of the usable area; the size is still 1000x700
    // because the resize comes later.
    EXPECT_EQ(frame(), (FocusRect{0, 25, 1000, 700}));
    EXPECT_TRUE(video->paused());
    EXPECT_FALSE(state.pendingFocusedWindowConstraints.contains(key));
    EXPECT_FALSE(state.appliedFocusedWindowLayouts.contains(key));
    // Already in place: nothing is written, and a second start is refused while one runs.
    state = {};
    state.windowFocusMode.enabled = true;
    const int writes = desktop->windowState(window)->positionWriteCount;
    // One point off 0,25 on each axis still counts as in place. The frame change inside request()
    // does not add to the write count.
    ASSERT_TRUE(request({1, 26, 1000, 700}));
    EXPECT_EQ(desktop->windowState(window)->positionWriteCount, writes);
    EXPECT_NE(lastLine("constraint fallback requested").find("positionAccepted=true"), std::string::npos);
    // The reset left a single attempt on record, which alone would permit a second, so the refusal
    // comes from the target still running.
    EXPECT_FALSE(request({1, 26, 1000, 700}));
}

TEST_F(ConstrainedWindowFallbackTest, AcceptsAfter03WhenTheSizeMatchesAnd072WhenItDoesNot) {
    struct Case {
        std::optional<DesktopSize> step;
        std::string reason;
        std::string actual;
        int earliestMs, latestMs;
    };
    // Without a size step the window reaches 1050x700. With a 100 pt step it stops at 1000x700,
    // and that mismatch has to hold longer before it is accepted. The upper limits leave room for
    // the 10 ms polling.
    for (const Case& c : {Case{std::nullopt, "target-stable", "1050x700", 300, 330},
                          Case{DesktopSize{100, 100}, "constraint-stable", "1000x700", 720, 740}}) {
        SCOPED_TRACE(c.reason);
        state = {};
        state.windowFocusMode.enabled = true;
        change([&](SimDesktop::Window& w) { w.minimumSize = DesktopSize{1000, 700}, w.sizeStep = c.step; });
        ASSERT_TRUE(request({300, 200, 1000, 700}));
        verify();
        EXPECT_TRUE(last.settled);
        EXPECT_EQ(lastLine("constraint resize written"), "constraint resize written after-move target=1050x700 accepted=true");
        EXPECT_NE(lastLine("constraint fallback accepted")
                      .find("constraint fallback accepted base=960x640 target=1050x700 actual=" + c.actual +
                            " reason=" + c.reason + " position=centered elapsedMs="),
                  std::string::npos);
        EXPECT_GE(elapsedMs(), c.earliestMs);
        EXPECT_LE(elapsedMs(), c.latestMs);
        const auto& applied = state.appliedFocusedWindowLayouts.at(key);
        // The record keeps the focus size first asked for, 960x640, and not the 1050x700 target.
        EXPECT_EQ(applied.requestedSize, requested);
        EXPECT_EQ(applied.settledPosition, (FocusPoint{0, 25}));
        EXPECT_FALSE(state.focusedWindowExpansionTargets.contains(key));
    }
}

TEST_F(ConstrainedWindowFallbackTest, AWindowItsAppKeepsAwayIsMovedBackOnceThenAcceptedWhereItIs) {
    change([](SimDesktop::Window& w) { w.appPosition = DesktopPoint{40, 80}; });
    ASSERT_TRUE(request({300, 200, 1000, 700}));
    verify();
    EXPECT_TRUE(last.settled);
    // One write comes from starting the fallback and one from the single move back; after that the
    // position 40,80 is accepted.
    EXPECT_EQ(desktop->windowState(window)->positionWriteCount, 2);
    EXPECT_NE(lastLine("constraint fallback accepted").find("reason=target-stable position=app-constrained"),
              std::string::npos);
    EXPECT_EQ(state.appliedFocusedWindowLayouts.at(key).settledPosition, (FocusPoint{40, 80}));
}

TEST_F(ConstrainedWindowFallbackTest, ATargetForAnotherFocusSizeIsDropped) {
    ASSERT_TRUE(request({300, 200, 1000, 700}));
    auto target = state.focusedWindowExpansionTargets.at(key);
    // One point of difference on both sides is tolerated and the target goes on waiting; two
    // points on the width alone are enough to drop it.
    EXPECT_EQ(fallback.verifyFocusedWindowExpansion(target, {961, 641}, window, key), FocusOutcome::waiting());
    EXPECT_EQ(fallback.verifyFocusedWindowExpansion(target, {962, 640}, window, key), FocusOutcome::dropped());
    EXPECT_FALSE(state.focusedWindowExpansionTargets.contains(key));
}

}  // namespace
}  // namespace tavelo
