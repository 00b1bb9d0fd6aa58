// The handshake of the active and the pending candidate: frame routing before
// and after authentication, Hello, the stream requests kept until the session
// begins, both pairings and the takeover of a busy host. The current session is
// not touched until the pending deck has authenticated.
#include "host/session/HostHandshake.h"

#include <algorithm>
#include <chrono>

#include "core/secure/PairingCrypto.h"
#include "core/wire/AppMessages.h"
#include "core/wire/AudioMessages.h"
#include "core/wire/SessionMessages.h"
#include "core/wire/VideoMessages.h"

namespace tavelo {

std::shared_ptr<HostHandshake> HostHandshake::create(std::shared_ptr<Scheduler> scheduler,
                                                     std::shared_ptr<HostSessionSlots> slots,
                                                     std::shared_ptr<HostPairingResponder> responder,
                                                     std::shared_ptr<platform::DiagnosticSink> log,
                                                     std::shared_ptr<platform::DiagnosticSink> preAuthLog,
                                                     std::function<void(const std::string&)> systemLog, Hooks hooks) {
    return std::shared_ptr<HostHandshake>(new HostHandshake(std::move(scheduler), std::move(slots),
                                                            std::move(responder), std::move(log), std::move(preAuthLog),
                                                            std::move(systemLog), std::move(hooks)));
}

// Of the hooks this code calls, only the three for waiting decks are tested before use, so the
// others have to be set by whoever builds this object.
HostHandshake::HostHandshake(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<HostSessionSlots> slots,
                             std::shared_ptr<HostPairingResponder> responder,
                             std::shared_ptr<platform::DiagnosticSink> log,
                             std::shared_ptr<platform::DiagnosticSink> preAuthLog,
                             std::function<void(const std::string&)> systemLog, Hooks hooks)
    : scheduler_(std::move(scheduler)),
      slots_(std::move(slots)),
      responder_(std::move(responder)),
      log_(std::move(log)),
      preAuthLog_(std::move(preAuthLog)),
      systemLog_(std::move(systemLog)),
      hooks_(std::move(hooks)) {}

// Chosen at each call by whether the session has a cipher. handleHello, reached from
// preAuthMessage, adopts its deck before anything is sealed, so that line goes to preAuthLog_.
platform::DiagnosticSink& HostHandshake::sessionLog() {
    if (slots_->cipher()) return *log_;
    return *preAuthLog_;
}

// Forgets the value preAuthMessage kept for this one type, so that it cannot be applied later; the
// rest of kept_ stays. A bitrateHint, for example, clears the kept rate but not the chosen
// display. The six types here match the six preAuthMessage keeps, and a type added there needs its
// case here as well.
void HostHandshake::supersedeKeptRequest(MessageType type) {
    switch (type) {
        case MessageType::bitrateHint:
            kept_.bitrateHintKbps.reset();
            break;
        case MessageType::requestKeyframe:
            kept_.keyframeRequested = false;
            break;
        case MessageType::videoStreamControl:
            kept_.videoStreamControl.reset();
            break;
        case MessageType::windowFocusMode:
            kept_.windowFocusMode.reset();
            break;
        case MessageType::selectDisplay:
            kept_.selectedDisplayID.reset();
            break;
        case MessageType::audioStreamControl:
            kept_.audioStreamControl.reset();
            break;
        default:
            break;
    }
}

// Returns true when the frame has been served and false when the caller must pass it to
// activeFrame on the main thread, as pendingFrame does. The arrival is noted first, so it counts
// for frames that are handed on or dropped later too.
bool HostHandshake::activeFrameOffMain(const FrameHeader& header, ByteReader& reader, uint64_t generation,
                                       const std::shared_ptr<MessageChannel>& channel) {
    slots_->noteInbound();
    // Before the session is encrypted every frame goes to the main thread.
    if (!channel->cipher()) return false;
    // Heartbeats, input, microphone traffic, frame acknowledgements and
    // key-frame requests of a live session are served on this thread
    // (HostSessionDispatch.cpp).
    return hooks_.liveFrameOffMain(header, reader, generation, channel);
}

void HostHandshake::activeFrame(const FrameHeader& header, ByteReader& reader, uint64_t generation,
                                const std::shared_ptr<MessageChannel>& channel) {
    // A frame may reach the main thread after its session has been replaced. The generation and
    // the channel must both still be the current ones, otherwise the frame is dropped.
    if (generation != slots_->generation() || !channel || channel != slots_->activeChannel()) return;
    // Pairing is tested before the cipher because no cipher exists yet while it runs. A second
    // Hello on the control channel therefore goes to the pairing and not to handleHello, while
    // frames of other channels fall through to the branch below.
    if (slots_->activeIsPairing() && header.channel == ChannelID::control) {
        emit(slots_->activePairingReceive(header, reader));
        return;
    }
    if (!slots_->cipher()) {
        preAuthMessage(header, reader);
        return;
    }
    hooks_.liveFrame(header, reader);
}

// Serves what a deck may send before the session is sealed. Stream requests are only stored in
// kept_, and a later one of the same type overwrites the earlier. Decoding comes before each
// assignment, so a payload that fails to decode leaves the value kept before it in place.
void HostHandshake::preAuthMessage(const FrameHeader& header, ByteReader& reader) {
    try {
        switch (header.type) {
            case MessageType::hello:
                handleHello(Hello::decode(reader));
                break;
            case MessageType::heartbeat: {
                const auto beat = Heartbeat::decode(reader);
                if (!slots_->activeChannel()) break;
                const auto now = scheduler_->clock()->now().time_since_epoch();
                const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
                // The reply repeats the sequence number of the heartbeat and adds the host's
                // wall-clock time. A clock set before 1970 gives a negative count, which the
                // unsigned cast would turn into a huge number, so it is raised to 0.
                slots_->activeChannel()->send(
                    HeartbeatAck{beat.seq, static_cast<uint64_t>(std::max<int64_t>(nanos, 0))});
                break;
            }
            case MessageType::bitrateHint:
                kept_.bitrateHintKbps = BitrateHint::decode(reader).targetKbps;
                break;
            case MessageType::requestKeyframe:
                // Only the fact is kept: several requests before the session begins amount to one.
                kept_.keyframeRequested = true;
                break;
            case MessageType::videoStreamControl:
                kept_.videoStreamControl = VideoStreamControl::decode(reader);
                break;
            case MessageType::windowFocusMode:
                kept_.windowFocusMode = WindowFocusMode::decode(reader);
                break;
            case MessageType::selectDisplay:
                kept_.selectedDisplayID = SelectDisplay::decode(reader).displayID;
                break;
            case MessageType::audioStreamControl:
                kept_.audioStreamControl = AudioStreamControl::decode(reader);
                break;
            default:
                break;
        }
    } catch (const WireError&) {
        // A payload that does not decode is dropped without a reply.
    }
}

HelloAck HostHandshake::makeHelloAck(ClientCapabilities capabilities, bool isRelay) const {
    const HostFacts facts = hooks_.hostFacts();
    HelloAck ack;
    ack.protocolRevision = protocolRevision;
    // Clamped because the field has 8 bits: 300 displays are announced as 255, where a plain cast
    // would give 44.
    ack.displayCount = static_cast<uint8_t>(std::clamp(facts.displayCount, 0, 255));
    ack.supportedCodecs = CodecSet::hevc | CodecSet::h264;
    ack.maxWidth = 8192;
    ack.maxHeight = 8192;
    // 60 needs both a direct route and the high frame rate capability. A deck that gets 60 on the
    // LAN is offered 30 when the same deck comes through the relay.
    ack.maxFPS = (isRelay || !capabilities.contains(ClientCapabilities::highFrameRate)) ? 30 : 60;
    ack.udpPort = facts.udpPort;
    ack.hostModel = facts.model;
    ack.capabilities = advertisedCapabilities.rawValue;
    return ack;
}

// The code is read from the published state at each call, so a prompt already shown does not
// follow a new code; renewPairings sets the status again for that reason.
std::string HostHandshake::pairingPrompt(const std::string& name, bool isRelay) const {
    const auto state = hooks_.published();
    if (isRelay)
        return "Pairing over internet with " + name + " \u2014 enter code " + state->relayCode + " on the iPad";
    return "Pairing with " + name + " \u2014 enter " + state->pin + " on the iPad";
}

// Takes the active connection from its Hello to the start of pairing. The answer goes out before
// the revision is checked, so a deck with another revision still learns the host's before it is
// closed. The deck is adopted even then, because the status text needs its name.
void HostHandshake::handleHello(const Hello& hello) {
    slots_->cancelActiveTimeout();
    adoptDeck(hello);
    // Every Hello is answered, whatever its revision.
    if (slots_->activeChannel())
        slots_->activeChannel()->send(makeHelloAck(deck_.capabilities, slots_->activeIsRelay()));
    if (hello.protocolRevision != protocolRevision) {
        setStatus("Protocol mismatch: " + deck_.name + " uses v" + std::to_string(hello.protocolRevision) +
                  ", this Host expects v" + std::to_string(protocolRevision) + ". Update both apps.");
        closeActiveConnectionForProtocolMismatch();
        return;
    }
    // Pairing starts here: every control frame of this connection now goes to it.
    slots_->beginActivePairing(responder_->makePairing(slots_->activeIsRelay()));
    // The timeout that ran until the Hello was cancelled at the top, so the pairing gets one of
    // its own; without it this method would leave a deck that falls silent here unwatched.
    if (slots_->activeChannel()) slots_->armPairingTimeout(slots_->generation(), slots_->activeChannel());
    setStatus(pairingPrompt(deck_.name, slots_->activeIsRelay()));
}

// Replaces what is known about the deck with the contents of its Hello. handleHello calls this
// before the deck has authenticated, while the pending and waiting paths call it only after their
// pairing has completed. It has to run before installPairedSession, which registers the name and
// model stored here.
void HostHandshake::adoptDeck(const Hello& hello) {
    deck_.name = HostSessionSlots::deckNameOf(hello);
    // An empty model falls back to the default deck name, so the registry is not given an empty
    // one.
    deck_.model = hello.clientModel.empty() ? defaultDeckName : hello.clientModel;
    deck_.capabilities = ClientCapabilities(hello.capabilities);
    const auto caps = deck_.capabilities;
    hooks_.deckAdopted(caps);
    // Used only for the log line: a deck with this capability is logged as "long", one without it
    // as "2s".
    const bool detectsGaps = caps.contains(ClientCapabilities::detectsVideoFrameGaps);
    auto flag = [&](ClientCapabilities bit) { return caps.contains(bit) ? "true" : "false"; };
    sessionLog().record("video", "client capabilities=" + std::to_string(caps.rawValue) +
                                     " periodicKeyframe=" + (detectsGaps ? "long" : "2s") +
                                     " highFrameRate=" + flag(ClientCapabilities::highFrameRate) +
                                     " windowRegionCapture=" + flag(ClientCapabilities::hostNotices) +
                                     " iconsOnDemand=" + flag(ClientCapabilities::appIconsOnDemand));
}

void HostHandshake::closeActiveConnectionForProtocolMismatch() {
    slots_->cancelActiveTimeout();
    if (slots_->activeChannel()) {
        // The handlers are removed before stop, so that nothing the channel reports while stopping
        // comes back into a connection that is being taken down.
        slots_->activeChannel()->setOnState(nullptr);
        slots_->activeChannel()->setOnMessage(nullptr);
        slots_->activeChannel()->stop();
    }
    slots_->dropActiveChannel();
    hooks_.activeChannelDropped();
    slots_->dropActiveTransports();
    // The route is still asked for after this call, so the code relies on the drops above leaving
    // it as it was.
    slots_->dropActivePairingAndCipher();
    // A relay deck turned away here must not leave the host unreachable.
    if (slots_->activeIsRelay()) hooks_.relayDeckTurnedAway();
}

// Carries out the events of the active pairing in the order given. If a batch holds a last reply
// and then the completion, the reply is sent while the session is still unsealed, so reordering
// the events would change what the deck receives.
void HostHandshake::emit(const std::vector<PairingStateMachine::Event>& events) {
    for (const auto& event : events) {
        if (const auto* send = std::get_if<PairingStateMachine::Send>(&event)) {
            if (slots_->activeChannel()) slots_->activeChannel()->sendRawReliable(send->frame);
        } else if (const auto* done = std::get_if<PairingStateMachine::Completed>(&event)) {
            // The pairing ends before the session is installed; otherwise activeFrame would go on
            // passing control frames to it instead of to the live session.
            slots_->endActivePairing();
            installPairedSession(done->success);
        } else if (const auto* failed = std::get_if<PairingStateMachine::Failed>(&event)) {
            // The route and the deck name are read for the failure note before endSession takes
            // the session down.
            slots_->endActivePairing();
            const std::string status =
                responder_->noteFailure(failed->reason, slots_->activeIsRelay() ? "relay" : "LAN", deck_.name);
            // The channel stays open 60 s; the status replaces the teardown's waiting text.
            hooks_.endSession(slots_->generation(), true);
            setStatus(status);
        }
    }
}

// The common last step of the active, pending and waiting pairings. It expects the connection to
// be in the active slot already and deck_ to hold its data, because the route, the name and the
// model are all taken from there.
void HostHandshake::installPairedSession(const PairingSuccess& success) {
    slots_->cancelActiveTimeout();
    // The relay lets full-size messages through only once the session is sealed.
    slots_->seal(std::make_shared<SessionCipher>(success.sessionKey, false));
    // The token comes from the same session key as the cipher, so it belongs to this session alone
    // and is handed on only once the session is sealed.
    hooks_.sealed(PairingCrypto::udpBindToken(success.sessionKey));

    const std::string route =
        slots_->activeIsRelay() ? PairedDeviceRegistry::routeRelay : PairedDeviceRegistry::routeLAN;
    // The registry entry is made from the pairing result and the adopted deck, and the fingerprint
    // it returns marks the session's peer.
    slots_->setPeerFingerprint(responder_->noteTrusted(success, deck_.name, deck_.model, route));
    responder_->noteCompleted(success.mode);
    log_->record("session",
                 "pairing completed route=" + route + " mode=" + (success.mode == PairMode::pin ? "pin" : "tofu"));
    systemLog("Pairing completed route=" + route);
    // Called last, so that whatever the hook starts finds the cipher and the peer fingerprint in
    // place.
    hooks_.authenticated();
}

// Gives a fresh pairing to decks that have not begun theirs. One that has begun keeps its own,
// since its next frames build on the steps already taken. Of two waiting decks, the one that has
// sent pairBegin is left alone and the other gets a new pairing.
void HostHandshake::renewPairings() {
    const bool renewedActive =
        slots_->renewPairingsAwaitingBegin([this](bool isRelay) { return responder_->makePairing(isRelay); });
    for (auto& [key, waiting] : waitingDecks_) {
        if (!waiting.receivedBegin) waiting.pairing = responder_->makePairing(waiting.isRelay);
    }
    // The text on screen names a code, so it is rebuilt when the active pairing was replaced.
    if (renewedActive) setStatus(pairingPrompt(deck_.name, slots_->activeIsRelay()));
}

void HostHandshake::pendingFrame(const FrameHeader& header, ByteReader& reader, uint64_t generation,
                                 const std::shared_ptr<MessageChannel>& channel) {
    if (!channel) return;
    // Promoted while this frame was still on its way: it belongs to the session now.
    if (channel == slots_->activeChannel()) {
        // The generation passed in was counted for the pending place and would fail the check in
        // activeFrame, so the session's own is used. The frame then takes the usual route, first
        // the off-main attempt and then the main path.
        const uint64_t current = slots_->generation();
        if (!activeFrameOffMain(header, reader, current, channel)) activeFrame(header, reader, current, channel);
        return;
    }
    // Frames of an earlier pending deck are dropped here, and so is anything outside the control
    // channel.
    if (generation != slots_->pendingGeneration() || channel != slots_->pendingChannel() ||
        header.channel != ChannelID::control) {
        return;
    }
    // Once pairing has begun it receives every control frame, so a Hello or a takeover request
    // sent now no longer reaches the branches below.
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

// Decides how a second deck is treated while the host may be busy. Another revision is answered
// and cleared away. With no live session, or one that looks stale, pairing starts at once.
// Otherwise the deck is told that the host is busy, and pairing waits for its takeoverSession,
// which takeoverRequested handles.
void HostHandshake::pendingHelloReceived(ByteReader& reader) {
    // Only the first Hello that decodes counts, so the name shown to the user cannot change while
    // a takeover is being decided. One that fails to decode stores nothing, and a good one may
    // still follow.
    if (slots_->pendingHello()) return;
    Hello hello;
    try {
        hello = Hello::decode(reader);
    } catch (const WireError&) {
        return;
    }
    const auto connected = connectedDevice();
    if (hello.protocolRevision != protocolRevision) {
        if (slots_->pendingChannel()) {
            slots_->pendingChannel()->send(
                makeHelloAck(ClientCapabilities(hello.capabilities), slots_->pendingConnection().isRelay));
        }
        hooks_.clearPending(true, true);
        // The status is changed only when a session is up, and the text then also says who is
        // still connected.
        if (connected) {
            setStatus("Rejected " + HostSessionSlots::deckNameOf(hello) +
                      ": protocol v" + std::to_string(hello.protocolRevision) + " does not match Host v" +
                      std::to_string(protocolRevision) + ". Connected to " + *connected + ".");
        }
        return;
    }
    slots_->notePendingHello(std::move(hello));

    // A connection that has already ended (its end may still wait on the main
    // queue behind the requests it left) is no live session to ask about.
    const bool live = connected && slots_->activeChannel() && !slots_->activeChannel()->hasEnded();
    if (!live || slots_->looksStale(connectedDevice().has_value())) {
        // Logged only for the stale case. Without a live session there is nothing to replace, and
        // pairing starts without this line.
        if (live) preAuthLog_->record("session", "silent session; pending deck may replace it once authenticated");
        beginPendingPairing();
        return;
    }
    // The current deck is live and was heard from recently: ask first.
    slots_->pendingChannel()->send(SessionBusy{connected.value_or("another iPad"), true});
    setStatus(slots_->pendingClientName() + " wants to connect; waiting for confirmation before disconnecting " +
              connected.value_or("the current iPad") + ".");
}

// Handles the pending deck's answer to SessionBusy. Pairing starts only with a confirmation and a
// Hello already received; a refusal, or a request sent before any Hello, clears the pending place
// instead.
void HostHandshake::takeoverRequested(ByteReader& reader) {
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
    hooks_.clearPending(true, true);
    // Puts back the plain status, since the one shown may still say that the other deck is waiting
    // for confirmation.
    if (const auto connected = connectedDevice()) setStatus("Connected to " + *connected);
}

// Sends the HelloAck that pendingHelloReceived held back and starts the pairing. A deck that found
// the host busy has therefore seen SessionBusy first and gets its HelloAck only after confirming.
void HostHandshake::beginPendingPairing() {
    // Makes a repeated call harmless: a pairing already under way is neither answered again nor
    // replaced by a new one.
    if (!slots_->pendingChannel() || slots_->pendingIsPairing() || !slots_->pendingHello()) return;
    slots_->pendingChannel()->send(
        makeHelloAck(ClientCapabilities(slots_->pendingHello()->capabilities), slots_->pendingConnection().isRelay));
    slots_->beginPendingPairing(responder_->makePairing(slots_->pendingConnection().isRelay));
    // Limits how long the deck may hold the pending place while it pairs.
    slots_->armPendingTimeout(pendingPairingTimeout, slots_->pendingChannel());
    // Should it stay silent, the next deck in line may take its place then.
    hooks_.admitNextWaitingDeck(HostSessionSlots::idlePendingGrace);
    // While another deck is connected the status names both decks and leaves out the code; the
    // prompt with the code is shown only when nobody is connected.
    if (const auto connected = connectedDevice()) {
        setStatus(slots_->pendingClientName() +
                  (slots_->pendingConnection().isRelay ? " is pairing over the internet to take over from "
                                                       : " is pairing to take over from ") +
                  *connected + "\u2026");
    } else {
        setStatus(pairingPrompt(slots_->pendingClientName(), slots_->pendingConnection().isRelay));
    }
}

// Carries out the events of the pending pairing. Replies go to the channel the frame came from and
// not to the pending slot, which may have been emptied by an earlier event of the same batch.
void HostHandshake::emitPending(const std::vector<PairingStateMachine::Event>& events,
                                const std::shared_ptr<MessageChannel>& channel) {
    for (const auto& event : events) {
        if (const auto* send = std::get_if<PairingStateMachine::Send>(&event)) {
            channel->sendRawReliable(send->frame);
        } else if (const auto* done = std::get_if<PairingStateMachine::Completed>(&event)) {
            slots_->endPendingPairing();
            // If the pending place was emptied in the meantime, there is no connection to promote
            // and the completed pairing has no effect.
            if (!slots_->pendingChannel() || !slots_->pendingHello()) continue;
            const HostSessionSlots::Connection connection = slots_->pendingConnection();
            const std::string name = slots_->pendingClientName();
            // A copy, like the connection and the name above: takeOver empties the pending place,
            // and the Hello is still needed by adoptDeck afterwards.
            const Hello hello = *slots_->pendingHello();
            // The pending place is cleared (the channel keeps running) and the
            // session replaced before the connection becomes the active one.
            hooks_.takeOver(connection, name + (connection.isRelay ? " is taking over through the internet\u2026"
                                                                   : " is taking over\u2026"));
            // By now the connection is the active one, so the deck data and then the cipher go to
            // the new session and not to the one it replaced.
            adoptDeck(hello);
            installPairedSession(done->success);
        } else if (const auto* failed = std::get_if<PairingStateMachine::Failed>(&event)) {
            slots_->endPendingPairing();
            // Wrong secrets count toward the limiter every pairing shares.
            std::string status = responder_->noteFailure(
                failed->reason, slots_->pendingConnection().isRelay ? "relay" : "LAN", slots_->pendingClientName());
            // Comes after noteFailure, which still needs the pending route and name. Only the
            // pending place and its channel are dealt with here; a current session goes on.
            hooks_.clearPending(false, true);
            hooks_.retire(channel);
            if (const auto connected = connectedDevice()) status += ". Connected to " + *connected;
            setStatus(status);
        }
    }
}

// Answers a deck that is neither active nor pending and gives it a pairing of its own. Returns
// false, with no entry kept, when the frame is not a readable Hello or the revision differs; in
// the second case the answer has already been sent.
bool HostHandshake::answerWaitingDeck(const std::shared_ptr<MessageChannel>& channel, bool isRelay,
                                      const FrameHeader&, ByteReader& reader) {
    Hello hello;
    try {
        hello = Hello::decode(reader);
    } catch (const WireError&) {
        return false;
    }
    // Every Hello is answered, whatever its revision.
    channel->send(makeHelloAck(ClientCapabilities(hello.capabilities), isRelay));
    if (hello.protocolRevision != protocolRevision) return false;
    WaitingDeck waiting;
    waiting.isRelay = isRelay;
    waiting.hello = std::move(hello);
    waiting.pairing = responder_->makePairing(isRelay);
    // The key is the bare address and does not keep the channel alive, so an entry must not
    // outlast its channel, or a new one at the same address would find it. Another Hello on the
    // same channel replaces the entry, with a new pairing and no steps taken.
    waitingDecks_[channel.get()] = std::move(waiting);
    preAuthLog_->record("session", "deck answered where it waits; it may pair there");
    return true;
}

void HostHandshake::waitingDeckFrame(const FrameHeader& header, ByteReader& reader,
                                     const std::shared_ptr<MessageChannel>& channel) {
    auto found = waitingDecks_.find(channel.get());
    // Channels without an entry are ignored, which includes those whose pairing has completed or
    // failed, because emitWaiting removes them.
    if (found == waitingDecks_.end() || header.channel != ChannelID::control) return;
    WaitingDeck& waiting = found->second;
    // From here on renewPairings leaves this deck's pairing as it is.
    if (header.type == MessageType::pairBegin) waiting.receivedBegin = true;
    // Each kind of pairing frame is a step, once: its place is kept only while
    // its steps come in time, and a frame sent again keeps nothing.
    const auto type = static_cast<unsigned>(header.type);
    // steps holds one bit for each message type value, so the pairing types must stay below 32.
    // The first pairBegin sets its bit and reports a step; a second finds the bit set and reports
    // nothing, though the pairing below still receives it.
    if (header.type >= MessageType::pairBegin && header.type <= MessageType::pairResult &&
        !(waiting.steps & (1u << type))) {
        waiting.steps |= 1u << type;
        // The reference into the map is used again after this call, so the hook must not remove
        // the entry of this deck.
        if (hooks_.waitingDeckStepped) hooks_.waitingDeckStepped(channel);
    }
    emitWaiting(waiting.pairing->receive(header, reader), channel);
}

// Carries out the events of a waiting deck's pairing. Completion and failure both take the entry
// out of the map and end the loop, so later events of the batch are not looked at.
void HostHandshake::emitWaiting(const std::vector<PairingStateMachine::Event>& events,
                                const std::shared_ptr<MessageChannel>& channel) {
    for (const auto& event : events) {
        if (const auto* send = std::get_if<PairingStateMachine::Send>(&event)) {
            channel->sendRawReliable(send->frame);
        } else if (const auto* done = std::get_if<PairingStateMachine::Completed>(&event)) {
            // Taken out before the hooks run, so the deck is no longer listed as waiting while
            // they work; the node keeps its data alive until this block ends.
            auto node = waitingDecks_.extract(channel.get());
            if (node.empty()) return;
            const Hello hello = node.mapped().hello;
            // The hook decides whether the deck may become the session. By the time it returns
            // true the channel has to be the active one, because the two calls below work on the
            // active slot. Without a hook, or when it returns false, the finished pairing is
            // dropped.
            if (!hooks_.waitingDeckPaired || !hooks_.waitingDeckPaired(channel, HostSessionSlots::deckNameOf(hello))) {
                return;
            }
            adoptDeck(hello);
            installPairedSession(done->success);
            return;
        } else if (const auto* failed = std::get_if<PairingStateMachine::Failed>(&event)) {
            auto node = waitingDecks_.extract(channel.get());
            if (node.empty()) return;
            // Wrong secrets count toward the limiter every pairing shares.
            const WaitingDeck& waiting = node.mapped();
            const std::string status = responder_->noteFailure(failed->reason, waiting.isRelay ? "relay" : "LAN",
                                                               HostSessionSlots::deckNameOf(waiting.hello));
            if (hooks_.waitingDeckFailed) hooks_.waitingDeckFailed(channel);
            // A failure in the waiting line must not overwrite the status of a deck that is
            // connected or connecting, so it is shown only when there is no active channel.
            if (!slots_->activeChannel()) setStatus(status);
            return;
        }
    }
}

}  // namespace tavelo
