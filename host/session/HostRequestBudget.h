#pragma once

// How many of a deck's costly actions of one kind the host carries out: a
// burst, then a steady rate, counted per session. Far more than a person taps;
// a deck that sends more has the rest dropped. Charged as the requests are
// read, on the connection's thread, so what is dropped depends on when the deck
// sent it and not on how fast the main thread serves. Each kind has its own
// budget (a clipboard copy and a paste are two kinds), so a flood of one kind
// leaves the others alone. Thread-safe. Uses no other part.

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/runtime/Scheduler.h"
#include "core/wire/WireProtocol.h"

namespace tavelo {

class HostRequestBudget {
public:
    static constexpr double burst = 20;
    static constexpr double perSecond = 10;

    // A kind of request: its message type and, for a type that carries
    // several actions, the action.
    struct Kind {
        MessageType type{};
        uint8_t action = 0;
        auto operator<=>(const Kind&) const = default;
    };

    explicit HostRequestBudget(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

    // Whether one more request of `kind` of the session `generation` is
    // carried out; a newer generation starts with full bursts, an older one's
    // requests are refused.
    bool take(uint64_t generation, Kind kind);
    bool take(uint64_t generation, MessageType type) { return take(generation, Kind{type, 0}); }

private:
    struct Bucket {
        double tokens = burst;
        double at = 0;  // uptime of the last refill
    };
    const std::shared_ptr<const Clock> clock_;
    std::mutex lock_;  // guards the fields below
    uint64_t generation_ = 0;
    std::map<Kind, Bucket> buckets_;
};

}  // namespace tavelo
