/*
 * Checks how a cursor predictor merges local pointer moves with reports that arrive later from the
 * host. Positions are fractions of the display from 0 to 1; relative moves come in display units,
 * so they need a display size and a known position. Two separate 32-bit counters are in play: a
 * report has its own number, and lastAppliedInputSeq names the latest local input it includes.
 * Both wrap and are compared by signed difference.
 */
#include "core/deck/CursorPredictor.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavelo {
namespace {

using Point = CursorPredictor::Point;
using PendingMove = CursorPredictor::PendingMove;

// Coordinates are float in a report but double in Point. Tests that compare a reported position
// exactly use values such as 0.625, which float holds without rounding.
CursorPosition report(uint32_t seq, float x, float y, bool visible, uint32_t lastApplied) {
    return {.seq = seq, .x = x, .y = y, .visible = visible, .lastAppliedInputSeq = lastApplied};
}

// NaN fails every ordering comparison, so it needs a defined result, here 0. The -0.0 row passes
// with either sign of zero, since the two compare equal.
TEST(CursorPredictor, Clamp) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, double> cases[] = {
        {-0.5, 0}, {0, 0}, {-0.0, 0}, {0.25, 0.25}, {1, 1}, {1.0000001, 1}, {-inf, 0}, {inf, 1}, {nan, 0}, {-nan, 0},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(CursorPredictor::clamp(in), out) << in;
}

// A relative move without a position is dropped, not queued for later. An absolute move needs no
// earlier position and is clamped per axis, so (1.4, -0.2) becomes (1, 0).
TEST(CursorPredictor, StartsEmptyAndNeedsAPositionForRelativeMoves) {
    CursorPredictor p;
    EXPECT_EQ(p.position(), std::nullopt);
    EXPECT_TRUE(p.visible());
    p.setDisplaySize(CursorPredictor::Size{1000, 500});
    p.applyLocalRelative(1, 10, 10);
    EXPECT_EQ(p.position(), std::nullopt);
    EXPECT_TRUE(p.pending().empty());

    p.applyLocalAbsolute(10, 1.4, -0.2);
    EXPECT_EQ(p.position(), (Point{1, 0}));
    EXPECT_TRUE(p.visible());
}

TEST(CursorPredictor, RelativeMovesNeedAUsableDisplaySize) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::optional<CursorPredictor::Size> unusable[] = {
        std::nullopt, CursorPredictor::Size{0, 500}, CursorPredictor::Size{1000, -1}, CursorPredictor::Size{nan, 500},
    };
    for (const auto& size : unusable) {
        CursorPredictor p;
        p.applyLocalAbsolute(1, 0.5, 0.5);
        p.setDisplaySize(size);
        p.applyLocalRelative(2, 100, 100);
        EXPECT_EQ(p.position(), (Point{0.5, 0.5}));
        EXPECT_TRUE(p.pending().empty());
    }
}

TEST(CursorPredictor, UnusableMovesAreIgnored) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    CursorPredictor p;
    p.setDisplaySize(CursorPredictor::Size{1000, 500});
    p.applyLocalAbsolute(1, 0.5, 0.5);
    const auto before = p;
    // One non-finite component is enough to discard the move, and it does not reach the pending
    // list either.
    p.applyLocalRelative(2, nan, 0);
    p.applyLocalRelative(3, 0, inf);
    EXPECT_EQ(p, before);
    // A report with NaN coordinates puts the pointer at the edge, not at NaN.
    EXPECT_TRUE(p.applyReport(report(1, std::numeric_limits<float>::quiet_NaN(), 0.5f, true, 1)));
    EXPECT_EQ(p.position(), (Point{0, 0.5}));
}

TEST(CursorPredictor, ReconcilesReportsWithLocalMoves) {
    CursorPredictor p;
    p.setDisplaySize(CursorPredictor::Size{1000, 500});
    p.applyLocalAbsolute(10, 0.5, 0.5);
    p.applyLocalRelative(11, 100, -50);
    ASSERT_TRUE(p.position());
    EXPECT_DOUBLE_EQ(p.position()->x, 0.6);
    EXPECT_DOUBLE_EQ(p.position()->y, 0.4);
    ASSERT_EQ(p.pending().size(), 1u);
    EXPECT_EQ(p.pending()[0].seq, 11u);
    // Pending moves are stored as fractions: 100 / 1000 = 0.1 and -50 / 500 = -0.1.
    EXPECT_DOUBLE_EQ(p.pending()[0].dx, 0.1);
    EXPECT_DOUBLE_EQ(p.pending()[0].dy, -0.1);

    // Sampled before the host applied the absolute jump: the prediction stands.
    EXPECT_TRUE(p.applyReport(report(1, 0.1f, 0.9f, false, 9)));
    // applyReport returned true although the position stays: its result says that the report was
    // not stale, not that it moved the pointer.
    EXPECT_DOUBLE_EQ(p.position()->x, 0.6);
    EXPECT_DOUBLE_EQ(p.position()->y, 0.4);
    EXPECT_TRUE(p.visible());

    // The jump is applied, the relative move is not yet: it is replayed on the report.
    EXPECT_TRUE(p.applyReport(report(2, 0.5f, 0.5f, false, 10)));
    EXPECT_DOUBLE_EQ(p.position()->x, 0.6);
    EXPECT_DOUBLE_EQ(p.position()->y, 0.4);
    EXPECT_EQ(p.pending().size(), 1u);
    EXPECT_TRUE(p.visible());  // a pending move keeps the pointer drawn

    // Everything applied: the report alone decides.
    EXPECT_TRUE(p.applyReport(report(3, 0.625f, 0.375f, false, 11)));
    EXPECT_EQ(p.position(), (Point{0.625, 0.375}));
    EXPECT_TRUE(p.pending().empty());
    EXPECT_FALSE(p.visible());
}

// A report is newer if second - first, read as a signed 32-bit number, is above zero. 0 -
// 0xFFFFFFFF wraps to 1 and is newer, while 0x80000001 - 1 is 2^31, which reads as negative. The
// first report has nothing to be compared with and is accepted whatever its number.
TEST(CursorPredictor, StaleReportsAreIgnoredAcrossTheWrap) {
    struct Case {
        const char* name;
        uint32_t first, second;
        bool secondAccepted;
    };
    const Case cases[] = {
        {"duplicate", 5, 5, false},
        {"older", 6, 5, false},
        {"newer", 5, 6, true},
        {"wrap past 2^32", 0xFFFFFFFF, 0, true},
        {"2^31 ahead reads as behind", 1, 0x80000001, false},
        {"just under 2^31 ahead", 1, 0x80000000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CursorPredictor p;
        EXPECT_TRUE(p.applyReport(report(c.first, 0.5f, 0.5f, true, 0)));
        const auto before = p;
        EXPECT_EQ(p.applyReport(report(c.second, 0.25f, 0.25f, false, 0)), c.secondAccepted);
        if (c.secondAccepted) {
            EXPECT_EQ(p.position(), (Point{0.25, 0.25}));
        } else {
            EXPECT_EQ(p, before);
        }
    }
}

// The run queues 15 moves up to 0xFFFFFFFF and 17 from 0 to 0x10. The report covers 15 + 3 = 18 of
// these 32, so 14 are replayed, each 1 / 100 wide: 0.5 + 0.14 = 0.64.
TEST(CursorPredictor, PendingMovesArePrunedBySignedInputSequence) {
    CursorPredictor p;
    p.setDisplaySize(CursorPredictor::Size{100, 100});
    p.applyLocalAbsolute(0xFFFFFFF0, 0.5, 0.5);
    // Input numbers wrap past 2^32 in the middle of the run.
    for (uint32_t i = 1; i <= 0x20; ++i) p.applyLocalRelative(0xFFFFFFF0 + i, 1, 0);
    EXPECT_EQ(p.pending().size(), 0x20u);
    EXPECT_TRUE(p.applyReport(report(1, 0.5f, 0.5f, true, 0x00000002)));
    // 0xFFFFFFF1 ... 0x00000002 are applied; 0x00000003 ... 0x00000010 remain.
    ASSERT_EQ(p.pending().size(), 14u);
    EXPECT_EQ(p.pending().front().seq, 3u);
    EXPECT_EQ(p.pending().back().seq, 0x10u);
    EXPECT_DOUBLE_EQ(p.position()->x, 0.5 + 14 * 0.01);
}

// The jump is unconfirmed while absoluteSeq - lastApplied, read as signed, is above zero. For 0
// and 0xFFFFFFFF that is 1, so the jump stands. At a distance of exactly 2^31 it reads as
// negative, so the report wins.
TEST(CursorPredictor, AbsoluteJumpIsConfirmedBySignedInputSequence) {
    struct Case {
        const char* name;
        uint32_t absoluteSeq, lastApplied;
        bool reportMovesThePointer;
    };
    const Case cases[] = {
        {"host has not reached the jump", 10, 9, false},
        {"host applied the jump", 10, 10, true},
        {"host is past the jump", 10, 11, true},
        {"jump just after the wrap, host just before it", 0, 0xFFFFFFFF, false},
        {"jump just before the wrap, host just after it", 0xFFFFFFFF, 0, true},
        {"host 2^31 behind reads as ahead", 0x80000000, 0, true},
        {"host 2^31 - 1 behind", 0x7FFFFFFF, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CursorPredictor p;
        p.applyLocalAbsolute(c.absoluteSeq, 0.9, 0.9);
        EXPECT_TRUE(p.applyReport(report(1, 0.25f, 0.25f, false, c.lastApplied)));
        EXPECT_EQ(p.position(), (c.reportMovesThePointer ? Point{0.25, 0.25} : Point{0.9, 0.9}));
        // An unconfirmed jump also overrides the report's visible = false.
        EXPECT_EQ(p.visible(), !c.reportMovesThePointer);
        // Once the jump is confirmed, later reports move the pointer whatever their input number.
        if (c.reportMovesThePointer) {
            EXPECT_TRUE(p.applyReport(report(2, 0.5f, 0.75f, true, c.lastApplied - 5)));
            EXPECT_EQ(p.position(), (Point{0.5, 0.75}));
        }
    }
}

// Of 600 moves the oldest 88 are dropped to stay at 512, so the list starts at 89. The huge
// display keeps the steps tiny and the pointer clear of the edges.
TEST(CursorPredictor, PendingListKeepsTheNewest512) {
    CursorPredictor p;
    p.setDisplaySize(CursorPredictor::Size{1e6, 1e6});
    p.applyLocalAbsolute(0, 0.5, 0.5);
    for (uint32_t seq = 1; seq <= 600; ++seq) p.applyLocalRelative(seq, 1, 1);
    ASSERT_EQ(p.pending().size(), 512u);
    EXPECT_EQ(p.pending().front().seq, 89u);
    EXPECT_EQ(p.pending().back().seq, 600u);
}

// An absolute move replaces the prediction, so older relative moves must not be replayed on top of
// it. reset also forgets the display size, which has to be set again before relative moves work.
TEST(CursorPredictor, AbsoluteMoveDropsPendingAndResetStartsOver) {
    CursorPredictor p;
    p.setDisplaySize(CursorPredictor::Size{100, 100});
    p.applyLocalAbsolute(1, 0.2, 0.2);
    p.applyLocalRelative(2, 10, 10);
    p.applyLocalAbsolute(3, 0.9, 0.9);
    EXPECT_TRUE(p.pending().empty());
    EXPECT_EQ(p.position(), (Point{0.9, 0.9}));
    p.reset();
    EXPECT_EQ(p, CursorPredictor());
    EXPECT_EQ(p.displaySize(), std::nullopt);
}

}  // namespace
}  // namespace tavelo
