/*
 * Checks, in exact sample counts, how microphone frames are admitted by sequence number, queued
 * and played out. Audio enters through push at the write index and leaves through pull at the read
 * index, and the distance between the two drives starting, trimming, holding and catching up. Each
 * call receives its time as an argument, so timing limits are tested without waiting. The target
 * and the hold debt, which is buffered audio beyond the target, change during a push, so a test
 * often needs one more push, sometimes an empty one, before it can read them.
 */
#include "host/audio/MicJitterBuffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host/audio/MicPlayoutBuffer.h"
#include "host/audio/MicSequenceGate.h"

namespace tavelo {
namespace {

using Gate = MicSequenceGate;

TEST(MicSequenceGate, VerdictTable) {
    struct Case {
        uint32_t last;
        uint32_t seq;
        Gate::Verdict verdict;
        uint32_t lastAfter;
    };
    // Accept carries the number of frames missing before this one: 100 to 105 lacks 101 to 104,
    // hence 4. A gap of 12 is still reported, while 13 or more gives 0 and simply moves on. Going
    // back 1,000 is late and leaves lastSeq alone, but going back 1,500 is accepted as a new
    // start. Distances wrap at 32 bits: from 4,294,967,294 to 1 two numbers are missing, and from
    // 5 to 4,294,966,000 is a step back of 1,301, so again a new start.
    const Case cases[] = {
        {99, 100, Gate::Accept{0}, 100},
        {100, 105, Gate::Accept{4}, 105},
        {100, 113, Gate::Accept{12}, 113},
        {100, 114, Gate::Accept{0}, 114},
        {105, 120, Gate::Accept{0}, 120},
        {105, 104, Gate::Late{}, 105},
        {105, 105, Gate::Late{}, 105},
        {3'000, 2'000, Gate::Late{}, 3'000},
        {3'500, 2'000, Gate::Accept{0}, 2'000},
        {4'294'967'295u, 0, Gate::Accept{0}, 0},
        {4'294'967'294u, 1, Gate::Accept{2}, 1},
        {5, 4'294'966'000u, Gate::Accept{0}, 4'294'966'000u},
    };
    for (const auto& c : cases) {
        Gate gate{c.last};
        EXPECT_EQ(gate.admit(c.seq), c.verdict) << c.last << " -> " << c.seq;
        EXPECT_EQ(gate.lastSeq, c.lastAfter) << c.last << " -> " << c.seq;
    }
    // With no earlier frame there is nothing to measure a gap against, so the first number is
    // accepted with 0 missing, whatever it is.
    Gate fresh;
    EXPECT_EQ(fresh.admit(77), Gate::Verdict(Gate::Accept{0}));
    EXPECT_EQ(fresh.lastSeq, 77u);
}

// A loud frame (never taken for a pause) whose samples count up from `first`.
std::vector<float> ramp(int count, float first = 0.1F) {
    std::vector<float> out(static_cast<size_t>(count));
    // The modulo keeps values between 0.1 and just under 0.2 however long the frame is, so no
    // sample is zero and nonZero can count played samples.
    for (int i = 0; i < count; ++i) out[static_cast<size_t>(i)] = first + 0.0001F * static_cast<float>(i % 1000);
    return out;
}

struct Buffer {
    MicJitterBuffer b;
    uint32_t seq = 0;
    void push(int count, double now, uint32_t generation = 1, int64_t concealed = 0) {
        const auto samples = ramp(count);
        // The number is raised before use, so the first frame is seq 1, and an empty push uses one
        // up too. Tests that name a boundary frame depend on this count.
        b.push(samples, generation, ++seq, concealed, now);
    }
    std::vector<float> pull(int n, double now) {
        // Prefilled with a non-zero value, so a sample that pull leaves unwritten counts as sound
        // and fails the checks for silence.
        std::vector<float> out(static_cast<size_t>(n), 9.0F);
        b.pull(out, now);
        return out;
    }
};

int nonZero(const std::vector<float>& v) {
    int n = 0;
    for (float x : v) n += x != 0.0F;
    return n;
}

TEST(MicJitterBuffer, StartsAtTheTargetOrOnceTheLastPushIsATenthOfASecondOld) {
    Buffer a;
    // 1,000 samples are below the starting target of 1,920, so only the age of the last push can
    // start playback: 0.099 s is too early, 0.1 s is enough.
    a.push(1'000, 0.0);
    EXPECT_EQ(nonZero(a.pull(512, 0.099)), 0);
    EXPECT_FALSE(a.b.playing());
    EXPECT_EQ(nonZero(a.pull(512, 0.1)), 512);
    EXPECT_TRUE(a.b.playing());

    Buffer b;
    b.push(1'920, 10.0);
    EXPECT_EQ(nonZero(b.pull(512, 10.0)), 512);
    EXPECT_EQ(b.b.statistics().underruns, 0);
}

TEST(MicJitterBuffer, ShortReadPlaysWhatIsThereCountsAnUnderrunAndGrowsTheTarget) {
    // Of 1,920 samples 1,620 are played, so the next pull of 512 gets 300 and then 212 zeros. The
    // target reacts only when audio returns: a push 0.25 s after the underrun raises it by 480 to
    // 2,400, while one 0.26 s after leaves it at 1,920.
    for (const auto& [later, target] : {std::pair{0.25, int64_t{2'400}}, std::pair{0.26, int64_t{1'920}}}) {
        Buffer f;
        f.push(1'920, 1.0);
        f.pull(1'620, 1.0);
        const auto out = f.pull(512, 1.01);
        EXPECT_EQ(nonZero(std::vector<float>(out.begin(), out.begin() + 300)), 300);
        EXPECT_EQ(nonZero(std::vector<float>(out.begin() + 300, out.end())), 0);
        EXPECT_EQ(f.b.statistics().underruns, 1);
        EXPECT_FALSE(f.b.playing());
        f.push(480, 1.01 + later);
        EXPECT_EQ(f.b.targetSamples(), target) << later;
    }
}

TEST(MicJitterBuffer, TargetShrinksAfterTenQuietSeconds) {
    Buffer f;
    f.push(1'920, 0.0);
    // Draining the buffer to exactly zero is no underrun; the next pull, which finds nothing, is.
    f.pull(1'920, 0.0);
    f.pull(512, 0.1);  // underrun
    f.push(480, 0.2);  // target 2,400
    ASSERT_EQ(f.b.targetSamples(), 2'400);
    // This is 9.9 s after the target grew at 0.2, so it stays; the push at 10.2 completes the ten
    // seconds and takes 480 off.
    f.push(480, 10.1);
    EXPECT_EQ(f.b.targetSamples(), 2'400);
    f.push(480, 10.2);
    EXPECT_EQ(f.b.targetSamples(), 1'920);
    f.push(480, 30.0);
    EXPECT_EQ(f.b.targetSamples(), 1'920);  // never below the minimum
}

TEST(MicJitterBuffer, TrimsBacklogAboveTargetPlusSlack) {
    // The limit is 7,680 buffered samples, the target of 1,920 plus 5,760. With 1,919 waiting, a
    // push of 5,761 just reaches it and nothing goes; one more sample makes 7,681, and the cut
    // goes all the way down to the target, removing 5,761.
    for (const auto& [pushed, trimmed] : {std::pair{5'762, int64_t{5'761}}, std::pair{5'761, int64_t{0}}}) {
        Buffer f;
        f.push(1'920, 0.0);
        f.pull(1, 0.0);  // playing, 1,919 buffered
        f.push(pushed, 0.01);
        EXPECT_EQ(f.b.statistics().trimmedSamples, trimmed) << 1'919 + pushed;
        EXPECT_EQ(f.b.bufferedSamples(), 1'919 + pushed - trimmed);
    }
    // Not while trimming is switched off.
    Buffer off;
    off.b.setTrimsBacklog(false);
    off.push(1'920, 0.0);
    off.pull(1, 0.0);
    off.push(9'000, 0.01);
    EXPECT_EQ(off.b.statistics().trimmedSamples, 0);
}

TEST(MicJitterBuffer, OverflowDropsTheOldestAudio) {
    for (bool hold : {false, true}) {
        Buffer f;
        if (hold) f.b.apply(MicPlaybackHold::immediate());
        // Fills the ring completely. Without a hold the backlog is not trimmed either, because no
        // pull has started playback, so the next 480 samples push out the oldest 480 and move the
        // read index.
        f.push(96'000, 0.0);
        f.push(480, 0.01);
        EXPECT_EQ(f.b.statistics().overflowSamples, 480);
        EXPECT_EQ(f.b.statistics().heldOverflowSamples, hold ? 480 : 0);
        EXPECT_EQ(f.b.bufferedSamples(), 96'000);
        EXPECT_EQ(f.b.readIndex(), 480);
    }
}

TEST(MicJitterBuffer, ConcealmentWritesSilenceOnlyOnceAudioFlows) {
    Buffer f;
    f.push(480, 0.0, 1, 960);  // nothing buffered, not playing: counted, not written
    EXPECT_EQ(f.b.bufferedSamples(), 480);
    EXPECT_EQ(f.b.statistics().concealedSamples, 960);
    // The cap is 96,000 / 4 = 24,000 samples of silence, yet the statistic still counts the full
    // 30,000 on top of the earlier 960.
    f.push(480, 0.01, 1, 30'000);  // written up to a quarter of the ring
    EXPECT_EQ(f.b.bufferedSamples(), 480 + 24'000 + 480);
    EXPECT_EQ(f.b.statistics().concealedSamples, 30'960);
}

// Builds a hold debt of exactly `debt` with an immediate hold, then releases it.
void buildDebt(Buffer& f, int64_t debt) {
    f.b.apply(MicPlaybackHold::immediate());
    // Debt is what is buffered beyond the target, so the target is added on top: a debt of 45,000
    // takes 46,920 samples. Nothing is pulled, so the debt outlives the release.
    f.push(static_cast<int>(debt + MicJitterBuffer::minimumTarget), 0.0);
    f.b.push({}, 1, ++f.seq, 0, 0.01);  // the debt is taken before a push writes
    f.b.apply(MicPlaybackHold::release());
}

TEST(MicJitterBuffer, ImmediateHoldIsDeclinedAtTheDebtCap) {
    // The cap itself already declines: at 48,000 the hold is refused and counted once, at 47,999
    // it is taken.
    for (const auto& [debt, holds] : {std::pair{int64_t{48'000}, false}, std::pair{int64_t{47'999}, true}}) {
        Buffer f;
        buildDebt(f, debt);
        ASSERT_EQ(f.b.holdDebt(), debt);
        f.b.apply(MicPlaybackHold::immediate());
        EXPECT_EQ(f.b.held(), holds) << debt;
        EXPECT_EQ(f.b.holdDeclined(), !holds) << debt;
        EXPECT_EQ(f.b.statistics().declinedHolds, holds ? 0 : 1) << debt;
        f.b.apply(MicPlaybackHold::immediate());  // a repeat changes nothing
        EXPECT_EQ(f.b.statistics().declinedHolds, holds ? 0 : 1) << debt;
    }
    Buffer capped;
    buildDebt(capped, 60'000);
    EXPECT_EQ(capped.b.holdDebt(), 48'000);
}

TEST(MicJitterBuffer, HeldPlaybackIsSilentAndTheDebtOnlyShrinksOutsideAHold) {
    Buffer f;
    f.push(4'000, 0.0);
    f.b.apply(MicPlaybackHold::immediate());
    EXPECT_EQ(nonZero(f.pull(512, 0.0)), 0);
    f.push(0, 0.01);
    EXPECT_EQ(f.b.holdDebt(), 4'000 - 1'920);
    f.b.apply(MicPlaybackHold::release());
    f.pull(1'000, 0.02);
    // The empty push only refreshes the debt: 4,000 less the 1,000 just played leaves 3,000, or
    // 1,080 beyond the target.
    f.push(0, 0.03);
    EXPECT_EQ(f.b.holdDebt(), 3'000 - 1'920);
}

TEST(MicJitterBuffer, YieldingBoundaryHoldGivesWayAtTheYieldDebt) {
    Buffer f;
    f.push(480, 0.0);  // seq 1
    f.b.apply(MicPlaybackHold::afterYielding(1, 1));
    f.push(480, 0.01);                   // seq 2: limit at 480
    ASSERT_EQ(f.b.boundaryHoldLimit(), 480);
    f.push(1'920 + 12'480 - 960, 0.02);  // 14,400 buffered
    // Measures 14,400 - 1,920 = 12,480, which the hold still bears. One more sample, measured by
    // another empty push, makes 12,481 and the hold yields.
    f.b.push({}, 1, ++f.seq, 0, 0.03);
    EXPECT_EQ(f.b.holdDebt(), 12'480);
    EXPECT_FALSE(f.b.boundaryHoldYielded());
    f.push(1, 0.04);
    f.b.push({}, 1, ++f.seq, 0, 0.05);
    EXPECT_EQ(f.b.holdDebt(), 12'481);
    EXPECT_TRUE(f.b.boundaryHoldYielded());
    EXPECT_EQ(nonZero(f.pull(1'000, 0.06)), 1'000);  // playback runs past the boundary
}

TEST(MicJitterBuffer, BoundaryHoldPlaysToTheEndOfTheFrameThenStops) {
    Buffer f;
    for (int i = 0; i < 5; ++i) f.push(480, 0.01 * i);  // seqs 1...5
    f.b.apply(MicPlaybackHold::after(1, 3));
    ASSERT_EQ(f.b.boundaryHoldLimit(), 1'440);
    EXPECT_EQ(nonZero(f.pull(1'024, 0.1)), 1'024);
    EXPECT_EQ(f.b.lastPassed(), (MicJitterBuffer::Passed{1, 2, 0.1}));
    // The limit is the end of seq 3, 3 x 480 = 1,440. After 1,024 samples 416 remain before it,
    // and the rest of the pull is silence. Stopping there is deliberate, so it must not count as
    // an underrun. The first pull ended inside seq 3, which is why only seq 2 had passed.
    EXPECT_EQ(nonZero(f.pull(1'024, 0.12)), 416);
    EXPECT_TRUE(f.b.boundaryHoldReached());
    EXPECT_EQ(f.b.lastPassed(), (MicJitterBuffer::Passed{1, 3, 0.12}));
    EXPECT_EQ(nonZero(f.pull(512, 0.14)), 0);
    EXPECT_EQ(f.b.statistics().underruns, 0);
    f.b.apply(MicPlaybackHold::release());
    EXPECT_EQ(nonZero(f.pull(512, 0.16)), 512);
}

TEST(MicJitterBuffer, BoundaryHoldLearnsItsLimitFromLaterFrames) {
    Buffer f;
    f.push(480, 0.0, 7);  // generation 7, seq 1
    f.b.apply(MicPlaybackHold::after(8, 2));  // a frame not pushed yet
    EXPECT_FALSE(f.b.boundaryHoldLimit());
    f.seq = 1;
    f.push(480, 0.01, 8);  // (8, 2)
    // The boundary frame has arrived, but its end is not taken as the limit until a later frame
    // shows that it is complete. The limit is then 480 + 480 = 960.
    EXPECT_FALSE(f.b.boundaryHoldLimit());
    f.push(480, 0.02, 9);  // another generation after the boundary's: passed
    EXPECT_EQ(f.b.boundaryHoldLimit(), 960);
}

TEST(MicJitterBuffer, LeadInBoundaryLeavesAboutOneTargetBehindIt) {
    Buffer f;
    EXPECT_FALSE(f.b.leadInBoundary());
    for (int i = 0; i < 8; ++i) f.push(480, 0.0);  // ends at 480 ... 3,840
    // write 3,840 − target 1,920 = 1,920: the frame ending there is seq 4.
    EXPECT_EQ(f.b.leadInBoundary(), (MicJitterBuffer::Boundary{1, 4}));
    // Reading up to 1,920 reaches the end of seq 4, so no boundary is left ahead of the read
    // position.
    f.pull(1'920, 0.0);
    EXPECT_FALSE(f.b.leadInBoundary());
}

TEST(MicJitterBuffer, CatchUpRateTable) {
    EXPECT_DOUBLE_EQ(MicJitterBuffer::catchUpRate(961), 1.07);
    EXPECT_DOUBLE_EQ(MicJitterBuffer::catchUpRate(14'399), 1.07);
    EXPECT_DOUBLE_EQ(MicJitterBuffer::catchUpRate(14'400), 1.07);
    // From 14,400 to 43,200 the rate climbs in a straight line from 1.07 to 1.15, and it is flat
    // on both sides. At 20,000 it is about 1.0856.
    EXPECT_DOUBLE_EQ(MicJitterBuffer::catchUpRate(20'000), 1.07 + 0.08 * (5'600.0 / 28'800.0));
    EXPECT_DOUBLE_EQ(MicJitterBuffer::catchUpRate(43'200), 1.15);
    EXPECT_DOUBLE_EQ(MicJitterBuffer::catchUpRate(48'000), 1.15);
}

TEST(MicJitterBuffer, CompressorOutputLengthFormula) {
    struct Case {
        int64_t k;
        double rate;
        double phase;
        int64_t out;
    };
    const Case cases[] = {
        {480, 1.07, 0.0, 448}, {480, 1.07, 0.5, 448}, {480, 1.15, -0.5, 417}, {480, 1.0, 0.0, 480},
        {1, 1.1, 0.0, 1},      {1, 1.1, 0.2, 0},      {0, 1.1, 0.0, 0},
    };
    for (const auto& c : cases) {
        // Counts the positions phase, phase + rate and so on that do not pass the last input
        // sample, k - 1. For 480 samples at 1.07 from phase 0, 479 / 1.07 is 447.66, giving 447 +
        // 1 = 448. A phase beyond k - 1 gives 0, as with one sample and phase 0.2.
        EXPECT_EQ(MicJitterBuffer::compressedLength(c.k, c.rate, c.phase), c.out) << c.k << " " << c.rate << " " << c.phase;
        EXPECT_EQ(MicJitterBuffer::compressedLength(c.k, c.rate, c.phase),
                  c.k >= 1 && c.phase <= static_cast<double>(c.k - 1)
                      ? static_cast<int64_t>(std::floor((static_cast<double>(c.k) - 1 - c.phase) / c.rate)) + 1
                      : 0);
    }
}

// Catch-up after a hold: the rate climbs 0.002 per push after 0.5 s, the written
// audio is the input resampled by linear interpolation, and once the catch-up is
// switched off the rate comes back to exactly 1.0.
TEST(MicJitterBuffer, CatchUpCompressesAndReturnsToExactlyOne) {
    Buffer f;
    buildDebt(f, 45'000);
    ASSERT_EQ(f.b.holdDebt(), 45'000);
    f.b.setCatchesUp(true);
    f.push(480, 1.0);  // catch-up starts; desired stays 1.0 for 0.5 s
    EXPECT_EQ(f.b.playbackRate(), 1.0);
    f.push(480, 1.49);
    EXPECT_EQ(f.b.playbackRate(), 1.0);
    double expected = 1.0;
    for (int i = 0; i < 30; ++i) {
        // Thirty steps of 0.002 bring the rate to about 1.06, still below what a debt this large
        // asks for, so each push must raise it by the full step.
        f.push(480, 1.5 + 0.01 * i);
        expected += 0.002;
        EXPECT_NEAR(f.b.playbackRate(), expected, 1e-9);
    }

    // A ramp 0, 1, 2 ... comes out as the positions p + r·i.
    const double rate = f.b.playbackRate();
    const int64_t before = f.b.writeIndex();
    const int64_t compressedBefore = f.b.statistics().compressedSamples;
    std::vector<float> line(480);
    for (int i = 0; i < 480; ++i) line[static_cast<size_t>(i)] = 0.5F + 0.001F * static_cast<float>(i);
    f.b.push(line, 1, ++f.seq, 0, 1.9);
    const double nextRate = f.b.playbackRate();
    const int64_t written = f.b.writeIndex() - before;
    EXPECT_EQ(f.b.statistics().compressedSamples - compressedBefore, 480 - written);
    // At about 1.062, 480 samples shrink to roughly 452; the tolerance covers the carried phase
    // and rounding to whole samples.
    EXPECT_NEAR(static_cast<double>(written), 480.0 / nextRate, 1.5);
    EXPECT_GT(nextRate, rate);

    f.b.setCatchesUp(false);
    for (int i = 0; i < 40 && f.b.playbackRate() != 1.0; ++i) f.push(480, 2.0 + 0.01 * i);
    EXPECT_EQ(f.b.playbackRate(), 1.0);
    const int64_t at = f.b.writeIndex();
    // At a rate of exactly 1.0 a frame is written at its full length again.
    f.push(480, 3.0);
    EXPECT_EQ(f.b.writeIndex() - at, 480);
}

TEST(MicJitterBuffer, QuietFramesAreDroppedWhileCatchingUp) {
    Buffer f;
    buildDebt(f, 20'000);
    f.b.setCatchesUp(true);
    const std::vector<float> quiet(480, 0.001F);
    int64_t written = f.b.writeIndex();
    // Eight frames, 3,840 samples, are kept so that a short pause survives; the ninth is dropped
    // whole. All of them fall within the first 0.5 s of catch-up, where the rate is still 1.0, so
    // resampling cannot blur the counts.
    for (int i = 0; i < 8; ++i) f.b.push(quiet, 1, ++f.seq, 0, 1.0 + 0.01 * i);  // 3,840 quiet samples
    EXPECT_EQ(f.b.writeIndex() - written, 8 * 480);
    EXPECT_EQ(f.b.statistics().compactedSamples, 0);
    written = f.b.writeIndex();
    f.b.push(quiet, 1, ++f.seq, 0, 1.1);
    EXPECT_EQ(f.b.writeIndex(), written);
    EXPECT_EQ(f.b.statistics().compactedSamples, 480);
}

TEST(MicPlayoutBuffer, ResetGivesAFreshBufferAndNoFrameClock) {
    MicPlayoutBuffer shared;
    shared.setFrameClock(4.0);
    shared.withState([](MicJitterBuffer& b) { b.push(std::vector<float>(480, 0.1F), 1, 1, 0, 4.0); });
    shared.setHold(MicPlaybackHold::immediate());
    EXPECT_TRUE(shared.withState([](MicJitterBuffer& b) { return b.held(); }));
    EXPECT_EQ(shared.frameClock(), 4.0);
    // The reset has to clear three things set above: the frame clock, the buffered audio and the
    // hold.
    shared.reset();
    EXPECT_FALSE(shared.frameClock());
    EXPECT_EQ(shared.withState([](MicJitterBuffer& b) { return b.bufferedSamples(); }), 0);
    EXPECT_FALSE(shared.withState([](MicJitterBuffer& b) { return b.held(); }));
}

}  // namespace
}  // namespace tavelo
