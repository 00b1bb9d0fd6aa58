// The deck's start-up rules: the answer to the host's stream-begin probes and
// the escalation while no picture arrives.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "core/deck/VideoStartupRecoveryPolicy.h"
#include "core/deck/VideoStreamReadinessTracker.h"

namespace tavelo {
namespace {

using Action = VideoStartupRecoveryPolicy::Action;
using Phase = VideoStartupRecoveryPolicy::Phase;

// One nextAction call: the time passed in and the answer wanted, where nullopt means the policy
// must stay silent.
struct Poll {
    double at;
    std::optional<Action> expected;
};

// The polls of a case run in order against a single policy, so each expectation depends on the
// steps already used up by the polls before it.
struct EscalationCase {
    const char* name;
    std::vector<Poll> polls;
};

// With the wait begun at 0 the steps fall due at 3, 8 and 18. A late first poll gets only the
// highest step reached: 9 gives the pipeline reset, and 9.5 shows that the skipped key-frame
// request is not made up for. Negative or non-finite times give nothing and use up no step, so the
// next valid poll still gets its action.
TEST(VideoStartupRecoveryPolicy, EscalatesOncePerStepOfAWait) {
    const std::vector<EscalationCase> cases = {
        {"every step polled",
         {{2, std::nullopt},
          {3, Action::requestKeyframe},
          {5, std::nullopt},
          {8, Action::resetPipeline},
          {10, std::nullopt},
          {18, Action::reconnect},
          {19, std::nullopt}}},
        {"first poll after the key-frame step", {{9, Action::resetPipeline}, {9.5, std::nullopt}}},
        {"first poll at the reconnect step", {{30, Action::reconnect}}},
        {"a clock that went back", {{-1, std::nullopt}, {3, Action::requestKeyframe}}},
        {"a time that is not finite",
         {{std::numeric_limits<double>::quiet_NaN(), std::nullopt},
          {std::numeric_limits<double>::infinity(), std::nullopt},
          {8, Action::resetPipeline}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VideoStartupRecoveryPolicy policy;
        policy.beginAwaiting(0);
        for (const auto& poll : c.polls) {
            EXPECT_EQ(policy.nextAction(poll.at, true), poll.expected) << "at " << poll.at;
        }
    }
}

// The waits start at 0, 20 and 40 and are polled at 18, 38 and 58, each exactly on the last step.
// The first two spend the reconnect budget, so the third has nothing left but giving up.
TEST(VideoStartupRecoveryPolicy, TwoReconnectsThenGivesUpUntilAFrameOrTheUser) {
    VideoStartupRecoveryPolicy policy;
    std::vector<Action> outcomes;
    double start = 0;
    for (int wait = 0; wait < 3; ++wait) {
        policy.beginAwaiting(start);
        ASSERT_TRUE(policy.isAwaiting());
        outcomes.push_back(*policy.nextAction(start + 18, true));
        // The last step ends the wait by itself. Without that the next beginAwaiting would be
        // ignored as a repeat and the old start time would stay.
        EXPECT_FALSE(policy.isAwaiting());
        start += 20;
    }
    EXPECT_EQ(outcomes, (std::vector<Action>{Action::reconnect, Action::reconnect, Action::giveUp}));
    EXPECT_EQ(policy.phase(), Phase::gaveUp);
    // Once given up, beginAwaiting has no effect, so even a poll 100 later stays silent.
    policy.beginAwaiting(100);
    EXPECT_FALSE(policy.isAwaiting());
    EXPECT_EQ(policy.nextAction(200, true), std::nullopt);

    // A choice by the user clears both the given-up phase and the spent count, so the wait from
    // 300 may reconnect again at 318.
    policy.resetForUserSelection();
    EXPECT_EQ(policy.reconnectsUsed(), 0);
    policy.beginAwaiting(300);
    EXPECT_EQ(policy.nextAction(318, true), Action::reconnect);
}

TEST(VideoStartupRecoveryPolicy, WithoutAReconnectTheLongWaitGivesUp) {
    VideoStartupRecoveryPolicy policy;
    policy.beginAwaiting(0);
    // The second argument says whether a reconnect is possible. When it is false the last step
    // gives up at once and the budget stays untouched.
    EXPECT_EQ(policy.nextAction(18, false), Action::giveUp);
    EXPECT_EQ(policy.reconnectsUsed(), 0);
    // Leaving the given-up phase allows a new wait; the budget is kept.
    policy.cancelAwaiting();
    policy.beginAwaiting(20);
    EXPECT_TRUE(policy.isAwaiting());
}

TEST(VideoStartupRecoveryPolicy, AHealthyPictureRestoresTheBudgetAfterThirtySeconds) {
    struct Case {
        double healthyAfter;
        int budgetUsed;
    };
    // Two waits use up both reconnects before the picture arrives at 50. Health noted at 79 is one
    // second short and keeps the count at 2, while 80 clears it. Had the frame at 55 restarted the
    // period, the 30 case would fail with only 25 seconds.
    for (const Case c : {Case{29, 2}, Case{30, 0}, Case{45, 0}}) {
        SCOPED_TRACE(c.healthyAfter);
        VideoStartupRecoveryPolicy policy;
        for (double start : {0.0, 20.0}) {
            policy.beginAwaiting(start);
            ASSERT_EQ(policy.nextAction(start + 18, true), Action::reconnect);
        }
        policy.frameReady(50);
        policy.frameReady(55);  // the stable time is the first frame's
        policy.noteHealthy(50 + c.healthyAfter);
        EXPECT_EQ(policy.reconnectsUsed(), c.budgetUsed);
    }
    // A wait in progress, or no picture yet, restores nothing.
    VideoStartupRecoveryPolicy waiting;
    waiting.beginAwaiting(0);
    ASSERT_EQ(waiting.nextAction(18, true), Action::reconnect);
    waiting.beginAwaiting(20);
    waiting.noteHealthy(100);
    EXPECT_EQ(waiting.reconnectsUsed(), 1);
}

TEST(VideoStartupRecoveryPolicy, AFrameEndsTheWaitAndANewWaitStartsOver) {
    VideoStartupRecoveryPolicy policy;
    policy.beginAwaiting(0);
    ASSERT_EQ(policy.nextAction(3, true), Action::requestKeyframe);
    // Repeated calls must not push the deadlines back, so the start stays 0.
    policy.beginAwaiting(1);  // a wait is running: no new start
    EXPECT_EQ(policy.awaitingSince(), 0);
    policy.frameReady(4);
    EXPECT_FALSE(policy.isAwaiting());
    EXPECT_EQ(policy.phase(), Phase::waiting);
    EXPECT_EQ(policy.stableSince(), 4);
    policy.beginAwaiting(10);
    // A new wait clears the stable time, so an earlier picture cannot count towards restoring the
    // budget.
    EXPECT_EQ(policy.stableSince(), std::nullopt);
    // 13 is 3 after the new start at 10, and the key-frame step is available again although the
    // previous wait had used it.
    EXPECT_EQ(policy.nextAction(13, true), Action::requestKeyframe);
}

// A new epoch asks for a reset, a repeat before any frame says to wait, and a repeat after one
// resends the frame already reported. Only the first frame of an epoch is reported, so 41 gives
// nothing and the ready id stays 40.
TEST(VideoStreamReadinessTracker, AnswersTheProbesOfEachEpoch) {
    VideoStreamReadinessTracker tracker;
    EXPECT_EQ(tracker.begin(7), VideoStreamBeginAction::resetPipeline());
    EXPECT_EQ(tracker.begin(7), VideoStreamBeginAction::waitForFirstFrame());
    const auto ready = tracker.frameEnqueued(40);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->epoch, 7u);
    EXPECT_EQ(ready->frameID, 40u);
    EXPECT_EQ(tracker.begin(7), VideoStreamBeginAction::resendReady(40));
    EXPECT_EQ(tracker.frameEnqueued(41), std::nullopt);
    EXPECT_EQ(tracker.readyFrameID(), 40u);

    // Invalidating drops the ready frame but keeps the epoch, so frame 42 is reported under epoch
    // 7 without another begin.
    tracker.invalidateReady();
    const auto again = tracker.frameEnqueued(42);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->frameID, 42u);
    EXPECT_EQ(again->epoch, 7u);

    EXPECT_EQ(tracker.begin(8), VideoStreamBeginAction::resetPipeline());
    EXPECT_EQ(tracker.readyFrameID(), std::nullopt);
}

TEST(VideoStreamReadinessTracker, NoFrameIsReportedWithoutAnEpoch) {
    VideoStreamReadinessTracker tracker;
    EXPECT_EQ(tracker.frameEnqueued(1), std::nullopt);
    tracker.begin(3);
    tracker.frameEnqueued(5);
    // Reset forgets the epoch too, which is why epoch 3 is afterwards answered as a new one.
    tracker.reset();
    EXPECT_EQ(tracker, VideoStreamReadinessTracker{});
    EXPECT_EQ(tracker.frameEnqueued(6), std::nullopt);
    EXPECT_EQ(tracker.begin(3), VideoStreamBeginAction::resetPipeline());
}

}  // namespace
}  // namespace tavelo
