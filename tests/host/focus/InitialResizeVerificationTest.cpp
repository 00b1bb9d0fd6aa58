/*
 * Tests what happens between moving a window and accepting its size. A pending record is planted
 * as if the move had just been made, and the verification is then called repeatedly while
 * simulated time advances: it writes the size, waits for the frame to hold still, and either
 * settles, starts a fallback or goes on waiting. Progress between calls lives in that record in
 * the shared state, so the helpers look it up again before each call. Tests with several cases
 * reset the state before planting a new record.
 */
#include "host/focus/InitialResizeVerification.h"

#include "FocusLayoutFixture.h"

namespace tavelo {
namespace {

using platform::DesktopRect;
using platform::DesktopSize;
using platform::SimDesktop;

class InitialResizeVerificationTest : public test::FocusLayoutFixture {
protected:
    static constexpr FocusSize requested{960, 640};

    // The record the layout leaves after moving the window to the usable origin.
    void startPending(FocusSize resizeTarget) {
        // The window has to stand where the record says it was put, at (0, 25), while its size
        // stays what the test chose.
        change([](SimDesktop::Window& w) { w.frame->x = 0, w.frame->y = 25; });
        const double now = scheduler->uptime();
        // Both time stamps start at the present moment. The positioning part at the end marks the
        // size write as still to come.
        state.pendingFocusedWindowConstraints[key] = PendingFocusedWindowConstraint{
            requested, resizeTarget, false, now, {0, 25}, frame().size(), now, FocusWindowPositioning{}};
    }
    // Verifies every `step` seconds until an outcome settles or the record is
    // gone; `during(t)` runs before each call. Returns the uptime it ended at.
    double verify(double step = 0.01, const std::function<void(double)>& during = {}) {
        const double start = scheduler->uptime();
        // At the default step 400 rounds are 4 s, well past the 0.72 s wait, so a window that does
        // not settle ends the loop instead of hanging the test.
        for (int i = 0; i < 400; ++i) {
            scheduler->advance(step);
            if (during) during(scheduler->uptime() - start);
            const auto found = state.pendingFocusedWindowConstraints.find(key);
            // A missing record means that an earlier call finished with it, and the outcome of
            // that call is still in last.
            if (found == state.pendingFocusedWindowConstraints.end()) break;
            last = initial.verifyPendingFocusedWindowConstraint(found->second, requested, window, key, allowed);
            if (last.settled) break;
        }
        return scheduler->uptime();
    }
    // Milliseconds after the size write that the acceptance line reports.
    int acceptedAfterMs() {
        const std::string accepted = lastLine("initial resize accepted");
        const auto at = accepted.find("elapsedMs=");
        // The label is 10 characters long, so the number starts right behind it. Without an
        // acceptance line the result is -1, which fails the lower bounds in the tests.
        return at == std::string::npos ? -1 : std::stoi(accepted.substr(at + 10));
    }

    // Passed on as the verification's last argument. When it is false, a window short of its best
    // size stays pending instead of going to the fallback.
    bool allowed = true;
    FocusedWindowLayoutOutcome last;
};

TEST_F(InitialResizeVerificationTest, AWindowAlreadyAtTheTargetGetsNoWrite) {
    change([](SimDesktop::Window& w) { w.frame->width = 960, w.frame->height = 640; });
    startPending(requested);
    verify();
    // The step is logged as accepted even though nothing was written, because the window already
    // had the target size.
    EXPECT_EQ(line("initial resize written"), "initial resize written after-move target=960x640 sizeWrite=false accepted=true");
    EXPECT_EQ(desktop->windowState(window)->sizeWriteCount, 0);
    EXPECT_TRUE(last.settled);
    EXPECT_EQ(state.appliedFocusedWindowLayouts.at(key).settledSize, (FocusSize{960, 640}));
}

TEST_F(InitialResizeVerificationTest, AMetTargetIsAcceptedThreeTenthsAfterTheWriteAShortOneNoEarlierThan072) {
    struct Case {
        std::optional<DesktopSize> minimum;
        std::string reason;
        int earliestMs;
        int latestMs;
    };
    // A window with a 1050x700 minimum cannot reach 960x640, but 1050x700 has the same 3:2 shape
    // and is the best it can do, so it is accepted after the longer wait. The 20 ms above each
    // lower bound leave room for two 10 ms steps.
    for (const Case& c : {Case{std::nullopt, "target-stable", 300, 320}, Case{DesktopSize{1050, 700}, "constraint-stable", 720, 740}}) {
        SCOPED_TRACE(c.reason);
        state = {};
        state.windowFocusMode.enabled = true;
        // The previous case left the window resized, and a window already at its target would get
        // no size write to measure from.
        change([&](SimDesktop::Window& w) { w.minimumSize = c.minimum, w.frame->width = 800, w.frame->height = 600; });
        startPending(requested);
        verify();
        EXPECT_TRUE(last.settled);
        EXPECT_NE(lastLine("initial resize written").find("sizeWrite=true accepted=true"), std::string::npos);
        EXPECT_NE(lastLine("initial resize accepted").find("reason=" + c.reason), std::string::npos);
        EXPECT_GE(acceptedAfterMs(), c.earliestMs);
        EXPECT_LE(acceptedAfterMs(), c.latestMs);
        // A short window at its best containing size needs no fallback.
        EXPECT_TRUE(state.focusedWindowExpansionTargets.empty());
        EXPECT_EQ(state.appliedFocusedWindowLayouts.at(key).settledPosition, (FocusPoint{0, 25}));
    }
}

TEST_F(InitialResizeVerificationTest, OnlyAMoveBeyond3PtOrAResizeBeyond2PtRestartsTheStillnessWait) {
    struct Case {
        double dx, dy, dw, dh;
        bool restarts;
    };
    // The limits themselves are tolerated: exactly 3 pt of movement or 2 pt of size change keeps
    // the wait going, and half a point more restarts it.
    const Case cases[] = {{3, 0, 0, 0, false}, {0, 3, 0, 0, false}, {0, 0, 2, 0, false}, {0, 0, 0, 2, false},
                          {3.5, 0, 0, 0, true}, {0, 3.5, 0, 0, true}, {0, 0, 2.5, 0, true}, {0, 0, 0, 2.5, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dx << " " << c.dy << " " << c.dw << " " << c.dh);
        state = {};
        state.windowFocusMode.enabled = true;
        change([](SimDesktop::Window& w) { w.frame->width = 800, w.frame->height = 600; });
        startPending(requested);
        // Written, then watched for 0.1 s.
        for (int i = 0; i < 12 && state.pendingFocusedWindowConstraints.at(key).positioning; ++i) {
            // The positioning part disappears from the record once the size has been written.
            // Twelve steps of 0.05 s, 0.6 s in all, bound the search for that moment.
            scheduler->advance(0.05);
            initial.verifyPendingFocusedWindowConstraint(state.pendingFocusedWindowConstraints.at(key), requested,
                                                         window, key, true);
        }
        scheduler->advance(0.1);
        initial.verifyPendingFocusedWindowConstraint(state.pendingFocusedWindowConstraints.at(key), requested, window,
                                                     key, true);
        // A copy is needed, because the next verification may rewrite the entry in the map.
        const PendingFocusedWindowConstraint before = state.pendingFocusedWindowConstraints.at(key);
        change([&](SimDesktop::Window& w) {
            w.frame->x += c.dx, w.frame->y += c.dy, w.frame->width += c.dw, w.frame->height += c.dh;
        });
        scheduler->advance(0.1);
        last = initial.verifyPendingFocusedWindowConstraint(before, requested, window, key, true);
        const PendingFocusedWindowConstraint after = state.pendingFocusedWindowConstraints.at(key);
        // The wait has lasted about 0.2 s since the write, less than the 0.3 s a met target needs,
        // so even an undisturbed window is not settled yet.
        EXPECT_FALSE(last.settled);
        EXPECT_EQ(after.firstObservedAt != before.firstObservedAt, c.restarts);
        // A tolerated change leaves the stored frame as it was. Later frames are thus compared
        // with the first one observed, and small steps in one direction add up instead of slipping
        // through.
        EXPECT_EQ(after.size != before.size || after.position != before.position, c.restarts);
        // A restart renews the stillness wait but not the time of the request.
        EXPECT_EQ(after.requestedAt, before.requestedAt);
    }
}

TEST_F(InitialResizeVerificationTest, LearnsOnlyFromAnAcceptedWrite) {
    struct Case {
        std::string name;
        SimDesktop::WriteAnswer answer;
        std::optional<DesktopSize> minimum;
        FocusSize resizeTarget;
        // No value means that no entry is stored at all, which differs from an entry whose
        // minimums are empty.
        std::optional<FocusWindowConstraints> learnt;  // minimum width and height
    };
    FocusWindowConstraints learntMinimum;
    learntMinimum.minimumWidth = 1050;
    learntMinimum.minimumHeight = 700;
    // Meeting the requested size records that no minimum applies. Meeting a target that came from
    // a known constraint says nothing new, and after a refused write the size shows nothing about
    // what the window would accept.
    const Case cases[] = {
        {"short after an accepted write", SimDesktop::WriteAnswer::applied, DesktopSize{1050, 700}, requested, learntMinimum},
        {"met at the requested size", SimDesktop::WriteAnswer::applied, std::nullopt, requested, FocusWindowConstraints{}},
        {"met at a known-constraint target", SimDesktop::WriteAnswer::applied, std::nullopt, {1050, 700}, std::nullopt},
        {"short after a refused write", SimDesktop::WriteAnswer::refused, DesktopSize{1050, 700}, requested, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state = {};
        state.windowFocusMode.enabled = true;
        change([&](SimDesktop::Window& w) {
            w.sizeWrite = c.answer, w.minimumSize = c.minimum, w.frame->width = 800, w.frame->height = 600;
        });
        startPending(c.resizeTarget);
        verify();
        const auto found = state.knownFocusedWindowConstraints.find(key);
        // The assertion stops the test on a mismatch, so the iterator below is not read when there
        // is no entry.
        ASSERT_EQ(found != state.knownFocusedWindowConstraints.end(), c.learnt.has_value());
        if (c.learnt) {
            EXPECT_EQ(found->second.minimumWidth, c.learnt->minimumWidth);
            EXPECT_EQ(found->second.minimumHeight, c.learnt->minimumHeight);
        }
    }
}

TEST_F(InitialResizeVerificationTest, AShortWindowNotAtItsBestSizeGoesToTheFallbackOrWaitsWhenNotAllowed) {
    for (const bool allow : {true, false}) {
        SCOPED_TRACE(allow);
        state = {};
        state.windowFocusMode.enabled = true;
        allowed = allow;
        // The smallest 3:2 size around 1000x700 is 1050x700, so this window stops short of its
        // best and cannot be accepted as it is.
        change([](SimDesktop::Window& w) { w.minimumSize = DesktopSize{1000, 700}, w.frame->width = 800, w.frame->height = 600; });
        startPending(requested);
        verify(0.01);
        EXPECT_FALSE(last.settled);
        // When allowed, the pending record is exchanged for an expansion target. Otherwise the
        // record stays through all 400 steps and the outcome carries the current frame.
        EXPECT_EQ(state.focusedWindowExpansionTargets.contains(key), allow);
        EXPECT_EQ(state.pendingFocusedWindowConstraints.contains(key), !allow);
        EXPECT_EQ(last.windowFrame.has_value(), !allow);
    }
}

}  // namespace
}  // namespace tavelo
