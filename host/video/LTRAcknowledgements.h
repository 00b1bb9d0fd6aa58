#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace tavelo {

// The encoder's record of the long-term references the deck acknowledged:
// tokens acknowledged since the last submitted frame (carried once with the
// next one) and the last eight tokens acknowledged, oldest first (carried by a
// refresh), with the uptime of the last acknowledgement.
//
// The deck may acknowledge one frame more than once (a repeated VideoFrameAck);
// a token already among the recent ones is ignored, so repeats never push
// distinct references out of the recent list.
// Not thread safe: the encoder keeps it under its own lock.
class LTRAcknowledgements {
public:
    static constexpr size_t recentLimit = 8;

    // Returns false when the token was already among the recent ones and was ignored.
    bool acknowledge(int64_t token, double uptime);
    // The pending tokens, emptying them.
    std::vector<int64_t> takePending();
    const std::vector<int64_t>& pending() const { return pending_; }
    const std::deque<int64_t>& recent() const { return recent_; }
    // Uptime of the last acknowledgement that was recorded (0 before any).
    double lastUptime() const { return lastUptime_; }
    void clearRecent() { recent_.clear(); }
    // Empties both lists.
    void forget();

private:
    std::vector<int64_t> pending_;
    std::deque<int64_t> recent_;
    double lastUptime_ = 0;
};

}  // namespace tavelo
