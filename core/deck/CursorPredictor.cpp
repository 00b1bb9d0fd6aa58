/*
 * Keeps a predicted pointer position by applying local moves at once and correcting it with each
 * newer host report. Relative moves wait in pending_ until a report's lastAppliedInputSeq covers
 * them; those left over are added on top of the reported position. An absolute move replaces the
 * prediction, and reports from before it do not move the pointer.
 */
#include "core/deck/CursorPredictor.h"

#include <algorithm>
#include <cmath>

#include "core/wire/SequenceNumber.h"

namespace tavelo {

double CursorPredictor::clamp(double value) {
    // Written as a negated comparison because NaN fails every comparison and so also ends as 0.
    if (!(value > 0)) return 0;
    if (value > 1) return 1;
    return value;
}

void CursorPredictor::applyLocalRelative(uint32_t seq, double dxPoints, double dyPoints) {
    // Without a starting position there is nothing to add to, so moves before the first absolute
    // position or report are dropped.
    if (!displaySize_ || !(displaySize_->width > 0) || !(displaySize_->height > 0) || !position_) return;
    const double dx = dxPoints / displaySize_->width;
    const double dy = dyPoints / displaySize_->height;
    // A move that is not a number would turn every later prediction into NaN.
    if (!std::isfinite(dx) || !std::isfinite(dy)) return;
    pending_.push_back({seq, dx, dy});
    while (pending_.size() > maximumPending) pending_.pop_front();
    position_ = Point{clamp(position_->x + dx), clamp(position_->y + dy)};
    visible_ = true;
}

void CursorPredictor::applyLocalAbsolute(uint32_t seq, double x, double y) {
    // The jump overrides the earlier relative moves; replaying them on a later report would shift
    // the pointer away from its target.
    pending_.clear();
    lastAbsoluteSeq_ = seq;
    position_ = Point{clamp(x), clamp(y)};
    visible_ = true;
}

bool CursorPredictor::applyReport(const CursorPosition& report) {
    if (lastReportSeq_ && !isSequenceAfter(report.seq, *lastReportSeq_)) return false;
    lastReportSeq_ = report.seq;
    // Runs before the check for a local jump, so even a report that leaves the position alone
    // removes the moves it confirms.
    std::erase_if(pending_, [&](const PendingMove& move) {
        return !isSequenceAfter(move.seq, report.lastAppliedInputSeq);
    });
    if (lastAbsoluteSeq_) {
        // The report was sampled before the host applied the local jump.
        if (isSequenceAfter(*lastAbsoluteSeq_, report.lastAppliedInputSeq)) return true;
        lastAbsoluteSeq_.reset();
    }
    double sumX = 0;
    double sumY = 0;
    for (const auto& move : pending_) {
        sumX += move.dx;
        sumY += move.dy;
    }
    // A reported x of 0.5 with pending moves of 0.1 and 0.05 gives 0.65. The sum is clamped once,
    // at the end.
    position_ = Point{clamp(static_cast<double>(report.x) + sumX), clamp(static_cast<double>(report.y) + sumY)};
    // Moves still pending keep the pointer shown even if the host reported it hidden.
    visible_ = report.visible || !pending_.empty();
    return true;
}

}  // namespace tavelo
