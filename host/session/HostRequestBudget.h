#pragma once

// How many of a deck's costly actions of one kind the main thread carries out:
// a burst, then a steady rate, counted per session. Far more than a person
// taps; a deck that sends more has the rest dropped, so the main thread goes
// through a flood at the speed of reading it. Main thread. Uses no other part.

#include <cstdint>
#include <map>
#include <memory>

#include "base/runtime/Scheduler.h"
#include "core/wire/WireProtocol.h"

namespace tavelo {

class HostRequestBudget {
public:
    static constexpr double burst = 20;
    static constexpr double perSecond = 10;

    explicit HostRequestBudget(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

    // Whether one more request of `kind` of the session `generation` is
    // carried out; a new generation starts with full bursts.
    bool take(uint64_t generation, MessageType kind);

private:
    struct Bucket {
        double tokens = burst;
        double at = 0;  // uptime of the last refill
    };
    std::shared_ptr<const Clock> clock_;
    uint64_t generation_ = 0;
    std::map<MessageType, Bucket> buckets_;
};

}  // namespace tavelo
