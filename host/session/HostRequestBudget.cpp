/*
 * Token buckets, one per request kind, refilled from the clock only when a request asks, so no
 * timer runs; a newer session generation discards them all.
 */
#include "host/session/HostRequestBudget.h"

#include <algorithm>

namespace tavelo {

bool HostRequestBudget::take(uint64_t generation, Kind kind) {
    std::lock_guard guard(lock_);
    // What an older session's connection still sends is not served.
    if (generation < generation_) return false;
    if (generation != generation_) {
        generation_ = generation;
        buckets_.clear();
    }
    const double now = clock_->uptime();
    auto [entry, added] = buckets_.try_emplace(kind);
    Bucket& bucket = entry->second;
    if (added) {
        bucket.at = now;
    } else {
        // An empty bucket asked again 0.25 s later holds 2.5 tokens: two requests pass, a third at
        // that moment is refused.
        bucket.tokens = std::min(burst, bucket.tokens + (now - bucket.at) * perSecond);
        bucket.at = now;
    }
    if (bucket.tokens < 1) return false;
    bucket.tokens -= 1;
    return true;
}

}  // namespace tavelo
