// The two entry points of the active channel's frames (off the main thread and
// on it) and of the pending channel's frames.
#include "host/session/HostController.h"

namespace tavelo {

bool HostController::handleSessionFrameOffMain(const FrameHeader& header, ByteReader& reader, uint64_t generation,
                                               const std::shared_ptr<MessageChannel>& channel) {
    slots_->noteInbound();
    // Before the session is encrypted every frame goes to the main thread.
    if (!channel->cipher()) return false;
    // Heartbeats, input, microphone traffic, frame acknowledgements and
    // key-frame requests of a live session are served on this thread
    // (HostSessionDispatch.cpp).
    return handleLiveFrameOffMain(header, reader, generation, channel);
}

void HostController::message(const FrameHeader& header, ByteReader& reader, uint64_t generation,
                             const std::shared_ptr<MessageChannel>& channel) {
    if (generation != slots_->generation() || !channel || channel != slots_->activeChannel()) return;
    if (slots_->activeIsPairing() && header.channel == ChannelID::control) {
        emit(slots_->activePairingReceive(header, reader));
        return;
    }
    if (!slots_->cipher()) {
        preAuthMessage(header, reader);
        return;
    }
    liveSessionMessage(header, reader);
}

}  // namespace tavelo
