// Retired channels: bounded, and each stopped after its lifetime, when its
// peer closes it or once its last answer has gone.
#include "host/session/HostRetiredChannels.h"

#include <algorithm>

#include "host/session/DetachAndStop.h"

namespace tavelo {

std::shared_ptr<HostRetiredChannels> HostRetiredChannels::create(std::shared_ptr<Scheduler> scheduler) {
    return std::shared_ptr<HostRetiredChannels>(new HostRetiredChannels(std::move(scheduler)));
}

HostRetiredChannels::HostRetiredChannels(std::shared_ptr<Scheduler> scheduler) : mainQueue_(scheduler->mainQueue()) {}

void HostRetiredChannels::retire(const std::shared_ptr<MessageChannel>& channel, bool closeWhenSent) {
    if (!channel) return;
    channel->setOnMessage(nullptr);
    // A second retirement ends here, before it could add another entry or timer; its closeWhenSent
    // is not looked at.
    if (std::find(channels_.begin(), channels_.end(), channel) != channels_.end()) return;
    // The channel stores the state handler below, so a strong pointer to the channel in it would
    // keep the channel alive through itself.
    std::weak_ptr<HostRetiredChannels> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = channel;
    const std::shared_ptr<SerialQueue> main = mainQueue_;
    // A peer that closes its end frees the channel at once.
    channel->setOnState([weak, weakChannel, main](const TransportState& state) {
        if (!state.isTerminal()) return;
        // The list is changed on the main queue, so the handler only posts there, whichever thread
        // reports the state.
        main->async([weak, weakChannel] {
            auto self = weak.lock();
            auto retired = weakChannel.lock();
            if (self && retired) self->release(retired);
        });
    });
    // With eight channels open, a ninth evicts the front one, whose timer later finds no entry and
    // does nothing.
    if (channels_.size() >= limit) {
        auto oldest = channels_.front();
        channels_.erase(channels_.begin());
        detachAndStop(oldest);
    }
    channels_.push_back(channel);
    // Not cancelled on an early release: the weak pointers keep nothing alive, and release()
    // ignores a channel no longer listed.
    mainQueue_->asyncAfter(lifetime, [weak, weakChannel] {
        auto self = weak.lock();
        auto retired = weakChannel.lock();
        if (self && retired) self->release(retired);
    });
    if (closeWhenSent) this->closeWhenSent(channel, 0);
}

// Polls by posting itself again until the backlog is empty. The first look, with delay 0, still
// goes through the queue and not inside retire().
void HostRetiredChannels::closeWhenSent(const std::shared_ptr<MessageChannel>& channel, double delay) {
    std::weak_ptr<HostRetiredChannels> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = channel;
    mainQueue_->asyncAfter(delay, [weak, weakChannel] {
        auto self = weak.lock();
        auto retired = weakChannel.lock();
        if (!self || !retired) return;
        // Ends the polling once the peer's close, the lifetime or an eviction has taken the
        // channel off the list.
        if (std::find(self->channels_.begin(), self->channels_.end(), retired) == self->channels_.end()) return;
        if (retired->reliableBacklogBytes() > 0) {
            self->closeWhenSent(retired, drainCheckInterval);
        } else {
            self->release(retired);
        }
    });
}

// The peer's close, the lifetime and the drain check can all arrive here for one channel; the
// first removes the entry, and the later ones return.
void HostRetiredChannels::release(const std::shared_ptr<MessageChannel>& channel) {
    if (std::erase(channels_, channel) == 0) return;
    detachAndStop(channel);
}

// Entries stay in the list, so count() is unchanged afterwards.
void HostRetiredChannels::stopAll() {
    for (const auto& retired : channels_) {
        if (retired) retired->stop();
    }
}

}  // namespace tavelo
