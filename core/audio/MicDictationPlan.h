#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tavelo {

// Times the end of one dictation: when the voice-input hotkey may be released
// after the deck said "stop" (once the last audio frame has played, plus a tail,
// never before the stop, at the latest a hard limit after it), and when the
// Mac's default input may be put back after that. A pure value: the caller tells
// it what happened and asks, at each wake, which action is due. Times are
// seconds on the caller's monotonic clock.
class MicDictationPlan {
public:
    static constexpr double pressDelay = 0.15;
    static constexpr double releaseTail = 0.12;
    static constexpr double releaseHardLimit = 1.5;
    static constexpr double restoreDelay = 0.4;
    static constexpr double frameTimeout = 3.0;

    enum class Action { releaseHotkey, restoreDefaultInput };

    // `lastSeq` 0 means the deck sent no frame: the plan is drained at the stop.
    // A non-finite stop is kept as minus infinity.
    MicDictationPlan(uint32_t generation, uint32_t lastSeq, double stoppedAt, bool restoresDefaultInput);
    // An end that does not wait for audio: due at `at`, no extra time.
    static MicDictationPlan immediate(double at, bool restoresDefaultInput);

    // Serial-number order: a − b (mod 2^32, read as signed) is 0 or positive.
    static bool seq(uint32_t a, uint32_t b);
    // True when either time is not finite or `now` is at least 3 s after the frame.
    static bool hasTimedOut(double lastFrameAt, double now);

    // Records that the frame (generation, seq) has played at `at`; counts only for
    // the plan's generation, a sequence that reaches `lastSeq`, a finite time, and
    // while neither drained nor released.
    void notePlayed(uint32_t generation, uint32_t seq, double at);
    // Records that the last frame need not be waited for any longer (the buffer ran
    // empty with no frame arriving), under the same rules as notePlayed.
    void noteDrained(double at);

    double releaseDeadline() const;
    std::optional<double> nextDeadline() const;
    bool isFinished() const;

    // At most one action per call; nothing for a non-finite `now`.
    std::optional<Action> nextAction(double now);
    // Every action still owed, at once.
    std::vector<Action> finishNow(double now);

    uint32_t generation() const { return generation_; }
    uint32_t lastSeq() const { return lastSeq_; }
    double stoppedAt() const { return stoppedAt_; }
    bool restoresDefaultInput() const { return restoresDefaultInput_; }
    std::optional<double> drainedAt() const { return drainedAt_; }
    std::optional<double> releasedAt() const { return releasedAt_; }
    std::optional<double> restoredAt() const { return restoredAt_; }
    double hardDeadline() const { return hardDeadline_; }

    bool operator==(const MicDictationPlan&) const = default;

private:
    MicDictationPlan() = default;

    uint32_t generation_ = 0;
    uint32_t lastSeq_ = 0;
    double stoppedAt_ = 0;
    bool restoresDefaultInput_ = false;
    std::optional<double> drainedAt_;
    std::optional<double> releasedAt_;
    std::optional<double> restoredAt_;
    double hardDeadline_ = 0;
};

}  // namespace tavelo
