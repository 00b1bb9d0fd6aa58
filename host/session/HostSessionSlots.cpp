// The active and the pending connection, their time limits and the marks of
// the last inbound frame.
#include "host/session/HostSessionSlots.h"

#include <chrono>
#include <utility>

#include "host/session/DetachAndStop.h"

namespace tavelo {

// The slots must be owned by a shared_ptr, since each time limit takes a weak reference to them
// through weak_from_this().
std::shared_ptr<HostSessionSlots> HostSessionSlots::create(std::shared_ptr<Scheduler> scheduler,
                                                           std::shared_ptr<platform::DiagnosticSink> log,
                                                           std::function<void(const std::string&)> systemLog,
                                                           Hooks hooks) {
    return std::shared_ptr<HostSessionSlots>(
        new HostSessionSlots(std::move(scheduler), std::move(log), std::move(systemLog), std::move(hooks)));
}

// scheduler_ is declared before mainQueue_ and so is initialized first. The queue is read from the
// member because the parameter has already been moved from.
HostSessionSlots::HostSessionSlots(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<platform::DiagnosticSink> log,
                                   std::function<void(const std::string&)> systemLog, Hooks hooks)
    : scheduler_(std::move(scheduler)),
      mainQueue_(scheduler_->mainQueue()),
      log_(std::move(log)),
      systemLog_(std::move(systemLog)),
      hooks_(std::move(hooks)) {}

// Uses the same timer slot as armPairingTimeout, so the active connection has one time limit at a
// time. The callback holds only weak references and keeps neither the slots nor the channel alive.
void HostSessionSlots::armHelloTimeout(uint64_t generation, const std::shared_ptr<MessageChannel>& channel) {
    std::weak_ptr<HostSessionSlots> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = channel;
    activeTimeout_.schedule(*mainQueue_, helloTimeout, [weak, weakChannel, generation] {
        auto self = weak.lock();
        auto live = weakChannel.lock();
        if (!self || !live) return;
        // Both the generation and the channel must still match, so a limit armed for an earlier
        // connection cannot end its successor.
        if (generation != self->generation_ || live != self->active_.connection.channel) return;
        if (self->active_.pairing || self->active_.cipher) return;  // a Hello has started pairing
        // The cast makes the log read "15"; to_string of the double would give "15.000000".
        const auto seconds = std::to_string(static_cast<int>(helloTimeout));
        self->log_->record("session",
                           "no Hello within " + seconds + "s; closing generation=" + std::to_string(generation));
        self->systemLog("No Hello within " + seconds + "s; closing generation=" + std::to_string(generation));
        // Only reports the timeout. The active slot stays filled until the hook's owner tears it
        // down.
        self->hooks_.helloTimedOut(generation);
    });
}

// A pairing in progress does not stop this limit, unlike the Hello's. Only a cipher, set by seal,
// does.
void HostSessionSlots::armPairingTimeout(uint64_t generation, const std::shared_ptr<MessageChannel>& channel) {
    std::weak_ptr<HostSessionSlots> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = channel;
    activeTimeout_.schedule(*mainQueue_, activePairingTimeout, [weak, weakChannel, generation] {
        auto self = weak.lock();
        auto live = weakChannel.lock();
        if (!self || !live) return;
        if (generation != self->generation_ || live != self->active_.connection.channel || self->active_.cipher) return;
        const auto seconds = std::to_string(static_cast<int>(activePairingTimeout));
        self->log_->record("session", "pairing not finished within " + seconds +
                                          "s; closing generation=" + std::to_string(generation));
        self->systemLog("Pairing not finished within " + seconds +
                        "s; closing generation=" + std::to_string(generation));
        // Dropped before the hook runs, so activeIsPairing() is already false there and control
        // frames no longer reach this pairing.
        self->active_.pairing.reset();
        self->hooks_.pairingTimedOut(generation);
    });
}

// The channel alone identifies the candidate here, and the hook carries no generation.
void HostSessionSlots::armPendingTimeout(double seconds, const std::shared_ptr<MessageChannel>& channel) {
    std::weak_ptr<HostSessionSlots> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = channel;
    pendingTimeout_.schedule(*mainQueue_, seconds, [weak, weakChannel] {
        auto self = weak.lock();
        auto live = weakChannel.lock();
        if (!self || !live || live != self->pending_.connection.channel) return;
        self->log_->record("session", "pending connection timed out");
        self->hooks_.pendingTimedOut();
    });
}

// The two uptime marks are left as they are: beginPending and beginPendingPairing set them anew.
// With `stop` false the channel is only let go, and runs on for whoever else holds it.
bool HostSessionSlots::clearPending(bool stop) {
    pendingTimeout_.cancel();
    // Must come before the reset below, which gives up the slot's pointer to the channel.
    if (stop) detachAndStop(pending_.connection.channel);
    pending_.connection.channel.reset();
    pending_.connection.transport.reset();
    pending_.connection.relayTransport.reset();
    pending_.hello.reset();
    pending_.clientName = defaultDeckName;
    pending_.pairing.reset();
    pending_.pairingReceivedBegin = false;
    pending_.pairingUnderway = false;
    // Hands back the old route and clears it in one step, so the caller learns it after the slot
    // is already empty.
    return std::exchange(pending_.connection.isRelay, false);
}

// Does not advance the generation or arm a time limit; those are separate calls.
void HostSessionSlots::activate(Connection connection) {
    active_.connection = std::move(connection);
    active_.pairing.reset();
    active_.cipher.reset();
    active_.peerFingerprint.reset();
}

// The flag is cleared with each new pairing. Left set, it would make renewPairingsAwaitingBegin
// skip a pairing that has not begun.
void HostSessionSlots::beginActivePairing(std::unique_ptr<PairingStateMachine> pairing) {
    active_.pairing = std::move(pairing);
    active_.pairingReceivedBegin = false;
}

// Needs a pairing in the slot; HostController::message checks activeIsPairing() first.
std::vector<PairingStateMachine::Event> HostSessionSlots::activePairingReceive(const FrameHeader& header,
                                                                               ByteReader& reader) {
    if (header.type == MessageType::pairBegin) active_.pairingReceivedBegin = true;
    return active_.pairing->receive(header, reader);
}

// From here cipher() is set, which sends frames in HostController::message on to the live session
// and disarms the pairing limit's check. The pairing itself stays: control frames go to it until
// endActivePairing.
void HostSessionSlots::seal(std::shared_ptr<SessionCipher> cipher) {
    active_.cipher = std::move(cipher);
    if (active_.connection.channel) active_.connection.channel->installCipher(active_.cipher);
    if (active_.connection.relayTransport) active_.connection.relayTransport->allowFullMessageSize();
}

// Leaves the channel and the relay flag in place, since the teardown drops those in steps of their
// own.
void HostSessionSlots::dropActiveTransports() {
    active_.connection.relayTransport.reset();
    active_.connection.transport.reset();
}

void HostSessionSlots::dropActivePairingAndCipher() {
    active_.pairing.reset();
    active_.cipher.reset();
}

// The counter is raised before it is returned, so the first candidate gets 1 and 0 never names
// one. The pairing flags are left to beginPendingPairing.
uint64_t HostSessionSlots::beginPending(Connection connection) {
    const uint64_t generation = ++pendingGeneration_;
    pending_.connection = std::move(connection);
    pending_.hello.reset();
    pending_.clientName = defaultDeckName;
    pending_.pairing.reset();
    pending_.sinceUptime = scheduler_->clock()->uptime();
    return generation;
}

void HostSessionSlots::notePendingHello(Hello hello) {
    // The name is read first, because the next line moves the Hello away.
    pending_.clientName = deckNameOf(hello);
    pending_.hello = std::move(hello);
}

// A Hello counts without a time limit. Without one the grace decides: a candidate placed at uptime
// 100.0 can still count at 102.9 but not at 103.0.
bool HostSessionSlots::pendingDeckIsAsking() const {
    const auto& transport = pending_.connection.transport;
    if (pending_.hello) return true;
    const bool withinGrace = scheduler_->clock()->uptime() - pending_.sinceUptime < helloGrace;
    // A relay deck's bytes cannot be seen before its frames: one that has
    // just joined counts as asking for the same grace.
    if (pending_.connection.isRelay) return withinGrace;
    return transport && transport->peerHasSent() && withinGrace;
}

// With pairing offered at uptime 50.0, the candidate is idle from 52.0 on. One frame to its
// pairing sets pairingUnderway and ends that for good, however long it then stays silent.
bool HostSessionSlots::pendingCandidateIsIdle() const {
    return pending_.connection.channel && pending_.pairing && !pending_.pairingUnderway &&
           scheduler_->clock()->uptime() - pending_.pairingOfferedUptime >= idlePendingGrace;
}

// The order matters: a silent connection leaves the place open before idleness is considered. A
// deck that said Hello but has not yet been offered pairing is not idle, so its place is taken.
HostSessionSlots::PendingPlace HostSessionSlots::pendingPlaceForDeckInLine() const {
    if (!pending_.connection.channel || !pendingDeckIsAsking()) return PendingPlace::open;
    return pendingCandidateIsIdle() ? PendingPlace::givesWay : PendingPlace::taken;
}

void HostSessionSlots::beginPendingPairing(std::unique_ptr<PairingStateMachine> pairing) {
    pending_.pairing = std::move(pairing);
    pending_.pairingReceivedBegin = false;
    pending_.pairingUnderway = false;
    pending_.pairingOfferedUptime = scheduler_->clock()->uptime();
}

// Any frame handed over marks the pairing as underway, but only PairBegin fixes its secret. The
// first flag protects the place in line, the second protects against renewal.
std::vector<PairingStateMachine::Event> HostSessionSlots::pendingPairingReceive(const FrameHeader& header,
                                                                                ByteReader& reader) {
    pending_.pairingUnderway = true;
    if (header.type == MessageType::pairBegin) pending_.pairingReceivedBegin = true;
    return pending_.pairing->receive(header, reader);
}

bool HostSessionSlots::renewPairingsAwaitingBegin(
    const std::function<std::unique_ptr<PairingStateMachine>(bool isRelay)>& make) {
    // A pairing that has received PairBegin keeps the secret it started with.
    bool renewedActive = false;
    if (active_.pairing && !active_.pairingReceivedBegin) {
        active_.pairing = make(active_.connection.isRelay);
        renewedActive = true;
    }
    // The offer time is not touched, so a renewal does not give a silent candidate a fresh idle
    // grace. Its rebuilding is not part of the return value.
    if (pending_.pairing && !pending_.pairingReceivedBegin) pending_.pairing = make(pending_.connection.isRelay);
    return renewedActive;
}

// The clocks are read before the lock, and both marks are written under it together, so looksStale
// never pairs the uptime of one frame with the date of another.
void HostSessionSlots::noteInbound() {
    const auto clock = scheduler_->clock();
    const double uptime = clock->uptime();
    const WallTime now = clock->now();
    std::lock_guard guard(inboundLock_);
    lastInboundUptime_ = uptime;
    lastInboundDate_ = now;
}

WallTime HostSessionSlots::lastInboundDate() const {
    std::lock_guard guard(inboundLock_);
    return lastInboundDate_;
}

bool HostSessionSlots::looksStale(bool connected) const {
    if (!connected || !active_.connection.channel) return false;
    // A deck whose reading the host holds is busy sending: its heartbeats
    // wait behind its own records.
    if (active_.connection.channel->deliveryHeld()) return false;
    const auto clock = scheduler_->clock();
    double lastUptime = 0;
    WallTime lastDate{};
    {
        std::lock_guard guard(inboundLock_);
        lastUptime = lastInboundUptime_;
        lastDate = lastInboundDate_;
    }
    // Either clock is enough. A gap of exactly 6.0 s is not stale yet, 6.1 s is; a wall clock set
    // back gives a smaller or negative gap and leaves the decision to uptime.
    if (clock->uptime() - lastUptime > staleSessionSeconds) return true;
    return std::chrono::duration<double>(clock->now() - lastDate).count() > staleSessionSeconds;
}

// Stops the timers only; both slots keep their connections.
void HostSessionSlots::cancelTimeouts() {
    pendingTimeout_.cancel();
    activeTimeout_.cancel();
}

}  // namespace tavelo
