#include "platform/linux/CaptureSampleClock.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavelo::platform {
namespace {

constexpr uint64_t ms = 1'000'000;
constexpr double piece = 480;  // 10 ms at 48 kHz

// Reads pieces of 10 ms as a sound server's client thread does: `count` of
// them, the first at `now`, `step` apart, each with `waiting` pieces (its own
// included) in the buffer, one fewer for each piece of a burst.
struct Reads {
    CaptureSampleClock clock{48'000};
    std::vector<uint64_t> times;
    void read(uint64_t now, int count, uint64_t step, int waiting, bool burst = false) {
        for (int i = 0; i < count; ++i, now += step) {
            times.push_back(clock.timeOf(piece, piece * (burst ? waiting - i : waiting), now));
        }
    }
    // Each piece 10 ms after the one before.
    bool contiguous() const {
        for (size_t i = 1; i < times.size(); ++i) {
            if (times[i] != times[i - 1] + 10 * ms) return false;
        }
        return true;
    }
};

TEST(CaptureSampleClock, ReadsOnTimeAreTimedBySamplesFromTheFirstArrival) {
    Reads reads;
    reads.read(1'000 * ms, 100, 10 * ms, 1);
    EXPECT_EQ(reads.times.front(), 990 * ms);
    EXPECT_TRUE(reads.contiguous());
}

// A reader that stalled 0.8 s first finds only a few pieces waiting (the rest
// is still on its way from the server), then the rest at once: the samples
// keep their timeline.
TEST(CaptureSampleClock, AStallWhoseBacklogArrivesLateKeepsTheTimeline) {
    Reads reads;
    reads.read(1'000 * ms, 50, 10 * ms, 1);  // up to 1.49 s
    reads.read(2'300 * ms, 3, 0, 3, true);    // 0.8 s late, 3 pieces seen
    reads.read(2'301 * ms, 77, 0, 77, true);  // the rest of the backlog
    reads.read(2'310 * ms, 100, 10 * ms, 1);
    EXPECT_TRUE(reads.contiguous());
}

// Two seconds of samples lost on the way: once the samples have stayed behind
// their arrival for a second, the timeline moves on by the least they fell
// behind, and the reads after it are timed on the clock again.
TEST(CaptureSampleClock, SamplesLostOnTheWayMoveTheTimelineAfterASecond) {
    Reads reads;
    reads.read(1'000 * ms, 50, 10 * ms, 1);
    reads.read(3'500 * ms, 150, 10 * ms, 1);  // 2 s of pieces never came
    EXPECT_EQ(reads.times[50], 1'490 * ms) << "the first second after the loss still counts samples";
    EXPECT_EQ(reads.times[149], 2'480 * ms);
    EXPECT_EQ(reads.times[150], 4'490 * ms) << "read at 4.5 s";
    EXPECT_EQ(reads.times.back(), 4'980 * ms);
}

// A timeline begun on a late arrival (the first read found only its own piece,
// 0.7 s after its capture) puts samples after their own arrival, which no
// capture does: it starts again from the arrivals at once.
TEST(CaptureSampleClock, SamplesAheadOfTheirArrivalStartTheTimelineAgain) {
    Reads reads;
    reads.read(1'700 * ms, 1, 0, 1);
    reads.read(1'701 * ms, 69, 0, 69, true);
    EXPECT_EQ(reads.times[0], 1'690 * ms);
    EXPECT_EQ(reads.times[1], 1'011 * ms);
    EXPECT_EQ(reads.times.back(), 1'691 * ms);
    reads.clock.restart();
    reads.read(5'000 * ms, 1, 0, 1);
    EXPECT_EQ(reads.times.back(), 4'990 * ms) << "after a hole, the next piece is timed by its arrival";
}

}  // namespace
}  // namespace tavelo::platform
