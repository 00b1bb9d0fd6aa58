#pragma once

// Ends a channel or a listener the host no longer wants: its handlers are
// cleared first, so nothing it reports while stopping reaches the controller.

#include <memory>

#include "core/channel/MessageChannel.h"
#include "core/net/NetworkTransport.h"

namespace tavelo {

inline void detachAndStop(const std::shared_ptr<MessageChannel>& channel) {
    if (!channel) return;
    channel->setOnState(nullptr);
    channel->setOnMessage(nullptr);
    channel->stop();
}

inline void detachAndStop(const std::shared_ptr<TCPServer>& server) {
    if (!server) return;
    server->setOnAccept(nullptr);
    server->setOnState(nullptr);
    server->setOnAdvertisingStatus(nullptr);
    server->stop();
}

}  // namespace tavelo
