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
#include "host/session/HostController.h"

namespace tavelo {

namespace {

// A delay as a decimal number with its fraction, in the shortest form that
// reads back as the same value ("0.3", "3.0", "3.4123456789012").
std::string decimal(double seconds) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, seconds);
    std::string out(text, result.ptr);
    if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
    return out;
}

}  // namespace

void HostController::startRelayRegistration() {
    if (!started_ || relayChannel_ || pendingChannel_) return;
    relayRegisterWorkItem_.cancel();
    if (!env_.relayNetwork) return;  // built without the relay
    relayRegistrationOwed_ = false;
    relayRegistrationStartedUptime_ = env_.scheduler->clock()->uptime();

    const std::string room = PairingCrypto::fingerprint(identityKey().publicKey());
    auto transport = env_.relayNetwork->makeRegistration(*env_.scheduler, room);
    transport->setHelloSigner(RelayHelloSigning::identitySigner(identityKey()));
    std::weak_ptr<HostController> weak = weak_from_this();
    const std::shared_ptr<SerialQueue> main = mainQueue_;
    // The rejection and the failed state that follows it reach the main queue in that order.
    transport->setOnHelloRejected([weak, main](const RelayHelloRejection& rejection) {
        main->async([weak, rejection] {
            if (auto self = weak.lock()) self->relayHelloRejected(rejection);
        });
    });
    auto channel = MessageChannel::create(transport, *env_.scheduler);
    relayTransport_ = transport;
    relayChannel_ = channel;
    std::weak_ptr<MessageChannel> weakChannel = channel;
    transport->setOnHelloDelivered([weak, weakChannel, main] {
        main->async([weak, weakChannel] {
            auto self = weak.lock();
            auto live = weakChannel.lock();
            if (self && live && live == self->relayChannel_) self->setRelayRegistration(RelayRegistration::registered);
        });
    });
    channel->setOnState([weak, weakChannel, main](const TransportState& state) {
        main->async([weak, weakChannel, state] {
            auto self = weak.lock();
            auto live = weakChannel.lock();
            if (self && live) self->relayRegistrationState(state, live);
        });
    });
    channel->start();
    diagnosticLog_->record("relay", "registration started");
    systemLog("Relay registration started");
}

void HostController::stopRelayRegistration(const std::string& reason) {
    relayRegisterWorkItem_.cancel();
    if (relayChannel_) diagnosticLog_->record("relay", "registration discarded reason=" + reason);
    detachAndStop(std::exchange(relayChannel_, nullptr));
    relayTransport_.reset();
    updatePublished([](HostPublishedState& s) { s.relayOnline = false; });
    setRelayRegistration(RelayRegistration::notRegistered);
}

void HostController::setRelayRegistration(RelayRegistration state) {
    if (snapshot()->relayRegistration == state) return;
    updatePublished([state](HostPublishedState& s) { s.relayRegistration = state; });
}

void HostController::relayRegistrationState(const TransportState& state,
                                            const std::shared_ptr<MessageChannel>& channel) {
    if (!started_ || !channel || channel != relayChannel_) return;
    switch (state.kind()) {
        case TransportState::Kind::setup:
            return;
        case TransportState::Kind::ready:
            updatePublished([](HostPublishedState& s) { s.relayOnline = true; });
            setRelayRegistration(RelayRegistration::registered);
            relayRegistrationFailures_ = 0;
            preAuthLog_->record("relay", "peer joined registered room");
            systemLog("Relay peer joined; promoting session");
            promoteRelaySession();
            return;
        case TransportState::Kind::cancelled:
            updatePublished([](HostPublishedState& s) { s.relayOnline = false; });
            setRelayRegistration(RelayRegistration::notRegistered);
            diagnosticLog_->record("relay", "registration cancelled");
            systemLog("Relay registration cancelled");
            break;
        case TransportState::Kind::failed:
            updatePublished([](HostPublishedState& s) { s.relayOnline = false; });
            setRelayRegistration(RelayRegistration::notRegistered);
            diagnosticLog_->record("relay", "registration failed error=" + state.reason());
            systemLog("Relay registration failed: " + state.reason());
            break;
    }
    channel->stop();
    relayChannel_.reset();
    relayTransport_.reset();
    scheduleRelayReRegister(nextRelayRegistrationBackoff());
}

void HostController::promoteRelaySession() {
    if (!relayChannel_) return;
    auto channel = std::exchange(relayChannel_, nullptr);
    auto transport = std::exchange(relayTransport_, nullptr);
    if (channel_) {
        beginPendingSession(channel, nullptr, transport, true);
    } else {
        activateSession(channel, nullptr, transport, true, connectingStatus(true));
    }
}

void HostController::relayHelloRejected(const RelayHelloRejection& rejection) {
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
            setStatus("Warning: The internet relay rejected this Mac's registration (" + verdict +
                      "); remote decks cannot connect until it accepts one.");
            return;
        case RelayHelloVerdict::clockSkew:
            break;
    }
    std::string offsetText;
    if (rejection.relayTime) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                 env_.scheduler->clock()->now().time_since_epoch())
                                 .count();
        const uint64_t local = seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
        // Two's-complement difference read as a signed 64-bit number.
        const auto offset = static_cast<int64_t>(local - *rejection.relayTime);
        const uint64_t magnitude =
            offset >= 0 ? static_cast<uint64_t>(offset) : static_cast<uint64_t>(-(offset + 1)) + 1;
        offsetText = " (" + std::to_string(magnitude) + " s " + (offset < 0 ? "behind" : "ahead") + ")";
    }
    setStatus("Warning: The internet relay rejected this Mac because its clock is off" + offsetText +
              " \u2014 turn on automatic date & time in System Settings \u25B8 General \u25B8 Date & Time.");
}

double HostController::nextRelayRegistrationBackoff() {
    if (env_.scheduler->clock()->uptime() - relayRegistrationStartedUptime_ > relayBackoffResetAfter) {
        relayRegistrationFailures_ = 0;
    }
    const int step = std::min(relayRegistrationFailures_ + 1, relayBackoffSteps);
    relayRegistrationFailures_ = step;
    const double base = std::min(relayBackoffBase * std::pow(2.0, step - 1), relayBackoffCap);
    // j uniform on the closed interval [0.8, 1.2].
    const double unit = static_cast<double>(env_.random->nextU32()) / 4294967295.0;
    return base * (0.8 + 0.4 * unit);
}

void HostController::scheduleRelayReRegister(double delay) {
    if (!started_ || !env_.relayNetwork) return;
    std::weak_ptr<HostController> weak = weak_from_this();
    relayRegisterWorkItem_.schedule(*mainQueue_, delay, [weak] {
        if (auto self = weak.lock()) self->startRelayRegistration();
    });
    diagnosticLog_->record("relay", "registration retry scheduled delay=" + decimal(delay));
}

void HostController::startRelayUdpLane(const Bytes& bindToken) {
    const std::shared_ptr<RelayTransport> transport = currentRelayTransport_;
    if (!transport || !env_.relayNetwork) return;
    const uint64_t generation = ++relayUdpLaneGeneration_;
    if (auto old = std::exchange(relayUdpLane_, nullptr)) old->stop();
    auto lane = env_.relayNetwork->makeDatagramLane(bindToken, udpQueue_, env_.scheduler->clock());
    relayUdpLane_ = lane;

    std::weak_ptr<HostController> weak = weak_from_this();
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
            if (self && t && l) self->relayUdpLaneReady(generation, l, t);
        });
    };
    lane->onLost = [weak, weakTransport, weakLane, generation, main] {
        // Sending falls back to the WebSocket at once, before any main-thread work.
        if (auto t = weakTransport.lock()) t->detachDatagramLane();
        main->async([weak, weakLane, generation] {
            auto self = weak.lock();
            auto l = weakLane.lock();
            if (self && l) self->relayUdpLaneLost(generation, l);
        });
    };
    lane->start();
    diagnosticLog_->record("udp", "relay UDP lane starting generation=" + std::to_string(generation));
}

void HostController::relayUdpLaneReady(uint64_t generation, const std::shared_ptr<RelayUdpLane>& lane,
                                       const std::shared_ptr<RelayTransport>& transport) {
    if (generation != relayUdpLaneGeneration_ || lane != relayUdpLane_ || transport != currentRelayTransport_) return;
    std::weak_ptr<RelayUdpLane> weakLane = lane;
    transport->attachDatagramLane([weakLane](Bytes bytes) {
        if (auto l = weakLane.lock()) l->send(std::move(bytes));
    });
    diagnosticLog_->record("udp", "relay UDP lane ready generation=" + std::to_string(generation));
    systemLog("Relay UDP lane ready generation=" + std::to_string(generation));
}

void HostController::relayUdpLaneLost(uint64_t generation, const std::shared_ptr<RelayUdpLane>& lane) {
    if (generation != relayUdpLaneGeneration_ || lane != relayUdpLane_) return;
    diagnosticLog_->record("udp", "relay UDP lane lost generation=" + std::to_string(generation) +
                                      "; video falls back to WebSocket");
    // The stream goes on over the WebSocket from a key frame.
    streaming_->requestKeyframeIfStreaming();
}

}  // namespace tavelo
