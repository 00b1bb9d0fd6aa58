/*
 * Checks how pointer records are laid out in bytes and how movement survives lost or reordered
 * records. An accumulator turns movements into running 32-bit totals in units of 1/256, a
 * PointerMotion record carries those totals, and a tracker returns the difference from the last
 * totals it accepted. A lost record therefore loses no movement once a later one arrives. Sequence
 * numbers decide which record is newer, so their wrapping comparison is tested first.
 */
#include "core/wire/PointerMessages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/RecordChecks.h"
#include "core/wire/SequenceNumber.h"

namespace tavelo {
namespace {

using test::decodeAll;
using test::expectGolden;
using test::expectTruncatedBelow;
using Movement = PointerMotionTracker::Movement;

TEST(SequenceNumber, ComparesBySignedDifference) {
    struct Case {
        uint32_t a, b;
        int32_t distance;
        bool after;
    };
    const Case cases[] = {
        {5, 4, 1, true},
        {4, 5, -1, false},
        {7, 7, 0, false},
        {1, 0xFFFFFFFF, 2, true},            // wrapped past 2^32
        {0, 0xFFFFFFFF, 1, true},
        {0xFFFFFFFF, 0, -1, false},
        {0x7FFFFFFF, 0, 0x7FFFFFFF, true},   // the farthest a newer number can be
        {0x80000001, 1, INT32_MIN, false},   // 2^31 ahead reads as behind
        {0x80000000, 0x7FFFFFFF, 1, true},   // across 2^31
        {0x7FFFFFFF, 0x80000000, -1, false},
    };
    // The distance is a - b modulo 2^32 read as a signed number, and "after" means that it is
    // above zero. For 1 and 0xFFFFFFFF the subtraction wraps to 2, so 1 is the newer one.
    for (const auto& c : cases) {
        EXPECT_EQ(sequenceDistance(c.a, c.b), c.distance) << c.a << " - " << c.b;
        EXPECT_EQ(isSequenceAfter(c.a, c.b), c.after) << c.a << " after " << c.b;
    }
}

TEST(PointerMessages, GoldenBytes) {
    // Fields are big-endian and floats travel as their IEEE 754 bits: 1.0f is 0x3F800000 and -2.0f
    // is 0xC0000000.
    expectGolden(MoveDelta{.seq = 1, .dx = 1.0f, .dy = -2.0f},
                 {0, 0, 0, 1, 0x3F, 0x80, 0, 0, 0xC0, 0, 0, 0}, "move");
    expectGolden(ScrollDelta{.seq = 0x01020304, .dx = 0.5f, .dy = 0.0f},
                 {1, 2, 3, 4, 0x3F, 0, 0, 0, 0, 0, 0, 0}, "scroll");
    expectGolden(MagnifyDelta{.seq = 2, .magnification = -0.25f}, {0, 0, 0, 2, 0xBE, 0x80, 0, 0}, "magnify");
    expectGolden(RotateDelta{.seq = 0xFFFFFFFF, .rotationDegrees = 90.0f},
                 {0xFF, 0xFF, 0xFF, 0xFF, 0x42, 0xB4, 0, 0}, "rotate");
    expectGolden(PointerPosition{.seq = 3, .x = 1.0f, .y = 0.5f},
                 {0, 0, 0, 3, 0x3F, 0x80, 0, 0, 0x3F, 0, 0, 0}, "position");
    // Unlike the float records, the totals are signed integers in two's complement, so -1 fills
    // its four bytes with 0xFF.
    expectGolden(PointerMotion{.seq = 2, .totalX = -1, .totalY = 256},
                 {0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0}, "motion");

    for (ChannelID c : {MoveDelta::channel, ScrollDelta::channel, MagnifyDelta::channel, RotateDelta::channel,
                        PointerPosition::channel, PointerMotion::channel}) {
        EXPECT_EQ(c, ChannelID::pointer);
    }
    // Pins the number itself, because a changed type value would still round-trip between encoder
    // and decoder here.
    EXPECT_EQ(rawValue(PointerMotion::messageType), 0x85);
}

TEST(PointerMessages, NoFieldIsValidatedAndExtraBytesAreIgnored) {
    // An out-of-range position and a NaN delta still decode as sent.
    const auto position = decodeAll<PointerPosition>({0, 0, 0, 1, 0xC0, 0, 0, 0, 0x7F, 0x80, 0, 0, 0xAB});
    // 0xC0000000 is -2.0 and 0x7F800000 is infinity. The thirteenth byte, 0xAB, lies past the last
    // field and is left unread.
    EXPECT_EQ(position.x, -2.0f);
    EXPECT_TRUE(std::isinf(position.y));
    // NaN compares unequal even to itself, so this asks isnan instead of comparing with an
    // expected value.
    EXPECT_TRUE(std::isnan(decodeAll<MoveDelta>({0, 0, 0, 1, 0x7F, 0xC0, 0, 0, 0, 0, 0, 0}).dx));
}

TEST(PointerMessages, ShortPayloadsAreTruncated) {
    // Tries each length from 0 to 11. The zero bytes would be valid field values, so only the
    // missing length can cause the error.
    expectTruncatedBelow<MoveDelta>(Bytes(12, 0), 12);
    expectTruncatedBelow<ScrollDelta>(Bytes(12, 0), 12);
    expectTruncatedBelow<MagnifyDelta>(Bytes(8, 0), 8);
    expectTruncatedBelow<RotateDelta>(Bytes(8, 0), 8);
    expectTruncatedBelow<PointerPosition>(Bytes(12, 0), 12);
    expectTruncatedBelow<PointerMotion>(Bytes(12, 0), 12);
}

TEST(PointerMotionAccumulator, SumsWholeUnitsAndCarriesFractions) {
    PointerMotionAccumulator acc;
    acc.add(1.0, -0.5);
    // One point is 256 units, so 1.0 gives 256 and -0.5 gives -128. Both are whole, which leaves
    // residuals of exactly zero.
    EXPECT_EQ(acc, (PointerMotionAccumulator{.totalX = 256, .totalY = -128, .residualX = 0, .residualY = 0}));

    PointerMotionAccumulator slow;
    const int32_t expected[] = {0, 1, 2};
    // The running sums are 0.768, 1.536 and 2.304 units. Only the whole part reaches the total,
    // and the rest waits in the residual, ending at 0.304.
    for (int32_t total : expected) {
        slow.add(0.003, 0);  // 0.768 units each
        EXPECT_EQ(slow.totalX, total);
    }
    EXPECT_NEAR(slow.residualX, 3 * 0.768 - 2, 1e-9);

    // Fractions carry with their sign: -0.6 + -0.6 units makes one whole unit back.
    PointerMotionAccumulator negative;
    negative.add(-0.6 / 256, 0);
    // Rounding goes towards zero: -0.6 stays entirely in the residual, where rounding down would
    // already give -1. The second add reaches -1.2, which splits into -1 and -0.2.
    EXPECT_EQ(negative.totalX, 0);
    EXPECT_NEAR(negative.residualX, -0.6, 1e-12);
    negative.add(-0.6 / 256, 0);
    EXPECT_EQ(negative.totalX, -1);
    EXPECT_NEAR(negative.residualX, -0.2, 1e-12);
}

TEST(PointerMotionAccumulator, TotalsWrapIn32Bits) {
    PointerMotionAccumulator acc{.totalX = INT32_MAX, .totalY = INT32_MIN};
    // One unit on each axis steps over the end of the int32 range, and the counter continues at
    // the opposite end.
    acc.add(1.0 / 256, -1.0 / 256);
    EXPECT_EQ(acc.totalX, INT32_MIN);
    EXPECT_EQ(acc.totalY, INT32_MAX);

    // A movement of 2^32 units is a full turn of the counter.
    PointerMotionAccumulator turn{.totalX = 5};
    // The movement is 2^32 + 3 units. The full turn drops out and 5 + 3 leaves 8.
    turn.add(4294967296.0 / 256 + 3.0 / 256, 0);
    EXPECT_EQ(turn.totalX, 8);
}

TEST(PointerMotionAccumulator, UnusableValuesMoveNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double huge = std::numeric_limits<double>::max();
    PointerMotionAccumulator acc;
    // Leaves residuals of 0.5 and 0.25 units, so the comparisons below would also notice a bad
    // value that cleared or changed the pending fractions.
    acc.add(0.5 / 256, 0.25 / 256);
    const auto before = acc;
    // The largest double is finite, but scaling it by 256 overflows to infinity, so it must be
    // ignored like the others.
    for (double bad : {nan, inf, -inf, huge, -huge}) {
        acc.add(bad, bad);
        EXPECT_EQ(acc, before) << bad;
    }
    // A bad axis does not hold back the other one.
    acc.add(nan, 2.0);
    EXPECT_EQ(acc.totalX, 0);
    // 2.0 points are 512 units, added on top of the 0.25 already pending, which is still too small
    // to count.
    EXPECT_EQ(acc.totalY, 512);
    EXPECT_EQ(acc.residualX, 0.5);

    // Finite but beyond 2^63 units: no overflow, the counter takes the value modulo 2^32.
    // 2^56 + 80 points are 2^64 + 5 * 4096 units.
    PointerMotionAccumulator far;
    // Doubles of this size are 16 apart and 80 is a multiple of 16, so the input is exact. 2^64
    // drops out modulo 2^32 and 5 * 4096 = 20480 remains.
    far.add(72057594037928016.0, -72057594037928016.0);
    EXPECT_EQ(far.totalX, 20480);
    EXPECT_EQ(far.totalY, -20480);
    EXPECT_EQ(far.residualX, 0);
}

// One record fed to the tracker and the movement it should return. An empty expected value covers
// both refused records and accepted ones that yield no movement.
struct TrackerStep {
    uint32_t seq;
    int32_t totalX, totalY;
    bool apply;
    std::optional<Movement> expected;
};

// Feeds the steps in order to one tracker, taken by value so that the caller's stays untouched.
// The state is compared after each step because the returned value alone can't tell a refused
// record from an accepted one without movement.
void runTracker(const std::vector<TrackerStep>& steps, PointerMotionTracker tracker = {}) {
    for (size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        SCOPED_TRACE(i);
        const auto before = tracker;
        const auto result = tracker.consume(PointerMotion{.seq = s.seq, .totalX = s.totalX, .totalY = s.totalY}, s.apply);
        EXPECT_EQ(result, s.expected);
        // A first record is accepted whatever its number; later ones must be newer than the last
        // accepted. Acceptance doesn't depend on apply or on whether the totals changed.
        const bool accepted = !before.receivedAny || isSequenceAfter(s.seq, before.lastSeq);
        if (accepted) {
            EXPECT_EQ(tracker, (PointerMotionTracker{.lastSeq = s.seq, .lastX = s.totalX, .lastY = s.totalY,
                                                     .receivedAny = true}));
        } else {
            EXPECT_EQ(tracker, before);
        }
    }
}

TEST(PointerMotionTracker, Sequences) {
    const std::nullopt_t nothing = std::nullopt;
    SCOPED_TRACE("in order, stale, repeated totals");
    // The first record is measured from zero, 512 / 256 = 2.0. Numbers 4 and the repeated 5 are
    // refused, so 7 is measured from 512: (768 - 512) / 256 = 1.0. Number 8 repeats the totals and
    // yields nothing, yet still becomes the last sequence.
    runTracker({{5, 512, 0, true, Movement{2.0, 0.0}},
                {4, 0, 0, true, nothing},
                {5, 9999, 0, true, nothing},
                {7, 768, 256, true, Movement{1.0, 1.0}},
                {8, 768, 256, true, nothing}});
}

TEST(PointerMotionTracker, AbsorbedMotionIsNotAppliedLater) {
    // With apply false the totals 1024 and 256 are stored but no movement is returned. The next
    // record yields only (1280 - 1024) / 256 = 1.0.
    runTracker({{9, 1024, 256, false, std::nullopt}, {10, 1280, 256, true, Movement{1.0, 0.0}}});
}

TEST(PointerMotionTracker, SequenceWrap) {
    SCOPED_TRACE("past 2^32");
    runTracker({{0xFFFFFFFF, 256, 0, true, Movement{1.0, 0.0}}, {1, 512, 0, true, Movement{1.0, 0.0}}});
    SCOPED_TRACE("2^31 ahead is refused");
    // The refused record must leave the stored total at 256. Otherwise its 99999 would distort the
    // next difference, which is (512 - 256) / 256 = 1.0.
    runTracker({{1, 256, 0, true, Movement{1.0, 0.0}},
                {0x80000001, 99999, 0, true, std::nullopt},
                {0x80000000, 512, 0, true, Movement{1.0, 0.0}},   // 2^31 - 1 ahead
                {0x80000001, 768, 0, true, Movement{1.0, 0.0}}});  // now just one ahead
}

TEST(PointerMotionTracker, TotalsWrap) {
    // The differences wrap like the totals: from INT32_MAX to INT32_MIN is one unit forward, and
    // the reverse is one unit back.
    PointerMotionTracker tracker{.lastSeq = 1, .lastX = INT32_MAX, .lastY = INT32_MIN, .receivedAny = true};
    EXPECT_EQ(tracker.consume({.seq = 2, .totalX = INT32_MIN, .totalY = INT32_MAX}, true),
              (Movement{1.0 / 256, -1.0 / 256}));
}

TEST(PointerMotionTracker, ResetMeasuresFromZeroAgain) {
    PointerMotionTracker tracker;
    tracker.consume({.seq = 100, .totalX = 2560, .totalY = 0}, true);
    tracker.reset();
    EXPECT_EQ(tracker, PointerMotionTracker{});
    // After a reset even an older sequence number is accepted, measured from zero.
    EXPECT_EQ(tracker.consume({.seq = 3, .totalX = 128, .totalY = -256}, true), (Movement{0.5, -1.0}));
}

TEST(PointerMotionTracker, FollowsAnAccumulatorAcrossLostRecords) {
    PointerMotionAccumulator acc;
    PointerMotionTracker tracker;
    double appliedX = 0, appliedY = 0;
    for (uint32_t seq = 1; seq <= 50; ++seq) {
        // Movement is added before the loss check, so the totals of the next record to arrive
        // include what the lost one carried.
        acc.add(0.37 * seq, -1.13);
        if (seq % 3 == 0) continue;  // lost in transit
        if (auto m = tracker.consume({.seq = seq, .totalX = acc.totalX, .totalY = acc.totalY}, true)) {
            appliedX += m->dx;
            appliedY += m->dy;
        }
    }
    // Record 50 arrived, so everything up to it was applied but the residual fractions.
    EXPECT_NEAR(appliedX, 0.37 * 50 * 51 / 2, 1.0 / 256);
    // The allowed error is one unit, since the accumulator can hold back less than one whole unit
    // per axis.
    EXPECT_NEAR(appliedY, -1.13 * 50, 1.0 / 256);
}

}  // namespace
}  // namespace tavelo
