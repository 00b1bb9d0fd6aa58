/*
 * Tallies unfinished sends and judges whether a backlog over the limit still moves. add() opens a
 * numbered spell when the tally crosses the limit, and look() takes that number to tell whether
 * the spell ended, goes on or stalled. One lock guards all counts.
 */
#include "core/net/SendBacklog.h"

#include "core/net/Transport.h"

namespace tavelo {

namespace {

// The looks in a row without a byte written out that make the grace.
constexpr int quietLooksToStall = static_cast<int>(Transport::sendBacklogGrace / SendBacklog::lookInterval + 0.5);

}  // namespace

int64_t SendBacklog::bytes() const {
    std::lock_guard guard(lock_);
    return bytes_;
}

int64_t SendBacklog::heldBytes() const {
    std::lock_guard guard(lock_);
    return bytes_ + sends_ * Transport::sendOverheadBytes;
}

std::optional<uint64_t> SendBacklog::add(int64_t count) {
    std::lock_guard guard(lock_);
    bytes_ += count;
    ++sends_;
    // While already over, further sends return nothing, so each spell's number is handed out once.
    if (over_ || bytes_ + sends_ * Transport::sendOverheadBytes <= Transport::sendBacklogLimitBytes)
        return std::nullopt;
    over_ = true;
    movementsSeen_ = movements_;
    quietLooks_ = 0;
    return ++spell_;
}

void SendBacklog::wrote(int64_t count) {
    if (count <= 0) return;
    std::lock_guard guard(lock_);
    // Partial writes count as movement only; bytes_ stays unchanged until remove().
    ++movements_;
}

void SendBacklog::remove(int64_t count) {
    std::lock_guard guard(lock_);
    bytes_ -= count;
    --sends_;
    ++movements_;
    if (bytes_ + sends_ * Transport::sendOverheadBytes <= Transport::sendBacklogLimitBytes) over_ = false;
}

SendBacklog::Look SendBacklog::look(uint64_t spell) {
    std::lock_guard guard(lock_);
    // If spell 1 ended and spell 2 began, look(1) still returns ended, so an old watch cannot
    // judge the new spell.
    if (!over_ || spell_ != spell) return Look::ended;
    if (movements_ != movementsSeen_) {
        movementsSeen_ = movements_;
        quietLooks_ = 0;
        return Look::goingOn;
    }
    return ++quietLooks_ >= quietLooksToStall ? Look::stalled : Look::goingOn;
}

std::string SendBacklog::overLimitReason() {
    return "send backlog stayed above " + std::to_string(Transport::sendBacklogLimitBytes) + " bytes for " +
           std::to_string(static_cast<int>(Transport::sendBacklogGrace)) + " s";
}

}  // namespace tavelo
