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
    if (channel == slots_->activeChannel()) {
        const uint64_t current = slots_->generation();
        if (!handleSessionFrameOffMain(header, reader, current, channel)) message(header, reader, current, channel);
        return;
    }
    if (generation != slots_->pendingGeneration() || channel != slots_->pendingChannel() ||
        header.channel != ChannelID::control) {
        return;
    }
    if (slots_->pendingIsPairing()) {
        emitPending(slots_->pendingPairingReceive(header, reader), channel);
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
    if (slots_->pendingHello()) return;
    Hello hello;
    try {
        hello = Hello::decode(reader);
    } catch (const WireError&) {
        return;
    }
    const auto connected = snapshot()->connectedDevice;
    if (hello.protocolRevision != protocolRevision) {
        if (slots_->pendingChannel()) {
            slots_->pendingChannel()->send(
                makeHelloAck(ClientCapabilities(hello.capabilities), slots_->pendingConnection().isRelay));
        }
        clearPendingSession(true, true);
        if (connected) {
            setStatus("Rejected " + (hello.clientName.empty() ? std::string(defaultDeckName) : hello.clientName) +
                      ": protocol v" + std::to_string(hello.protocolRevision) + " does not match Host v" +
                      std::to_string(protocolRevision) + ". Connected to " + *connected + ".");
        }
        return;
    }
    slots_->notePendingHello(std::move(hello));

    const bool live = connected && slots_->activeChannel();
    if (!live || slots_->looksStale(snapshot()->connectedDevice.has_value())) {
        if (live) preAuthLog_->record("session", "silent session; pending deck may replace it once authenticated");
        beginPendingPairing();
        return;
    }
    // The current deck is live and was heard from recently: ask first.
    slots_->pendingChannel()->send(SessionBusy{connected.value_or("another iPad"), true});
    setStatus(slots_->pendingClientName() + " wants to connect; waiting for confirmation before disconnecting " +
              connected.value_or("the current iPad") + ".");
}

void HostController::takeoverRequested(ByteReader& reader) {
    bool confirmed = true;
    try {
        confirmed = TakeoverSession::decode(reader).confirmed;
    } catch (const WireError&) {
        // An empty or truncated request counts as a confirmation.
    }
    if (confirmed && slots_->pendingHello()) {
        preAuthLog_->record(
            "session", "takeover requested by " + slots_->pendingClientName() + "; authenticating before switching");
        beginPendingPairing();
        return;
    }
    clearPendingSession(true, true);
    if (const auto connected = snapshot()->connectedDevice) setStatus("Connected to " + *connected);
}

void HostController::beginPendingPairing() {
    if (!slots_->pendingChannel() || slots_->pendingIsPairing() || !slots_->pendingHello()) return;
    slots_->pendingChannel()->send(
        makeHelloAck(ClientCapabilities(slots_->pendingHello()->capabilities), slots_->pendingConnection().isRelay));
    slots_->beginPendingPairing(responder_->makePairing(slots_->pendingConnection().isRelay));
    slots_->armPendingTimeout(pendingPairingTimeout, slots_->pendingChannel());
    // Should it stay silent, the next deck in line may take its place then.
    scheduleAdmitNextWaitingDeck(HostSessionSlots::idlePendingGrace);
    if (const auto connected = snapshot()->connectedDevice) {
        setStatus(slots_->pendingClientName() +
                  (slots_->pendingConnection().isRelay ? " is pairing over the internet to take over from "
                                             : " is pairing to take over from ") +
                  *connected + "\u2026");
    } else {
        setStatus(pairingPrompt(slots_->pendingClientName(), slots_->pendingConnection().isRelay));
    }
}

void HostController::emitPending(const std::vector<PairingStateMachine::Event>& events,
                                 const std::shared_ptr<MessageChannel>& channel) {
    for (const auto& event : events) {
        if (const auto* send = std::get_if<PairingStateMachine::Send>(&event)) {
            channel->sendRawReliable(send->frame);
        } else if (const auto* done = std::get_if<PairingStateMachine::Completed>(&event)) {
            slots_->endPendingPairing();
            if (!slots_->pendingChannel() || !slots_->pendingHello()) continue;
            auto newChannel = slots_->pendingChannel();
            auto newTransport = slots_->pendingConnection().transport;
            auto newRelayTransport = slots_->pendingConnection().relayTransport;
            const bool isRelay = slots_->pendingConnection().isRelay;
            const std::string name = slots_->pendingClientName();
            const Hello hello = *slots_->pendingHello();
            clearPendingSession(false, false);  // the channel keeps running
            replaceCurrentConnectionIfNeeded();
            activateSession(newChannel, newTransport, newRelayTransport, isRelay,
                            name + (isRelay ? " is taking over through the internet\u2026" : " is taking over\u2026"));
            adoptClient(hello);
            installPairedSession(done->success);
        } else if (const auto* failed = std::get_if<PairingStateMachine::Failed>(&event)) {
            slots_->endPendingPairing();
            // Wrong secrets count toward the limiter every pairing shares.
            std::string status = responder_->noteFailure(failed->reason,
                                                         slots_->pendingConnection().isRelay ? "relay" : "LAN",
                                                         slots_->pendingClientName());
            clearPendingSession(false, true);
            retire(channel, true);
            if (const auto connected = snapshot()->connectedDevice) status += ". Connected to " + *connected;
            setStatus(status);
        }
    }
}

}  // namespace tavelo
