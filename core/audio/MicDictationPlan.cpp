/*
 * Decides when a stopped dictation releases its hotkey and, if asked, restores the default input;
 * it reads no clock and performs neither action itself. The first drain report fixes the time from
 * which the release deadline follows. nextDeadline tells the caller when something is next due,
 * and nextAction then hands out the release first and the restore later, each once. finishNow
 * hands out whatever remains without waiting.
 */
#include "core/audio/MicDictationPlan.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavelo {

namespace {

// Turns a bad stop time into minus infinity, so that deadlines built on it are already past
// instead of never reached.
double finiteOrMinusInfinity(double t) { return std::isfinite(t) ? t : -std::numeric_limits<double>::infinity(); }

}  // namespace

MicDictationPlan::MicDictationPlan(uint32_t generation, uint32_t lastSeq, double stoppedAt, bool restoresDefaultInput)
    : generation_(generation),
      lastSeq_(lastSeq),
      stoppedAt_(finiteOrMinusInfinity(stoppedAt)),
      restoresDefaultInput_(restoresDefaultInput),
      hardDeadline_(stoppedAt_ + releaseHardLimit) {
    if (lastSeq == 0) drainedAt_ = stoppedAt_;
}

MicDictationPlan MicDictationPlan::immediate(double at, bool restoresDefaultInput) {
    MicDictationPlan plan;
    plan.stoppedAt_ = finiteOrMinusInfinity(at);
    plan.restoresDefaultInput_ = restoresDefaultInput;
    plan.drainedAt_ = plan.stoppedAt_;
    plan.hardDeadline_ = plan.stoppedAt_;
    return plan;
}

// Tells whether a is at or after b across 32-bit wrap-around: a = 2 and b = 4294967295 differ by
// 3, so true.
bool MicDictationPlan::seq(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

bool MicDictationPlan::hasTimedOut(double lastFrameAt, double now) {
    if (!std::isfinite(lastFrameAt) || !std::isfinite(now)) return true;
    return now - lastFrameAt >= frameTimeout;
}

void MicDictationPlan::notePlayed(uint32_t generation, uint32_t seq, double at) {
    if (generation != generation_ || !MicDictationPlan::seq(seq, lastSeq_)) return;
    noteDrained(at);
}

void MicDictationPlan::noteDrained(double at) {
    if (drainedAt_ || releasedAt_ || !std::isfinite(at)) return;
    drainedAt_ = at;
}

double MicDictationPlan::releaseDeadline() const {
    if (!drainedAt_) return hardDeadline_;
    // The tail runs from the drain, yet the release is due neither before the stop nor after the
    // hard deadline.
    return std::min(std::max(stoppedAt_, *drainedAt_ + releaseTail), hardDeadline_);
}

std::optional<double> MicDictationPlan::nextDeadline() const {
    if (!releasedAt_) return releaseDeadline();
    if (!restoresDefaultInput_ || restoredAt_) return std::nullopt;
    return *releasedAt_ + restoreDelay;
}

bool MicDictationPlan::isFinished() const {
    if (!releasedAt_) return false;
    return !restoresDefaultInput_ || restoredAt_.has_value();
}

std::optional<MicDictationPlan::Action> MicDictationPlan::nextAction(double now) {
    if (!std::isfinite(now)) return std::nullopt;
    if (!releasedAt_) {
        if (releaseDeadline() > now) return std::nullopt;
        releasedAt_ = now;
        return Action::releaseHotkey;
    }
    if (!restoresDefaultInput_ || restoredAt_) return std::nullopt;
    // Counts from the actual release, not its deadline, so a late release delays the restore as
    // well.
    if (*releasedAt_ + restoreDelay > now) return std::nullopt;
    restoredAt_ = now;
    return Action::restoreDefaultInput;
}

std::vector<MicDictationPlan::Action> MicDictationPlan::finishNow(double now) {
    std::vector<Action> actions;
    if (!releasedAt_) {
        releasedAt_ = now;
        actions.push_back(Action::releaseHotkey);
    }
    if (restoresDefaultInput_ && !restoredAt_) {
        restoredAt_ = now;
        actions.push_back(Action::restoreDefaultInput);
    }
    return actions;
}

}  // namespace tavelo
