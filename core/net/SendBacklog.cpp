#include "core/net/SendBacklog.h"

#include "core/net/Transport.h"

namespace tavelo {

int64_t SendBacklog::bytes() const {
    std::lock_guard guard(lock_);
    return bytes_;
}

std::optional<uint64_t> SendBacklog::add(int64_t count) {
    std::lock_guard guard(lock_);
    bytes_ += count;
    if (over_ || bytes_ <= Transport::sendBacklogLimitBytes) return std::nullopt;
    over_ = true;
    return ++spell_;
}

void SendBacklog::remove(int64_t count) {
    std::lock_guard guard(lock_);
    bytes_ -= count;
    if (bytes_ <= Transport::sendBacklogLimitBytes) over_ = false;
}

bool SendBacklog::stillOver(uint64_t spell) const {
    std::lock_guard guard(lock_);
    return over_ && spell_ == spell;
}

std::string SendBacklog::overLimitReason() {
    return "send backlog stayed above " + std::to_string(Transport::sendBacklogLimitBytes) + " bytes for " +
           std::to_string(static_cast<int>(Transport::sendBacklogGrace)) + " s";
}

}  // namespace tavelo
