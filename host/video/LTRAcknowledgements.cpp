/*
 * Filters repeated tokens against the recent list and records each new one in both lists, which
 * are emptied separately.
 */
#include "host/video/LTRAcknowledgements.h"

#include <algorithm>

namespace tavelo {

bool LTRAcknowledgements::acknowledge(int64_t token, double uptime) {
    if (std::find(recent_.begin(), recent_.end(), token) != recent_.end()) return false;
    pending_.push_back(token);
    recent_.push_back(token);
    while (recent_.size() > recentLimit) recent_.pop_front();
    lastUptime_ = uptime;
    return true;
}

std::vector<int64_t> LTRAcknowledgements::takePending() {
    std::vector<int64_t> out;
    out.swap(pending_);
    return out;
}

// lastUptime_ is kept, so the time of the last acknowledgement outlives both lists.
void LTRAcknowledgements::forget() {
    pending_.clear();
    recent_.clear();
}

}  // namespace tavelo
