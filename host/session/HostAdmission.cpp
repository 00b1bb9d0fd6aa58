// Connection admission and the session's life: the active and the pending
// candidate, the waiting line, the start of a live session, both teardowns and
// the retirement of old channels.
#include "host/session/HostAdmission.h"

#include "host/session/DetachAndStop.h"
#include "host/session/HostSessionInbox.h"
#include "host/session/HostUnpairedLine.h"

namespace tavelo {

std::shared_ptr<HostAdmission> HostAdmission::create(std::shared_ptr<Scheduler> scheduler,
                                                     std::shared_ptr<RandomSource> random,
                                                     std::shared_ptr<platform::DiagnosticSink> log,
                                                     std::shared_ptr<platform::DiagnosticSink> preAuthLog,
                                                     std::function<void(const std::string&)> systemLog, Hooks hooks) {
    std::shared_ptr<HostAdmission> admission(new HostAdmission(std::move(scheduler), std::move(random), std::move(log),
                                                               std::move(preAuthLog), std::move(systemLog),
                                                               std::move(hooks)));
    admission->construct();
    return admission;
}

HostAdmission::HostAdmission(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<RandomSource> random,
                             std::shared_ptr<platform::DiagnosticSink> log,
                             std::shared_ptr<platform::DiagnosticSink> preAuthLog,
                             std::function<void(const std::string&)> systemLog, Hooks hooks)
    : scheduler_(std::move(scheduler)),
      mainQueue_(scheduler_->mainQueue()),
      random_(std::move(random)),
      log_(std::move(log)),
      preAuthLog_(std::move(preAuthLog)),
      systemLog_(std::move(systemLog)),
      hooks_(std::move(hooks)) {}

// The slots' time limits and the waiting connections report here.
void HostAdmission::construct() {
    std::weak_ptr<HostAdmission> weak = weak_from_this();
    HostSessionSlots::Hooks slotHooks;
    // A connection that held a place and did not pair in time: its address is
    // refused a while.
    slotHooks.helloTimedOut = [weak](uint64_t generation) {
        auto self = weak.lock();
        if (!self) return;
        self->noteActiveIdle(generation);
        self->endSession(generation, false);
    };
    slotHooks.pairingTimedOut = [weak](uint64_t generation) {
        auto self = weak.lock();
        if (!self) return;
        self->noteActiveIdle(generation);
        self->endSession(generation, true);
    };
    slotHooks.pendingTimedOut = [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->notePendingIdle();
        self->clearPendingSession(true, true);
        if (const auto connected = self->hooks_.connectedDevice()) self->hooks_.setStatus("Connected to " + *connected);
    };
    slots_ = HostSessionSlots::create(scheduler_, preAuthLog_, systemLog_, std::move(slotHooks));
    retired_ = HostRetiredChannels::create(scheduler_);
    HostWaitingConnections::Hooks waitingHooks;
    waitingHooks.message = [weak](const FrameHeader& header, ByteReader& reader,
                                  const std::shared_ptr<MessageChannel>& channel) {
        if (auto self = weak.lock()) self->waitingMessage(header, reader, channel);
    };
    // A relay deck turned away can reach the host again.
    waitingHooks.closed = [weak](const HostWaitingConnections::Connection& connection) {
        auto self = weak.lock();
        if (!self) return;
        if (self->hooks_.waitingDeckLeft) self->hooks_.waitingDeckLeft(connection.channel);
        if (connection.isRelay) self->hooks_.relayCandidateLeft(true);
    };
    waiting_ = HostWaitingConnections::create(scheduler_, random_, preAuthLog_, std::move(waitingHooks));
}

void HostAdmission::noteActiveIdle(uint64_t generation) {
    if (generation != slots_->generation() || !slots_->activeChannel()) return;
    const auto& active = slots_->activeConnection();
    waiting_->noteNoProgress(HostWaitingConnections::peerOf(active.transport, active.isRelay));
}

void HostAdmission::notePendingIdle() {
    if (!slots_->pendingChannel()) return;
    const auto& pending = slots_->pendingConnection();
    waiting_->noteNoProgress(HostWaitingConnections::peerOf(pending.transport, pending.isRelay));
}

bool HostAdmission::refuse(const std::shared_ptr<NWConnectionTransport>& connection) {
    if (!waiting_->isRefused(HostWaitingConnections::peerOf(connection, false))) return false;
    connection->stop();
    preAuthLog_->record("session", "connection refused: its address held places without progress");
    return true;
}

bool HostAdmission::waitBehindDeckInLine(const HostSessionSlots::Connection& connection) {
    if (!waiting_->hasDeckInLine()) return false;
    // A deck that said Hello waits in line for the pending place: a
    // connection that has said nothing yet waits behind it.
    waiting_->hold({connection.channel, connection.transport, connection.relayTransport, connection.isRelay,
                    HostWaitingConnections::peerOf(connection.transport, connection.isRelay)});
    scheduleAdmitNextWaitingDeck();
    return true;
}

void HostAdmission::admitLanConnection(const std::shared_ptr<NWConnectionTransport>& connection) {
    if (refuse(connection)) return;
    auto channel = MessageChannel::create(connection, *scheduler_);
    if (slots_->activeChannel() && waitBehindDeckInLine({channel, connection, nullptr, false})) return;
    if (slots_->activeChannel()) {
        beginPendingSession({channel, connection, nullptr, false});
    } else {
        activateSession({channel, connection, nullptr, false}, connectingStatus(false));
    }
}

void HostAdmission::relayPeerJoined(const std::shared_ptr<MessageChannel>& channel,
                                    const std::shared_ptr<RelayTransport>& transport) {
    if (slots_->activeChannel() && waitBehindDeckInLine({channel, nullptr, transport, true})) return;
    if (slots_->activeChannel()) {
        beginPendingSession({channel, nullptr, transport, true});
    } else {
        activateSession({channel, nullptr, transport, true}, connectingStatus(true));
    }
}

std::string HostAdmission::connectingStatus(bool isRelay) {
    return isRelay ? "An iPad is connecting over the internet\u2026" : "An iPad is connecting\u2026";
}

void HostAdmission::activateSession(const HostSessionSlots::Connection& connection, const std::string& status) {
    const uint64_t generation = slots_->nextGeneration();
    slots_->noteInbound();
    hooks_.activating(generation);
    slots_->activate(connection);
    hooks_.activeChannelChanged();
    const std::shared_ptr<MessageChannel>& channel = connection.channel;
    slots_->armHelloTimeout(generation, channel);

    const std::string route = connection.isRelay ? "relay" : "LAN";
    preAuthLog_->record("session", "connection activated route=" + route + " generation=" + std::to_string(generation));
    systemLog("Connection activated route=" + route + " generation=" + std::to_string(generation));

    std::weak_ptr<HostAdmission> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = channel;
    // State changes and the frames the delivery thread declines reach the
    // main thread through the run loop, so they are handled while a menu is
    // tracked or a panel is up; they wait there in one bounded line, each
    // state after the frames read before it.
    auto inbox = HostSessionInbox::create(
        scheduler_->mainRunLoop(), weakChannel,
        [weak, weakChannel, generation](const FrameHeader& header, ByteReader& reader) {
            auto self = weak.lock();
            auto target = weakChannel.lock();
            if (!self || !target) return;
            // Once the session's end has been acted on, nothing of it is served.
            if (self->endRequested_ == generation) return;
            // A connection that ended before it was live leaves nothing to do:
            // a live one's requests are still served (its deck's last actions
            // take effect); only answers that could not reach it are skipped.
            if (target->hasEnded() && !self->slots_->cipher()) return;
            self->hooks_.activeFrame(header, reader, generation, target);
        },
        [weak, weakChannel, generation](const TransportState& state) {
            auto self = weak.lock();
            auto live = weakChannel.lock();
            if (self && live) self->channelState(state, generation, live);
        });
    channel->setOnState([inbox](const TransportState& state) { inbox->addState(state); });
    // True when the frame was served on this thread (or has nowhere to go).
    auto servedOffMain = [weak, weakChannel, generation](const FrameHeader& header, ByteReader& reader) {
        std::shared_ptr<MessageChannel> live = weakChannel.lock();
        if (!live) return true;
        auto self = weak.lock();
        return !self || self->hooks_.activeFrameOffMain(header, reader, generation, live);
    };
    channel->setOnMessage([servedOffMain, inbox](const FrameHeader& header, ByteReader& reader) {
        if (!servedOffMain(header, reader)) inbox->addFrame(header, reader);
    });
    // Datagrams cannot be held: at the line's limit one is dropped.
    channel->setOnDatagram([servedOffMain, inbox](const FrameHeader& header, ByteReader& reader) {
        if (!servedOffMain(header, reader)) inbox->addDatagram(header, reader);
    });

    hooks_.setStatus(status);
    // A connection reports its end once, to the handler it has then: one that
    // ended while it changed places (a pending deck promoted, a deck admitted
    // from the line) told its old handler, which no longer owns it.
    if (channel->hasEnded()) channelEndedBeforeItsPlace(generation, channel);
}

void HostAdmission::channelEndedBeforeItsPlace(uint64_t generation, const std::shared_ptr<MessageChannel>& channel) {
    if (generation != slots_->generation() || channel != slots_->activeChannel() || endRequested_ == generation)
        return;
    endRequested_ = generation;
    const std::string g = std::to_string(generation);
    sessionLog().record("session", "channel ended before it became active generation=" + g);
    systemLog("Session channel ended before it became active generation=" + g);
    endSession(generation, false);
}

void HostAdmission::beginPendingSession(const HostSessionSlots::Connection& connection) {
    const std::string peer = HostWaitingConnections::peerOf(connection.transport, connection.isRelay);
    if (slots_->pendingChannel()) {
        if (slots_->pendingDeckIsAsking()) {
            // The pending deck is asking or pairing, or its Hello is on the
            // way: a connection that has said nothing yet does not displace it.
            waiting_->hold({connection.channel, connection.transport, connection.relayTransport, connection.isRelay,
                            peer});
            return;
        }
        const auto& pending = slots_->pendingConnection();
        const std::string pendingPeer = HostWaitingConnections::peerOf(pending.transport, pending.isRelay);
        if (pendingPeer != peer) {
            // A silent candidate from another address (a LAN one, or one
            // through the relay for a LAN newcomer) keeps its chance to say Hello.
            HostWaitingConnections::Connection aside{pending.channel, pending.transport, pending.relayTransport,
                                                     pending.isRelay, pendingPeer};
            clearPendingSession(false, false);
            waiting_->hold(std::move(aside));
        }
    }
    // A relay candidate displaced here leaves no registration behind: one is
    // owed until the pending slot is free again.
    if (slots_->pendingChannel() && slots_->pendingConnection().isRelay) hooks_.relayCandidateDisplaced();
    clearPendingSession(true, false);
    const uint64_t generation = slots_->beginPending(connection);

    std::weak_ptr<HostAdmission> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = connection.channel;
    const std::shared_ptr<SerialQueue> main = mainQueue_;
    connection.channel->setOnState([weak, weakChannel, generation, main](const TransportState& state) {
        main->async([weak, weakChannel, generation, state] {
            auto self = weak.lock();
            auto live = weakChannel.lock();
            if (self && live) self->pendingChannelState(state, generation, live);
        });
    });
    // Its frames reach the main thread a few at a time (see HostUnpairedLine).
    HostUnpairedLine::attach(main, connection.channel,
                             [weak, weakChannel, generation](const FrameHeader& header, ByteReader& reader) {
                                 auto self = weak.lock();
                                 auto channel = weakChannel.lock();
                                 if (self && channel) self->pendingMessage(header, reader, generation, channel);
                             });

    if (const auto connected = hooks_.connectedDevice()) {
        hooks_.setStatus("Another device is asking to connect; keeping " + *connected + " connected.");
    }
    slots_->armPendingTimeout(HostSessionSlots::pendingAdmissionTimeout, connection.channel);
    // Its end may have gone to the handler it had before (see activateSession).
    if (connection.channel->hasEnded()) pendingChannelState(TransportState::cancelled(), generation, connection.channel);
}

void HostAdmission::pendingMessage(const FrameHeader& header, ByteReader& reader, uint64_t generation,
                                   const std::shared_ptr<MessageChannel>& channel) {
    // Set aside while this frame was on its way: it waits for its Hello again.
    if (waiting_->contains(channel)) {
        waitingMessage(header, reader, channel);
        return;
    }
    hooks_.pendingFrame(header, reader, generation, channel);
}

void HostAdmission::waitingMessage(const FrameHeader& header, ByteReader& reader,
                                   const std::shared_ptr<MessageChannel>& channel) {
    // Frames sent before the connection changed places follow it.
    if (channel == slots_->activeChannel()) {
        if (!hooks_.activeFrameOffMain(header, reader, slots_->generation(), channel)) {
            hooks_.activeFrame(header, reader, slots_->generation(), channel);
        }
        return;
    }
    if (channel == slots_->pendingChannel()) {
        hooks_.pendingFrame(header, reader, slots_->pendingGeneration(), channel);
        return;
    }
    // A deck answered where it waits pairs there.
    if (waiting_->isAnswered(channel)) {
        if (hooks_.waitingDeckFrame) hooks_.waitingDeckFrame(header, reader, channel);
        return;
    }
    // Only a Hello admits a waiting connection; one already in line keeps its first.
    if (header.channel != ChannelID::control || header.type != MessageType::hello) return;
    if (waiting_->isInLine(channel)) return;
    auto waiting = waiting_->take(channel);
    if (!waiting) return;
    // Decks that said Hello earlier and wait for their turn go first: this one
    // joins the end of the line.
    if (waiting_->hasDeckInLine()) {
        waitInLine(std::move(*waiting), header, reader);
        scheduleAdmitNextWaitingDeck();
        return;
    }
    if (slots_->activeChannel()) {
        switch (slots_->pendingPlaceForDeckInLine()) {
            case HostSessionSlots::PendingPlace::open:
                break;
            case HostSessionSlots::PendingPlace::taken:
                // Another deck is asking or pairing: this one waits in line and
                // is let in when the place frees, or when a candidate that sent
                // bytes and no Hello has had its grace.
                waitInLine(std::move(*waiting), header, reader);
                scheduleAdmitNextWaitingDeck(HostSessionSlots::helloGrace);
                return;
            case HostSessionSlots::PendingPlace::givesWay:
                // Offered pairing and silent ever since: the deck that has just
                // said Hello gets its turn.
                preAuthLog_->record("session", "pending deck never began pairing; replaced by a newer deck");
                notePendingIdle();
                clearPendingSession(true, true);
                break;
        }
    }
    admitWithHello(std::move(*waiting), header, reader);
}

void HostAdmission::waitInLine(HostWaitingConnections::Connection connection, const FrameHeader& header,
                               ByteReader& reader) {
    const std::shared_ptr<MessageChannel> channel = connection.channel;
    waiting_->waitInLine(std::move(connection), header, reader);
    // With no deck live there is no takeover to ask about: a deck that proves
    // a stored pairing need not wait behind strangers for a place.
    if (!hooks_.connectedDevice()) answerWhereItWaits(channel);
}

void HostAdmission::answerWhereItWaits(const std::shared_ptr<MessageChannel>& channel) {
    const HostWaitingConnections::Connection* waiting = waiting_->connection(channel);
    if (!waiting || !waiting->hello || !hooks_.answerWhereItWaits) return;
    const bool isRelay = waiting->isRelay;
    FrameHeader header = waiting->hello->first;
    ByteReader reader = waiting->hello->second;
    waiting_->answer(channel);
    if (!hooks_.answerWhereItWaits(channel, isRelay, header, reader)) {
        waiting_->drop(channel, "its Hello was refused");
    }
}

void HostAdmission::answerDecksInLine() {
    if (hooks_.connectedDevice()) return;
    for (const auto& channel : waiting_->decksInLine()) answerWhereItWaits(channel);
}

void HostAdmission::waitingDeckStepped(const std::shared_ptr<MessageChannel>& channel) {
    waiting_->noteStep(channel);
}

std::optional<HostSessionSlots::Connection> HostAdmission::admitPairedWaitingDeck(
    const std::shared_ptr<MessageChannel>& channel, const std::string& name) {
    auto waiting = waiting_->take(channel);
    if (!waiting) return std::nullopt;
    const std::string status =
        hooks_.connectedDevice()
            ? name + (waiting->isRelay ? " is taking over through the internet\u2026" : " is taking over\u2026")
            : connectingStatus(waiting->isRelay);
    preAuthLog_->record("session", "deck paired where it waited; it takes the active place");
    const HostSessionSlots::Connection connection{waiting->channel, waiting->transport, waiting->relayTransport,
                                                  waiting->isRelay};
    // An unauthenticated candidate, or the session, gives way to it.
    replaceCurrentConnectionIfNeeded();
    activateSession(connection, status);
    return connection;
}

void HostAdmission::waitingDeckFailed(const std::shared_ptr<MessageChannel>& channel) {
    auto waiting = waiting_->take(channel);
    if (!waiting) return;
    retire(channel, true);
    if (waiting->isRelay) hooks_.relayCandidateLeft(true);
}

void HostAdmission::admitWithHello(HostWaitingConnections::Connection connection, const FrameHeader& header,
                                   ByteReader& reader) {
    const HostSessionSlots::Connection slot{connection.channel, connection.transport, connection.relayTransport,
                                            connection.isRelay};
    if (!slots_->activeChannel()) {
        activateSession(slot, connectingStatus(connection.isRelay));
        hooks_.activeFrame(header, reader, slots_->generation(), connection.channel);
        return;
    }
    // A silent pending connection gives way to a deck that said Hello (it is
    // replaced, or set aside when it came from another address).
    beginPendingSession(slot);
    if (slots_->pendingChannel() == connection.channel) {
        hooks_.pendingFrame(header, reader, slots_->pendingGeneration(), connection.channel);
    }
}

void HostAdmission::scheduleAdmitNextWaitingDeck(double delay) {
    std::weak_ptr<HostAdmission> weak = weak_from_this();
    auto admit = [weak] {
        if (auto self = weak.lock()) self->admitNextWaitingDeck();
    };
    if (delay > 0) {
        mainQueue_->asyncAfter(delay, admit);
    } else {
        mainQueue_->async(admit);
    }
}

void HostAdmission::admitNextWaitingDeck() {
    if (!hooks_.started() || !waiting_->hasDeckInLine()) return;
    admitOneWaitingDeck();
    answerDecksInLine();
}

void HostAdmission::admitOneWaitingDeck() {
    // A free active place goes to the deck first in line even while a pending
    // deck pairs: that one takes over if its pairing completes.
    if (slots_->activeChannel()) {
        switch (slots_->pendingPlaceForDeckInLine()) {
            case HostSessionSlots::PendingPlace::open:
                break;
            case HostSessionSlots::PendingPlace::taken:
                // Looked at again once a candidate that sent bytes and no
                // Hello has had its grace (one look waits at a time).
                if (!admitRetryScheduled_) {
                    admitRetryScheduled_ = true;
                    std::weak_ptr<HostAdmission> weak = weak_from_this();
                    mainQueue_->asyncAfter(HostSessionSlots::helloGrace, [weak] {
                        auto self = weak.lock();
                        if (!self) return;
                        self->admitRetryScheduled_ = false;
                        self->admitNextWaitingDeck();
                    });
                }
                return;
            case HostSessionSlots::PendingPlace::givesWay:
                preAuthLog_->record("session",
                                    "pending deck never began pairing; the next deck in line takes its place");
                notePendingIdle();
                clearPendingSession(true, true);
                break;
        }
    }
    auto next = waiting_->takeNextInLine();
    if (!next) return;
    auto [header, reader] = std::move(*next->hello);
    admitWithHello(std::move(*next), header, reader);
}

void HostAdmission::channelState(const TransportState& state, uint64_t generation,
                                 const std::shared_ptr<MessageChannel>& channel) {
    if (generation != slots_->generation() || channel != slots_->activeChannel() || !state.isTerminal()) return;
    // The first report ends the session; the channel's later failures (a
    // frame after frame that does not open) have nothing more to end.
    if (endRequested_ == generation) return;
    endRequested_ = generation;
    const std::string g = std::to_string(generation);
    if (state.isFailed()) {
        sessionLog().record("session", "channel failed generation=" + g + " error=" + state.reason());
        systemLog("Session channel failed generation=" + g + ": " + state.reason());
    } else {
        sessionLog().record("session", "channel cancelled generation=" + g);
        systemLog("Session channel cancelled generation=" + g);
    }
    endSession(generation, false);
}

void HostAdmission::pendingChannelState(const TransportState& state, uint64_t generation,
                                        const std::shared_ptr<MessageChannel>& channel) {
    if (generation != slots_->pendingGeneration() || channel != slots_->pendingChannel() || !state.isTerminal())
        return;
    clearPendingSession(false, true);
    if (const auto connected = hooks_.connectedDevice()) hooks_.setStatus("Connected to " + *connected);
}

void HostAdmission::clearPendingSession(bool stop, bool reRegisterRelay) {
    const bool wasRelay = slots_->clearPending(stop);
    scheduleAdmitNextWaitingDeck();
    // A relay deck that was turned away or gave up can reach the host again;
    // so can one whose registration a displaced relay candidate had used.
    if (reRegisterRelay) hooks_.relayCandidateLeft(wasRelay);
}

void HostAdmission::takeOver(HostSessionSlots::Connection connection, const std::string& status) {
    clearPendingSession(false, false);  // the channel keeps running
    replaceCurrentConnectionIfNeeded();
    activateSession(connection, status);
}

void HostAdmission::retire(const std::shared_ptr<MessageChannel>& channel, bool closeWhenSent) {
    retired_->retire(channel, closeWhenSent);
}

void HostAdmission::beginSession() {
    std::weak_ptr<HostAdmission> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = slots_->activeChannel();
    const uint64_t generation = slots_->generation();
    mainQueue_->async([weak, weakChannel, generation] {
        auto self = weak.lock();
        auto channel = weakChannel.lock();
        if (!self || !channel) return;
        if (generation != self->slots_->generation() || channel != self->slots_->activeChannel() ||
            !self->slots_->cipher())
            return;
        // A paired deck proved itself from this address: it keeps a place of its own there.
        const auto& active = self->slots_->activeConnection();
        self->waiting_->notePaired(HostWaitingConnections::peerOf(active.transport, active.isRelay));
        self->hooks_.sessionBegins(channel, generation);
    });
}

void HostAdmission::endSession(std::optional<uint64_t> generation, bool retireChannel) {
    std::weak_ptr<HostAdmission> weak = weak_from_this();
    mainQueue_->async([weak, generation, retireChannel] {
        if (auto self = weak.lock()) self->runEndSession(generation, retireChannel);
    });
}

void HostAdmission::runEndSession(std::optional<uint64_t> generation, bool retireChannel) {
    if (generation && *generation != slots_->generation()) return;
    // A session ends once. Its other reasons to end (a timeout, a failed
    // pairing, a second report of its channel) may still be queued behind the
    // first; the next admission starts a new generation that can end again.
    if (ended_ == slots_->generation()) return;
    ended_ = slots_->generation();
    platform::DiagnosticSink& log = sessionLog();

    slots_->cancelActiveTimeout();
    slots_->setPeerFingerprint(std::nullopt);
    hooks_.ending(Teardown::end);

    slots_->dropActiveTransports();
    if (const auto& channel = slots_->activeChannel()) {
        if (retireChannel) {
            // A connection that never authenticated is closed once its last answer has gone.
            retire(channel, !slots_->cipher());
        } else {
            detachAndStop(channel);
        }
    }
    slots_->dropActiveChannel();
    hooks_.activeChannelChanged();
    slots_->dropActivePairingAndCipher();

    hooks_.ended(Teardown::end);
    slots_->clearActiveRoute();

    scheduleAdmitNextWaitingDeck();
    log.record("session", "session ended generation=" + std::to_string(slots_->generation()));
    systemLog("Session ended generation=" + std::to_string(slots_->generation()));
}

void HostAdmission::replaceCurrentConnectionIfNeeded() {
    if (!slots_->activeChannel()) return;
    slots_->cancelActiveTimeout();
    slots_->setPeerFingerprint(std::nullopt);
    hooks_.ending(Teardown::replace);
    detachAndStop(slots_->activeChannel());
    slots_->dropActiveTransports();
    slots_->dropActivePairingAndCipher();
    hooks_.ended(Teardown::replace);
}

void HostAdmission::shutdown() {
    detachAndStop(slots_->activeChannel());
    slots_->cancelTimeouts();
    detachAndStop(slots_->pendingChannel());
    retired_->stopAll();
    waiting_->shutdown();
}

}  // namespace tavelo
