// Takeover of a busy host: the pending candidate's Hello, the busy notice and
// the deck's confirmation, its own pairing with the 90 s limit, and the
// switch-over once it has authenticated. The current session is not touched
// until that moment.
#include "core/wire/SessionMessages.h"
#include "host/session/HostController.h"

namespace tavelo {

namespace {

constexpr double pendingPairingTimeout = 90.0;

}  // namespace

void HostController::pendingMessage(const FrameHeader& header, ByteReader& reader, uint64_t generation,
                                    const std::shared_ptr<MessageChannel>& channel) {
    if (!channel) return;
    // Set aside while this frame was on its way: it waits for its Hello again.
    if (waiting_->contains(channel)) {
        waitingMessage(header, reader, channel);
        return;
    }
    // Promoted while this frame was still on its way: it belongs to the session now.
    if (channel == channel_) {
        const uint64_t current = sessionGeneration_;
        if (!handleSessionFrameOffMain(header, reader, current, channel)) message(header, reader, current, channel);
        return;
    }
    if (generation != pendingSessionGeneration_ || channel != pendingChannel_ || header.channel != ChannelID::control) {
        return;
    }
    if (pendingPairing_) {
        if (header.type == MessageType::pairBegin) pendingPairingReceivedBegin_ = true;
        emitPending(pendingPairing_->receive(header, reader), channel);
        return;
    }
    if (header.type == MessageType::takeoverSession) {
        takeoverRequested(reader);
    } else if (header.type == MessageType::hello) {
        pendingHelloReceived(reader);
    }
    // Anything else is ignored: the pending deck gets no heartbeat answers.
}

void HostController::pendingHelloReceived(ByteReader& reader) {
    if (pendingHello_) return;
    Hello hello;
    try {
        hello = Hello::decode(reader);
    } catch (const WireError&) {
        return;
    }
    const auto connected = snapshot()->connectedDevice;
    if (hello.protocolRevision != protocolRevision) {
        if (pendingChannel_) {
            pendingChannel_->send(makeHelloAck(ClientCapabilities(hello.capabilities), pendingSessionIsRelay_));
        }
        clearPendingSession(true, true);
        if (connected) {
            setStatus("Rejected " + (hello.clientName.empty() ? std::string(defaultDeckName) : hello.clientName) +
                      ": protocol v" + std::to_string(hello.protocolRevision) + " does not match Host v" +
                      std::to_string(protocolRevision) + ". Connected to " + *connected + ".");
        }
        return;
    }
    pendingClientName_ = hello.clientName.empty() ? std::string(defaultDeckName) : hello.clientName;
    pendingHello_ = std::move(hello);

    const bool live = connected && channel_;
    if (!live || activeSessionLooksStale()) {
        if (live) preAuthLog_->record("session", "silent session; pending deck may replace it once authenticated");
        beginPendingPairing();
        return;
    }
    // The current deck is live and was heard from recently: ask first.
    pendingChannel_->send(SessionBusy{connected.value_or("another iPad"), true});
    setStatus(pendingClientName_ + " wants to connect; waiting for confirmation before disconnecting " +
              connected.value_or("the current iPad") + ".");
}

void HostController::takeoverRequested(ByteReader& reader) {
    bool confirmed = true;
    try {
        confirmed = TakeoverSession::decode(reader).confirmed;
    } catch (const WireError&) {
        // An empty or truncated request counts as a confirmation.
    }
    if (confirmed && pendingHello_) {
        preAuthLog_->record("session",
                               "takeover requested by " + pendingClientName_ + "; authenticating before switching");
        beginPendingPairing();
        return;
    }
    clearPendingSession(true, true);
    if (const auto connected = snapshot()->connectedDevice) setStatus("Connected to " + *connected);
}

void HostController::beginPendingPairing() {
    if (!pendingChannel_ || pendingPairing_ || !pendingHello_) return;
    pendingChannel_->send(makeHelloAck(ClientCapabilities(pendingHello_->capabilities), pendingSessionIsRelay_));
    pendingPairing_ = responder_->makePairing(pendingSessionIsRelay_);
    pendingPairingReceivedBegin_ = false;
    armPendingTimeout(pendingPairingTimeout, pendingChannel_);
    if (const auto connected = snapshot()->connectedDevice) {
        setStatus(pendingClientName_ +
                  (pendingSessionIsRelay_ ? " is pairing over the internet to take over from "
                                          : " is pairing to take over from ") +
                  *connected + "\u2026");
    } else {
        setStatus(pairingPrompt(pendingClientName_, pendingSessionIsRelay_));
    }
}

void HostController::emitPending(const std::vector<PairingStateMachine::Event>& events,
                                 const std::shared_ptr<MessageChannel>& channel) {
    for (const auto& event : events) {
        if (const auto* send = std::get_if<PairingStateMachine::Send>(&event)) {
            channel->sendRawReliable(send->frame);
        } else if (const auto* done = std::get_if<PairingStateMachine::Completed>(&event)) {
            pendingPairing_.reset();
            if (!pendingChannel_ || !pendingHello_) continue;
            auto newChannel = pendingChannel_;
            auto newTransport = pendingTransport_;
            auto newRelayTransport = pendingRelayTransport_;
            const bool isRelay = pendingSessionIsRelay_;
            const std::string name = pendingClientName_;
            const Hello hello = *pendingHello_;
            clearPendingSession(false, false);  // the channel keeps running
            replaceCurrentConnectionIfNeeded();
            activateSession(newChannel, newTransport, newRelayTransport, isRelay,
                            name + (isRelay ? " is taking over through the internet\u2026" : " is taking over\u2026"));
            adoptClient(hello);
            installPairedSession(done->success);
        } else if (const auto* failed = std::get_if<PairingStateMachine::Failed>(&event)) {
            pendingPairing_.reset();
            // Wrong secrets count toward the limiter every pairing shares.
            std::string status =
                responder_->noteFailure(failed->reason, pendingSessionIsRelay_ ? "relay" : "LAN", pendingClientName_);
            clearPendingSession(false, true);
            retire(channel, true);
            if (const auto connected = snapshot()->connectedDevice) status += ". Connected to " + *connected;
            setStatus(status);
        }
    }
}

}  // namespace tavelo
