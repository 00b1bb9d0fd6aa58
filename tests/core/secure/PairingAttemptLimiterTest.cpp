#include "core/secure/PairingAttemptLimiter.h"

#include <gtest/gtest.h>

#include "base/runtime/VirtualScheduler.h"

namespace tavelo {
namespace {

// The limiter as the host drives it: every call reads the scheduler's uptime.
class LimiterTimeline : public ::testing::Test {
protected:
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    PairingAttemptLimiter limiter;
    double now() const { return scheduler->clock()->uptime(); }

    // Records a failure the way the host does and reports whether the lockout
    // count grew (the host then rotates both secrets).
    bool fail() {
        const int64_t before = limiter.lockoutCount;
        limiter.recordFailure(now());
        return limiter.lockoutCount > before;
    }
};

TEST_F(LimiterTimeline, LockoutsDoubleUpToTheMaximum) {
    const double expected[] = {60, 120, 240, 480, 900, 900, 900};
    for (double duration : expected) {
        SCOPED_TRACE(duration);
        for (int i = 0; i < 4; ++i) {
            EXPECT_FALSE(fail());
            scheduler->advance(10);
        }
        ASSERT_TRUE(fail());
        const double lockedAt = now();
        EXPECT_TRUE(limiter.isLocked(now()));
        EXPECT_DOUBLE_EQ(limiter.remainingLockTime(now()), duration);
        EXPECT_TRUE(limiter.recentFailures.empty());

        scheduler->advance(duration - 1);
        EXPECT_TRUE(limiter.isLocked(now()));
        EXPECT_DOUBLE_EQ(limiter.remainingLockTime(now()), 1);
        scheduler->advance(1);
        EXPECT_FALSE(limiter.isLocked(now()));
        EXPECT_EQ(limiter.remainingLockTime(now()), 0);
        EXPECT_EQ(*limiter.lockedUntil, lockedAt + duration);  // kept after the lock ran out
    }
    EXPECT_EQ(limiter.lockoutCount, 7);
    EXPECT_EQ(limiter.consecutiveFailures, 35);
}

TEST_F(LimiterTimeline, OnlyFailuresInsideTheWindowCount) {
    // Four failures, then the oldest ages out exactly at 600 s.
    for (int i = 0; i < 4; ++i) {
        fail();
        scheduler->advance(150);
    }
    // now = 600: the failure at 0 is exactly one window old and is dropped.
    EXPECT_FALSE(fail());
    EXPECT_EQ(limiter.recentFailures.size(), 4u);
    scheduler->advance(1);
    EXPECT_TRUE(fail());  // 150, 300, 450, 600, 601: five within 600 s
    EXPECT_DOUBLE_EQ(*limiter.lockedUntil, 661);
}

TEST_F(LimiterTimeline, SpreadOutFailuresNeverLock) {
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(fail());
        scheduler->advance(600);
    }
    EXPECT_EQ(limiter.consecutiveFailures, 20);
    EXPECT_EQ(limiter.lockedUntil, std::nullopt);
    EXPECT_FALSE(limiter.isLocked(now()));
}

TEST_F(LimiterTimeline, RotationAtEveryThirdFailure) {
    std::vector<int64_t> rotatedAt;
    for (int i = 1; i <= 12; ++i) {
        fail();
        if (limiter.shouldRotateSecret()) rotatedAt.push_back(limiter.consecutiveFailures);
        scheduler->advance(1);
    }
    // Two lockouts happened on the way (at 5 and 10); neither reset the count.
    EXPECT_EQ(limiter.lockoutCount, 2);
    EXPECT_EQ(rotatedAt, (std::vector<int64_t>{3, 6, 9, 12}));
}

TEST_F(LimiterTimeline, FailuresDuringALockCountAndNeverShortenIt) {
    // Build up three lockouts: the next one lasts 480 s.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 5; ++i) fail();
        scheduler->advance(1000);
    }
    for (int i = 0; i < 5; ++i) fail();  // 480 s lock from now
    const double longEnd = *limiter.lockedUntil;
    EXPECT_DOUBLE_EQ(longEnd - now(), 480);

    // A running lock that ends later than a new lockout would is kept.
    PairingAttemptLimiter fresh;
    fresh.lockedUntil = now() + 5000;
    for (int i = 0; i < 5; ++i) fresh.recordFailure(now());
    EXPECT_DOUBLE_EQ(*fresh.lockedUntil, now() + 5000);
    EXPECT_EQ(fresh.lockoutCount, 1);

    // Five more failures while the 480 s lock runs: the next lockout (900 s)
    // starts from this moment and ends later, so it extends the lock.
    scheduler->advance(100);
    for (int i = 0; i < 5; ++i) fail();
    EXPECT_DOUBLE_EQ(*limiter.lockedUntil, now() + 900);
    EXPECT_GT(*limiter.lockedUntil, longEnd);
}

TEST_F(LimiterTimeline, SuccessResetsEverything) {
    for (int i = 0; i < 10; ++i) fail();
    ASSERT_TRUE(limiter.isLocked(now()));
    limiter.recordSuccess();
    EXPECT_EQ(limiter, PairingAttemptLimiter{});
    EXPECT_FALSE(limiter.isLocked(now()));
    EXPECT_FALSE(limiter.shouldRotateSecret());
    for (int i = 0; i < 5; ++i) fail();
    EXPECT_DOUBLE_EQ(limiter.remainingLockTime(now()), 60);
}

TEST(PairingAttemptLimiter, ShouldRotateSecretTable) {
    const std::pair<int64_t, bool> cases[] = {{0, false}, {1, false}, {2, false}, {3, true},
                                              {4, false}, {5, false}, {6, true},  {9, true}};
    for (const auto& [failures, rotate] : cases) {
        PairingAttemptLimiter limiter;
        limiter.consecutiveFailures = failures;
        EXPECT_EQ(limiter.shouldRotateSecret(), rotate) << failures;
    }
}

TEST(PairingAttemptLimiter, LockBoundaries) {
    PairingAttemptLimiter limiter;
    EXPECT_FALSE(limiter.isLocked(0));
    EXPECT_EQ(limiter.remainingLockTime(0), 0);
    limiter.lockedUntil = 100;
    EXPECT_FALSE(limiter.isLocked(100));
    EXPECT_EQ(limiter.remainingLockTime(100), 0);
    EXPECT_TRUE(limiter.isLocked(99));
    EXPECT_EQ(limiter.remainingLockTime(99), 1);
    EXPECT_EQ(limiter.remainingLockTime(250), 0);
}

// The lock's length in whole seconds, as the host's status and log state it.
TEST(PairingAttemptLimiter, RemainingLockSecondsRoundUpWithoutFloatingPointHairs) {
    // Five failures at these uptimes lock for 60 s; at 12.9 and 100.7 the end
    // minus the start is a hair above or below 60 in floating point.
    for (const double at : {0.0, 12.9, 100.7, 65528.05003363621}) {
        PairingAttemptLimiter limiter;
        for (int i = 0; i < 5; ++i) limiter.recordFailure(at);
        EXPECT_EQ(limiter.remainingLockSeconds(at), 60) << at;
    }
    const std::pair<double, int64_t> cases[] = {{99, 1}, {99.5, 1}, {99.9994, 1}, {99.9999, 0}, {100, 0}, {250, 0},
                                                {40.2, 60}, {40.0004, 60}, {39.999, 61}};
    for (const auto& [now, seconds] : cases) {
        PairingAttemptLimiter limiter;
        limiter.lockedUntil = 100;
        EXPECT_EQ(limiter.remainingLockSeconds(now), seconds) << now;
    }
    EXPECT_EQ(PairingAttemptLimiter{}.remainingLockSeconds(0), 0);
}

}  // namespace
}  // namespace tavelo
