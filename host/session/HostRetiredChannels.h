#pragma once

// Channels the session has let go of but keeps open a while, so an answer
// still queued (a pairing failure, a takeover refusal) reaches the deck: each
// stops 60 s after retirement, at once when its peer closes it, or, when asked,
// as soon as its last queued send has gone. At most `limit` stay open; a
// further one stops the oldest. Uses no other part.

#include <cstddef>
#include <memory>
#include <vector>

#include "base/runtime/Scheduler.h"
#include "core/channel/MessageChannel.h"

namespace tavelo {

class HostRetiredChannels : public std::enable_shared_from_this<HostRetiredChannels> {
public:
    static constexpr double lifetime = 60.0;
    static constexpr size_t limit = 8;
    // How often a channel that closes once sent looks at its backlog.
    static constexpr double drainCheckInterval = 0.1;

    // Main queue of `scheduler`.
    static std::shared_ptr<HostRetiredChannels> create(std::shared_ptr<Scheduler> scheduler);
    HostRetiredChannels(const HostRetiredChannels&) = delete;
    HostRetiredChannels& operator=(const HostRetiredChannels&) = delete;

    // Takes the channel's message handler away and keeps it open as above
    // (`closeWhenSent`: a connection that never authenticated). A channel
    // retired twice is stopped once.
    void retire(const std::shared_ptr<MessageChannel>& channel, bool closeWhenSent);
    size_t count() const { return channels_.size(); }

    // The teardown: every retired channel stops.
    void stopAll();

private:
    explicit HostRetiredChannels(std::shared_ptr<Scheduler> scheduler);
    void closeWhenSent(const std::shared_ptr<MessageChannel>& channel, double delay);
    void release(const std::shared_ptr<MessageChannel>& channel);

    std::shared_ptr<SerialQueue> mainQueue_;
    std::vector<std::shared_ptr<MessageChannel>> channels_;  // oldest first
};

}  // namespace tavelo
