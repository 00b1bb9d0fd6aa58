#pragma once

#include <memory>

#include "core/channel/MessageChannel.h"
#include "core/wire/AudioMessages.h"
#include "core/wire/HelloMessages.h"

namespace tavelo {

// What the session controller asks of the system-audio streamer (virtual
// speaker capture, AAC-LC to the deck). Building it starts its device monitor
// (device list, audio-service restarts, default output), delivering on the
// main queue. Main thread.
class AudioServices {
public:
    virtual ~AudioServices() = default;
    virtual void sessionDidBegin(const std::shared_ptr<MessageChannel>& channel, ClientCapabilities capabilities,
                                 bool isRelay) = 0;
    // Clears the streamer's session, request and notice, then reconciles.
    virtual void sessionDidEnd() = 0;
    virtual void handleStreamControl(const AudioStreamControl& control,
                                     const std::shared_ptr<MessageChannel>& channel) = 0;
};

}  // namespace tavelo
