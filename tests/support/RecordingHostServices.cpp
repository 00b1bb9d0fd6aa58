/*
 * Filters and counts the logged calls under the log's lock, so a concurrent add cannot change the
 * list midway.
 */
#include "support/RecordingHostServices.h"

#include <algorithm>

namespace tavelo::test {

std::vector<std::string> CallLog::withPrefix(const std::string& prefix) const {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (const auto& call : calls_) {
        // Position 0 limits rfind to a match at the start.
        if (call.rfind(prefix, 0) == 0) out.push_back(call);
    }
    return out;
}

size_t CallLog::count(const std::string& call) const {
    std::lock_guard guard(lock_);
    return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call));
}

}  // namespace tavelo::test
