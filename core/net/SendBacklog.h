#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tavelo {

// The bytes a transport has taken for its reliable stream and not yet written
// out, and the spells during which they stay above
// Transport::sendBacklogLimitBytes. A transport that sees a spell begin looks
// again Transport::sendBacklogGrace seconds later and fails when the same
// spell still goes on. Any thread.
class SendBacklog {
public:
    int64_t bytes() const;
    // Counts one send; when it takes the backlog above the limit, the number
    // of the spell it begins.
    std::optional<uint64_t> add(int64_t count);
    // Counts one send written out or abandoned; down to the limit, a spell ends.
    void remove(int64_t count);
    // The backlog has stayed above the limit since `spell` began.
    bool stillOver(uint64_t spell) const;

    // The reason of the failure that ends a connection whose spell lasted.
    static std::string overLimitReason();

private:
    mutable std::mutex lock_;
    int64_t bytes_ = 0;
    uint64_t spell_ = 0;  // the newest spell, or the one going on
    bool over_ = false;
};

}  // namespace tavelo
