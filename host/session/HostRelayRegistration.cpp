// The host's registration at the internet relay: one WebSocket in the host
// role whose room is the identity fingerprint, promoted to a session when a
// deck joins, renewed with a jittered backoff when it fails; and the relay
// datagram lane of a paired relay session.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "core/secure/PairingCrypto.h"
#include "core/relay/RelayHelloSigning.h"
#include "host/session/DetachAndStop.h"
#include "host/session/HostRelayRegistration.h"

namespace tavelo {

namespace {

// A delay as a decimal number with its fraction, in the shortest form that
// reads back as the same value ("0.3", "3.0", "3.4123456789012").
std::string decimal(double seconds) {
    char text[64];
    // The plain overload of to_chars picks the shortest text that round-trips, at most a few dozen
    // characters for a double, so the 64-byte buffer suffices. It writes no terminator, hence the
    // string built from the end pointer.
    const auto result = std::to_chars(text, text + sizeof text, seconds);
    std::string out(text, result.ptr);
    // A whole number comes out bare, so 3.0 gives "3" and gets ".0" added. Text with an exponent
    // is left alone, and the "n" in the set keeps "inf" and "nan" from becoming "inf.0" and
    // "nan.0".
    if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
    return out;
}

}  // namespace

std::shared_ptr<HostRelayRegistration> HostRelayRegistration::create(
    std::shared_ptr<Scheduler> scheduler, std::shared_ptr<RandomSource> random,
    std::shared_ptr<HostRelayNetwork> relayNetwork, std::shared_ptr<SerialQueue> udpQueue,
    std::shared_ptr<HostDiagnosticLog> diagnosticLog, std::shared_ptr<platform::DiagnosticSink> preAuthLog,
    std::function<void(const std::string&)> systemLog, Hooks hooks) {
    // The object must be owned by a shared_ptr from the beginning: start(), scheduleReRegister()
    // and startLane() take weak_from_this(), which is empty without such an owner, and their
    // callbacks would then do nothing.
    return std::shared_ptr<HostRelayRegistration>(new HostRelayRegistration(
        std::move(scheduler), std::move(random), std::move(relayNetwork), std::move(udpQueue),
        std::move(diagnosticLog), std::move(preAuthLog), std::move(systemLog), std::move(hooks)));
}

// mainQueue_ is read through the member scheduler_, because the parameter of that type has already
// been moved from. This relies on scheduler_ being declared before mainQueue_ in the class.
HostRelayRegistration::HostRelayRegistration(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<RandomSource> random,
                                             std::shared_ptr<HostRelayNetwork> relayNetwork,
                                             std::shared_ptr<SerialQueue> udpQueue,
                                             std::shared_ptr<HostDiagnosticLog> diagnosticLog,
                                             std::shared_ptr<platform::DiagnosticSink> preAuthLog,
                                             std::function<void(const std::string&)> systemLog, Hooks hooks)
    : scheduler_(std::move(scheduler)),
      mainQueue_(scheduler_->mainQueue()),
      random_(std::move(random)),
      relayNetwork_(std::move(relayNetwork)),
      udpQueue_(std::move(udpQueue)),
      diagnosticLog_(std::move(diagnosticLog)),
      preAuthLog_(std::move(preAuthLog)),
      systemLog_(std::move(systemLog)),
      hooks_(std::move(hooks)) {}

void HostRelayRegistration::start() {
    // Calling this again is harmless while a registration is in place. It also means that whoever
    // wants a new registration must clear channel_ first, as the failure path and promote() do.
    if (!hooks_.started() || channel_) return;
    // A direct call overtakes a waiting retry, which would otherwise fire later for nothing.
    registerWorkItem_.cancel();
    if (!relayNetwork_) return;  // built without the relay
    owed_ = false;
    // nextBackoff() measures from here how long this attempt lasted.
    startedUptime_ = scheduler_->clock()->uptime();

    const std::string room = PairingCrypto::fingerprint(hooks_.identityKey().publicKey());
    auto transport = relayNetwork_->makeRegistration(*scheduler_, room);
    transport->setHelloSigner(RelayHelloSigning::identitySigner(hooks_.identityKey()));
    // The transport and channel, which this object owns, keep the handlers below. Strong captures
    // would close an ownership cycle, so each handler locks a weak pointer when it runs.
    std::weak_ptr<HostRelayRegistration> weak = weak_from_this();
    // Captured by value so that a handler can post without touching this object. The members are
    // read only in the posted part, which runs on the main queue.
    const std::shared_ptr<SerialQueue> main = mainQueue_;
    // The rejection and the failed state that follows it reach the main queue in that order.
    transport->setOnHelloRejected([weak, main](const RelayHelloRejection& rejection) {
        main->async([weak, rejection] {
            if (auto self = weak.lock()) self->helloRejected(rejection);
        });
    });
    auto channel = MessageChannel::create(transport, *scheduler_);
    // Both members are set before channel->start(), since the posted handlers compare their
    // channel with channel_ and drop the report if it differs.
    transport_ = transport;
    channel_ = channel;
    std::weak_ptr<MessageChannel> weakChannel = channel;
    transport->setOnHelloDelivered([weak, weakChannel, main] {
        main->async([weak, weakChannel] {
            auto self = weak.lock();
            auto live = weakChannel.lock();
            // By the time this runs the channel may have been promoted, stopped or replaced; a
            // late report from it must not mark the present registration as registered.
            if (self && live && live == self->channel_) self->hooks_.publishRegistered(true);
        });
    });
    channel->setOnState([weak, weakChannel, main](const TransportState& state) {
        // What a deck sends as soon as it has joined waits until its
        // connection has a place and handlers there (see promote()).
        if (state.kind() == TransportState::Kind::ready) {
            // The hold is set directly in the state handler, not in the posted block. Between the
            // two, messages could already arrive and find no session handlers.
            if (auto live = weakChannel.lock()) live->holdDelivery();
        }
        main->async([weak, weakChannel, state] {
            auto self = weak.lock();
            auto live = weakChannel.lock();
            if (self && live) self->registrationState(state, live);
        });
    });
    channel->start();
    diagnosticLog_->record("relay", "registration started");
    systemLog("Relay registration started");
}

// Ends the registration without arranging another; a later start() is needed. The failure count
// and the datagram lane are left as they are.
void HostRelayRegistration::stop(const std::string& reason) {
    registerWorkItem_.cancel();
    if (channel_) diagnosticLog_->record("relay", "registration discarded reason=" + reason);
    detachAndStop(std::exchange(channel_, nullptr));
    transport_.reset();
    hooks_.publishOnline(false);
    hooks_.publishRegistered(false);
}

void HostRelayRegistration::registrationState(const TransportState& state,
                                            const std::shared_ptr<MessageChannel>& channel) {
    // The state was posted earlier, so its channel may no longer be the current one. Without this
    // check, a late failure of an old channel would tear down its successor and schedule a
    // needless retry.
    if (!hooks_.started() || !channel || channel != channel_) return;
    switch (state.kind()) {
        case TransportState::Kind::setup:
            return;
        case TransportState::Kind::ready:
            hooks_.publishOnline(true);
            hooks_.publishRegistered(true);
            // A deck that joined proves the registration worked, so the next failure starts again
            // from the shortest backoff.
            failures_ = 0;
            preAuthLog_->record("relay", "peer joined registered room");
            systemLog("Relay peer joined; promoting session");
            promote();
            return;
        case TransportState::Kind::cancelled:
            hooks_.publishOnline(false);
            hooks_.publishRegistered(false);
            diagnosticLog_->record("relay", "registration cancelled");
            systemLog("Relay registration cancelled");
            break;
        case TransportState::Kind::failed:
            hooks_.publishOnline(false);
            hooks_.publishRegistered(false);
            diagnosticLog_->record("relay", "registration failed error=" + state.reason());
            systemLog("Relay registration failed: " + state.reason());
            break;
    }
    // Cancelled and failed both end here. channel_ has to be cleared before the retry fires, or
    // start() would see a registration in place and return at once.
    channel->stop();
    channel_.reset();
    transport_.reset();
    scheduleReRegister(nextBackoff());
}

void HostRelayRegistration::promote() {
    if (!channel_) return;
    // Emptying the members first hands the connection over: from now on its state changes fail the
    // check in registrationState(), and stop() no longer reaches it. It also lets the hook start a
    // new registration itself, in which case channel_ is set again and no retry is scheduled
    // below.
    auto channel = std::exchange(channel_, nullptr);
    auto transport = std::exchange(transport_, nullptr);
    hooks_.peerJoined(channel, std::move(transport));
    // Releases what was held since the ready state, and must follow peerJoined, which gives the
    // connection its handlers.
    channel->resumeDelivery();
    // However long this deck takes to pair, or never does, the next deck finds
    // the host in the room.
    if (!channel_) scheduleReRegister(reRegisterAfterJoin);
}

// Only logs and sets the status text. The retry comes from the failed state that follows, through
// registrationState().
void HostRelayRegistration::helloRejected(const RelayHelloRejection& rejection) {
    const std::string verdict(wireText(rejection.verdict));
    diagnosticLog_->record("relay", "hello rejected code=" + verdict + " message=" + rejection.message);
    systemLog("Relay rejected hello: " + verdict + " (" + rejection.message + ")");
    switch (rejection.verdict) {
        case RelayHelloVerdict::unsignedHello:
        case RelayHelloVerdict::signedHello:
            return;
        case RelayHelloVerdict::malformed:
        case RelayHelloVerdict::roomMismatch:
        case RelayHelloVerdict::badSignature:
            hooks_.setStatus("Warning: The internet relay rejected this Mac's registration (" + verdict +
                      "); remote decks cannot connect until it accepts one.");
            return;
        case RelayHelloVerdict::clockSkew:
            break;
    }
    // Stays empty when the relay sent no time, and the warning then gives no amount.
    std::string offsetText;
    if (rejection.relayTime) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 scheduler_->clock()->now().time_since_epoch())
                                 .count();
        const uint64_t local = seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
        // Two's-complement difference read as a signed 64-bit number.
        const auto offset = static_cast<int64_t>(local - *rejection.relayTime);
        // With local 1000 and relay 1090 the offset is -90, and -(-90 + 1) + 1 gives 90, shown as
        // "90 s behind". Adding one before negating avoids overflow at the smallest 64-bit value,
        // which has no positive counterpart.
        const uint64_t magnitude =
            offset >= 0 ? static_cast<uint64_t>(offset) : static_cast<uint64_t>(-(offset + 1)) + 1;
        offsetText = " (" + std::to_string(magnitude) + " s " + (offset < 0 ? "behind" : "ahead") + ")";
    }
    hooks_.setStatus("Warning: The internet relay rejected this Mac because its clock is off" + offsetText +
              " \u2014 turn on automatic date & time in System Settings \u25B8 General \u25B8 Date & Time.");
}

// Gives the delay before the next attempt and counts the failure. The base doubles with each
// consecutive failure, so the first three use 1, 2 and 4 times backoffBase, up to backoffCap.
double HostRelayRegistration::nextBackoff() {
    // An attempt that lasted longer than backoffResetAfter counts as having worked, so its end is
    // treated as a first failure.
    if (scheduler_->clock()->uptime() - startedUptime_ > backoffResetAfter) {
        failures_ = 0;
    }
    // Capping the count keeps the exponent bounded however long the relay stays unreachable.
    const int step = std::min(failures_ + 1, backoffSteps);
    failures_ = step;
    const double base = std::min(backoffBase * std::pow(2.0, step - 1), backoffCap);
    // j uniform on the closed interval [0.8, 1.2].
    const double unit = static_cast<double>(random_->nextU32()) / 4294967295.0;
    // A draw of 0 gives 0.8 times the base and the largest draw 1.2 times. The jitter comes after
    // the cap, so a delay can exceed backoffCap by up to a fifth.
    return base * (0.8 + 0.4 * unit);
}

void HostRelayRegistration::scheduleReRegister(double delay) {
    if (!hooks_.started() || !relayNetwork_) return;
    std::weak_ptr<HostRelayRegistration> weak = weak_from_this();
    // start() checks its conditions again when the timer fires, so a retry that has become
    // unnecessary does nothing.
    registerWorkItem_.schedule(*mainQueue_, delay, [weak] {
        if (auto self = weak.lock()) self->start();
    });
    diagnosticLog_->record("relay", "registration retry scheduled delay=" + decimal(delay));
}

void HostRelayRegistration::startLane(const Bytes& bindToken) {
    // A lane belongs to a relay session; without a session transport there is nothing to feed, and
    // the present lane stays untouched.
    const std::shared_ptr<RelayTransport> transport = hooks_.sessionTransport();
    if (!transport || !relayNetwork_) return;
    // Each lane carries its own number. If lane 4 reports a loss just as lane 5 starts, the posted
    // laneLost(4) no longer matches and is dropped.
    const uint64_t generation = ++laneGeneration_;
    if (auto old = std::exchange(lane_, nullptr)) old->stop();
    auto lane = relayNetwork_->makeDatagramLane(bindToken, udpQueue_, scheduler_->clock());
    lane_ = lane;

    std::weak_ptr<HostRelayRegistration> weak = weak_from_this();
    std::weak_ptr<RelayTransport> weakTransport = transport;
    std::weak_ptr<RelayUdpLane> weakLane = lane;
    const std::shared_ptr<SerialQueue> main = mainQueue_;
    // Datagrams go straight to the transport, without the main thread.
    lane->onReceive = [weakTransport](Bytes bytes) {
        if (auto t = weakTransport.lock()) t->deliverDatagram(std::move(bytes));
    };
    lane->onReady = [weak, weakTransport, weakLane, generation, main] {
        main->async([weak, weakTransport, weakLane, generation] {
            auto self = weak.lock();
            auto t = weakTransport.lock();
            auto l = weakLane.lock();
            if (self && t && l) self->laneReady(generation, l, t);
        });
    };
    lane->onLost = [weak, weakTransport, weakLane, generation, main] {
        // Sending falls back to the WebSocket at once, before any main-thread work.
        if (auto t = weakTransport.lock()) t->detachDatagramLane();
        main->async([weak, weakLane, generation] {
            auto self = weak.lock();
            auto l = weakLane.lock();
            if (self && l) self->laneLost(generation, l);
        });
    };
    lane->start();
    diagnosticLog_->record("udp", "relay UDP lane starting generation=" + std::to_string(generation));
}

void HostRelayRegistration::laneReady(uint64_t generation, const std::shared_ptr<RelayUdpLane>& lane,
                                       const std::shared_ptr<RelayTransport>& transport) {
    // Besides the lane, the session may have changed while the call was queued; attaching then
    // would tie the lane to a transport no longer in use.
    if (generation != laneGeneration_ || lane != lane_ || transport != hooks_.sessionTransport()) return;
    std::weak_ptr<RelayUdpLane> weakLane = lane;
    // The transport keeps this function, so it holds the lane weakly and does not prolong its
    // life.
    transport->attachDatagramLane([weakLane](Bytes bytes) {
        if (auto l = weakLane.lock()) l->send(std::move(bytes));
    });
    diagnosticLog_->record("udp", "relay UDP lane ready generation=" + std::to_string(generation));
    systemLog("Relay UDP lane ready generation=" + std::to_string(generation));
}

void HostRelayRegistration::laneLost(uint64_t generation, const std::shared_ptr<RelayUdpLane>& lane) {
    // Sending has already left the lane in the onLost handler; a stale report must not make the
    // current session restart its stream.
    if (generation != laneGeneration_ || lane != lane_) return;
    diagnosticLog_->record("udp", "relay UDP lane lost generation=" + std::to_string(generation) +
                                      "; video falls back to WebSocket");
    // The stream goes on over the WebSocket from a key frame.
    hooks_.laneLost();
}

void HostRelayRegistration::stopLane() {
    // Raised even when there is no lane, so that ready or lost reports already queued are ignored.
    ++laneGeneration_;
    if (auto lane = std::exchange(lane_, nullptr)) lane->stop();
}

void HostRelayRegistration::discardForRebuild() {
    registerWorkItem_.cancel();
    // The discarded registration reports nothing.
    if (auto relay = std::exchange(channel_, nullptr)) {
        // Handlers are removed before stop(), so that stopping does not call back into them.
        // Unlike stop(), this writes no diagnostic line.
        relay->setOnState(nullptr);
        relay->setOnMessage(nullptr);
        relay->stop();
    }
    transport_.reset();
    hooks_.publishOnline(false);
    hooks_.publishRegistered(false);
}

void HostRelayRegistration::shutdown() {
    registerWorkItem_.cancel();
    // Publishes nothing, unlike stop(), and leaves the channel and lane pointers in place.
    detachAndStop(channel_);
    if (lane_) {
        lane_->onReceive = nullptr;
        lane_->onReady = nullptr;
        lane_->stop();
    }
}

}  // namespace tavelo
