/*
 * Pins down when a dictation's hotkey is released and the default input restored, with plain
 * numbers as times, so no clock or audio is involved. A plan is told when frames were played and
 * then asked, with a time, whether an action is due. It hands out the release first and the
 * restore, if wanted, afterwards. The stop time, the drain time and a hard limit set the
 * deadlines, so the order of calls matters.
 */
#include "core/audio/MicDictationPlan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavelo {
namespace {

using Action = MicDictationPlan::Action;
constexpr double inf = std::numeric_limits<double>::infinity();

// Polls the plan every millisecond from `from` and returns when it released.
double releaseTime(MicDictationPlan plan, double from) {
    // The plan was taken by value, so polling uses up a copy and the caller's plan stays
    // untouched. Five seconds, begun two before the stop, reach past the hard limit at 1.5 s after
    // it.
    for (double t = from; t < from + 5; t += 0.001) {
        if (plan.nextAction(t) == Action::releaseHotkey) return t;
    }
    return inf;
}

TEST(MicDictationPlan, ReleaseTable) {
    struct Case {
        const char* name;
        uint32_t lastSeq;
        std::optional<double> playedAt;  // the last frame played at this time
        double release;                  // expected release deadline
    };
    const double stop = 100.0;
    // The expected time is the drain plus 0.12 s, kept between the stop and the stop plus 1.5 s.
    // Played at 101.45 gives 101.57, cut to 101.5; played at 99 gives 99.12, raised to 100.
    const Case cases[] = {
        {"no frame sent: drained at the stop", 0, std::nullopt, stop + 0.12},
        {"never played", 40, std::nullopt, stop + 1.5},
        {"played 0.1 s after the stop", 40, stop + 0.1, stop + 0.22},
        {"played before the stop: not before the stop", 40, stop - 1.0, stop},
        {"played 0.05 s before the stop", 40, stop - 0.05, stop + 0.07},
        {"played late: capped at the hard limit", 40, stop + 1.45, stop + 1.5},
    };
    for (const auto& c : cases) {
        MicDictationPlan plan(3, c.lastSeq, stop, false);
        if (c.playedAt) plan.notePlayed(3, c.lastSeq, *c.playedAt);
        EXPECT_DOUBLE_EQ(plan.releaseDeadline(), c.release) << c.name;
        EXPECT_DOUBLE_EQ(*plan.nextDeadline(), c.release) << c.name;
        EXPECT_NEAR(releaseTime(plan, stop - 2), c.release, 0.0011) << c.name;
    }
}

TEST(MicDictationPlan, HoldModeReleasesAtTheTailAndRestoresLater) {
    MicDictationPlan plan(3, 40, 10.0, true);
    plan.notePlayed(3, 39, 10.05);  // an earlier frame does not drain
    EXPECT_FALSE(plan.drainedAt());
    plan.notePlayed(3, 41, 10.1);   // a later one does
    EXPECT_EQ(plan.drainedAt(), 10.1);
    EXPECT_FALSE(plan.nextAction(10.21));
    EXPECT_EQ(plan.nextAction(10.22), Action::releaseHotkey);
    EXPECT_FALSE(plan.nextAction(10.22));
    EXPECT_FALSE(plan.isFinished());
    // The restore is due 0.4 s after the release was handed out: 10.22 + 0.4 = 10.62.
    EXPECT_DOUBLE_EQ(*plan.nextDeadline(), 10.62);
    EXPECT_FALSE(plan.nextAction(10.6));
    EXPECT_EQ(plan.nextAction(10.7), Action::restoreDefaultInput);
    EXPECT_TRUE(plan.isFinished());
    EXPECT_FALSE(plan.nextDeadline());
    EXPECT_FALSE(plan.nextAction(20));
}

TEST(MicDictationPlan, PlayedAfterTheReleaseChangesNothing) {
    MicDictationPlan plan(3, 40, 10.0, false);
    EXPECT_EQ(plan.nextAction(11.5), Action::releaseHotkey);
    EXPECT_TRUE(plan.isFinished());
    const auto before = plan;
    plan.notePlayed(3, 40, 11.6);
    plan.noteDrained(11.6);
    EXPECT_EQ(plan, before);
}

TEST(MicDictationPlan, OnlyTheDictationsGenerationAndAReachingSequenceDrain) {
    struct Case {
        uint32_t lastSeq;
        uint32_t generation;
        uint32_t seq;
        double at;
        bool drains;
    };
    const Case cases[] = {
        {40, 3, 40, 1.0, true},
        {40, 3, 39, 1.0, false},
        {40, 4, 1'000, 1.0, false},             // another generation, even with a higher seq
        {4'294'967'294u, 3, 2, 1.0, true},      // 2 reaches 2^32 − 2 across the wrap
        {2, 3, 4'294'967'294u, 1.0, false},     // but not the other way round
        {40, 3, 41, std::nan(""), false},       // a non-finite time
        {40, 3, 41, inf, false},
    };
    for (const auto& c : cases) {
        MicDictationPlan plan(3, c.lastSeq, 0.5, false);
        plan.notePlayed(c.generation, c.seq, c.at);
        EXPECT_EQ(plan.drainedAt().has_value(), c.drains) << c.lastSeq << " " << c.generation << " " << c.seq;
    }
    // Sequence numbers wrap at 2^32, so 2 lies four steps after 4,294,967,294 and has reached it,
    // while the other way round it has not. Equal numbers count as reached.
    EXPECT_TRUE(MicDictationPlan::seq(2, 4'294'967'294u));
    EXPECT_FALSE(MicDictationPlan::seq(4'294'967'294u, 2));
    EXPECT_TRUE(MicDictationPlan::seq(7, 7));
}

TEST(MicDictationPlan, NamedDrainSetterFollowsTheSameRules) {
    MicDictationPlan plan(3, 40, 10.0, false);
    plan.noteDrained(std::nan(""));
    EXPECT_FALSE(plan.drainedAt());
    plan.noteDrained(10.3);
    EXPECT_EQ(plan.drainedAt(), 10.3);
    plan.noteDrained(10.4);  // the first drain counts
    plan.notePlayed(3, 40, 10.5);
    EXPECT_EQ(plan.drainedAt(), 10.3);
    EXPECT_DOUBLE_EQ(plan.releaseDeadline(), 10.42);
}

TEST(MicDictationPlan, ImmediatePlanReleasesAtOnceAndRestoresAfterTheDelay) {
    auto plan = MicDictationPlan::immediate(5.0, true);
    EXPECT_EQ(plan.generation(), 0u);
    EXPECT_EQ(plan.drainedAt(), 5.0);
    EXPECT_EQ(plan.hardDeadline(), 5.0);
    EXPECT_FALSE(plan.nextAction(4.999));
    EXPECT_EQ(plan.nextAction(5.2), Action::releaseHotkey);
    // The delay runs from the release taken at 5.2, not from the deadline at 5.0, so the restore
    // falls due at 5.6.
    EXPECT_FALSE(plan.nextAction(5.5));
    EXPECT_EQ(plan.nextAction(5.61), Action::restoreDefaultInput);
}

TEST(MicDictationPlan, NonFiniteStopMakesEveryDeadlineMinusInfinity) {
    for (double stop : {std::nan(""), inf, -inf}) {
        MicDictationPlan plan(3, 40, stop, false);
        EXPECT_EQ(plan.stoppedAt(), -inf);
        EXPECT_EQ(plan.releaseDeadline(), -inf);
        // A time that is not a number triggers nothing, even with the deadline at minus infinity,
        // and the release stays available for the next finite time.
        EXPECT_FALSE(plan.nextAction(std::nan("")));
        EXPECT_FALSE(plan.releasedAt());
        EXPECT_EQ(plan.nextAction(0.0), Action::releaseHotkey);
        auto immediate = MicDictationPlan::immediate(stop, false);
        EXPECT_EQ(immediate.nextAction(-1e300), Action::releaseHotkey);
    }
}

TEST(MicDictationPlan, FinishNowHandsOutEachActionOnce) {
    MicDictationPlan fresh(3, 40, 1.0, true);
    EXPECT_EQ(fresh.finishNow(1.1), (std::vector<Action>{Action::releaseHotkey, Action::restoreDefaultInput}));
    EXPECT_TRUE(fresh.finishNow(1.2).empty());
    EXPECT_FALSE(fresh.nextAction(9));

    // Sequence 0 means that no frame was sent, so this plan counts as drained at the stop and
    // releases at 1.12. finishNow then has just the restore left to hand out.
    MicDictationPlan released(3, 0, 1.0, true);
    EXPECT_EQ(released.nextAction(1.12), Action::releaseHotkey);
    EXPECT_EQ(released.finishNow(1.2), (std::vector<Action>{Action::restoreDefaultInput}));
    EXPECT_TRUE(released.finishNow(1.3).empty());

    MicDictationPlan noRestore(3, 0, 1.0, false);
    EXPECT_EQ(noRestore.nextAction(1.12), Action::releaseHotkey);
    EXPECT_TRUE(noRestore.finishNow(1.2).empty());
}

TEST(MicDictationPlan, TimeoutRule) {
    EXPECT_FALSE(MicDictationPlan::hasTimedOut(10.0, 12.999));
    // The limit is three seconds, itself included. A non-finite time on either side counts as
    // timed out, so a bad time value cannot keep a wait open.
    EXPECT_TRUE(MicDictationPlan::hasTimedOut(10.0, 13.0));
    EXPECT_TRUE(MicDictationPlan::hasTimedOut(std::nan(""), 13.0));
    EXPECT_TRUE(MicDictationPlan::hasTimedOut(10.0, inf));
}

}  // namespace
}  // namespace tavelo
