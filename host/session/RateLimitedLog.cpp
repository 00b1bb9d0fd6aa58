/*
 * Passes lines on to another sink up to a fixed number per window and counts the surplus by
 * category. Both recording calls ask admit, which decides under the lock; the sink is called only
 * after the lock is released. The first surplus line puts closeWindow on the queue, which takes
 * the counts and reports them.
 */
#include "host/session/RateLimitedLog.h"

#include <utility>
#include <vector>

namespace tavelo {

std::shared_ptr<RateLimitedLog> RateLimitedLog::create(std::shared_ptr<platform::DiagnosticSink> sink,
                                                       std::shared_ptr<SerialQueue> queue,
                                                       std::shared_ptr<const Clock> clock, double windowSeconds,
                                                       size_t linesPerWindow) {
    // The constructor is private, so std::make_shared could not reach it. Shared ownership is
    // required because admit calls weak_from_this.
    return std::shared_ptr<RateLimitedLog>(
        new RateLimitedLog(std::move(sink), std::move(queue), std::move(clock), windowSeconds, linesPerWindow));
}

RateLimitedLog::RateLimitedLog(std::shared_ptr<platform::DiagnosticSink> sink, std::shared_ptr<SerialQueue> queue,
                               std::shared_ptr<const Clock> clock, double windowSeconds, size_t linesPerWindow)
    : sink_(std::move(sink)),
      queue_(std::move(queue)),
      clock_(std::move(clock)),
      windowSeconds_(windowSeconds),
      linesPerWindow_(linesPerWindow) {}

RateLimitedLog::~RateLimitedLog() {
    if (summary_) summary_->cancel();
}

void RateLimitedLog::record(std::string_view category, std::string_view message) {
    if (admit(category) && sink_) sink_->record(category, message);
}

void RateLimitedLog::recordRepeatable(std::string_view category, std::string_view message) {
    if (admit(category) && sink_) sink_->recordRepeatable(category, message);
}

bool RateLimitedLog::admit(std::string_view category) {
    std::lock_guard guard(lock_);
    const double now = clock_->uptime();
    if (!windowOpen_ || now >= windowStart_ + windowSeconds_) {
        // A window whose summary has not run yet keeps its count for it.
        windowOpen_ = true;
        windowStart_ = now;
        passed_ = 0;
    }
    if (passed_ >= linesPerWindow_) {
        ++leftOut_[std::string(category)];
        // One summary waits at a time. With a 60 s window opened at 100, a first surplus line at
        // 115 schedules it 45 s ahead.
        if (!summary_) {
            std::weak_ptr<RateLimitedLog> weak = weak_from_this();
            summary_ = queue_->asyncAfter(windowStart_ + windowSeconds_ - now, [weak] {
                if (auto self = weak.lock()) self->closeWindow();
            });
        }
        return false;
    }
    ++passed_;
    return true;
}

void RateLimitedLog::closeWindow() {
    std::map<std::string, size_t> leftOut;
    {
        // Counts are taken under the lock and written outside it, so a slow sink does not block
        // recording threads. Clearing summary_ lets the next surplus line schedule again.
        std::lock_guard guard(lock_);
        leftOut.swap(leftOut_);
        summary_.reset();
    }
    if (!sink_) return;
    for (const auto& [category, count] : leftOut) {
        // Goes straight to the sink, not through admit, so the limit cannot swallow the summary.
        sink_->record(category, std::to_string(count) + " more lines from unauthenticated peers left out (at most " +
                                    std::to_string(linesPerWindow_) + " in " +
                                    std::to_string(static_cast<long long>(windowSeconds_)) + " s)");
    }
}

}  // namespace tavelo
