#include <gtest/gtest.h>

#include "core/wire/PointerSequenceBarrier.h"
#include "host/input/PointerSeqDeduper.h"

namespace tavelo {
namespace {

TEST(PointerSeqDeduperTest, WindowOfTheLast1024Numbers) {
    constexpr uint32_t top = 0xFFFFFF00u;
    const struct Step {
        uint32_t sequence;
        bool accepted;
    } steps[] = {
        {top, true},           // the first number ever
        {top, false},          // duplicate
        {top - 1, true},       // older, unseen
        {top - 1, false},
        {top - 1023, true},    // the oldest still in the window
        {top - 1024, false},   // out of the window
        {top + 0x100, true},   // 0 after the wrap, slides the window by 256
        {top, false},          // still remembered, 256 behind
        {top + 2, true},       // unseen, 254 behind
        {top - 1023, false},   // now far out of the window
        {0x80000000u, false},  // half the number space away counts as behind
        {5000, true},          // a jump of 1024 or more clears the window
    };
    PointerSeqDeduper deduper;
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(deduper.accept(steps[i].sequence), steps[i].accepted);
    }
    EXPECT_FALSE(deduper.accept(0));       // 5000 behind: out of the window
    EXPECT_TRUE(deduper.accept(4000));     // unseen, inside
    EXPECT_TRUE(deduper.accept(5000 + 1023));
    EXPECT_FALSE(deduper.accept(4000));    // 1023 behind and seen
    deduper.reset();
    EXPECT_TRUE(deduper.accept(4000));     // the first number again
}

TEST(PointerSequenceGatesTest, PositionGateAndAbsoluteBarrier) {
    PointerPositionSequenceGate gate;
    EXPECT_TRUE(gate.acceptAbsolute(0xFFFFFFFEu));
    EXPECT_FALSE(gate.acceptAbsolute(0xFFFFFFFEu));
    gate.noteRelative(1);  // after the wrap
    EXPECT_FALSE(gate.acceptAbsolute(0));
    gate.noteRelative(0);  // older: no change
    EXPECT_EQ(gate.lastPositionSequence, 1u);
    EXPECT_TRUE(gate.acceptAbsolute(2));
    gate.reset();
    EXPECT_TRUE(gate.acceptAbsolute(0));

    PointerAbsoluteSequenceBarrier barrier;
    EXPECT_TRUE(barrier.acceptsMove(123));
    barrier.noteAbsolute(0xFFFFFFFFu);
    EXPECT_FALSE(barrier.acceptsMove(0xFFFFFFFFu));
    EXPECT_FALSE(barrier.acceptsMove(0xFFFFFFF0u));
    EXPECT_TRUE(barrier.acceptsMove(0));
    barrier.noteAbsolute(5);
    barrier.noteAbsolute(3);  // stored unconditionally
    EXPECT_TRUE(barrier.acceptsMove(4));
}

}  // namespace
}  // namespace tavelo
