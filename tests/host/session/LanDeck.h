/*
 * Plays the deck's side of a session so that a test can drive it and poll the outcome. The
 * constructor connects and starts the channel; hello() and pair() then send, and replies come back
 * through received(), which stores the acknowledgement or feeds the pairing. What the pairing
 * answers goes through handle(), which sends frames and installs the session cipher on completion.
 * One mutex guards the state shared by the channel callbacks and the accessors, and it is released
 * before anything is sent.
 */
#pragma once

// A deck built from the core library: the initiator of a LAN session, over a
// real TCP connection run by the given I/O context, its callbacks on `queue`.

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/channel/MessageChannel.h"
#include "core/net/NetworkTransport.h"
#include "core/secure/PairingCrypto.h"
#include "core/secure/PairingStateMachine.h"
#include "core/wire/HelloMessages.h"
#include "core/wire/SessionMessages.h"

namespace tavelo::test {

class LanDeck {
public:
    LanDeck(const std::string& host, uint16_t port, std::shared_ptr<SerialQueue> queue, Scheduler& scheduler,
            boost::asio::io_context& io)
        : identity_(IdentityKey::generate()) {
        transport_ = NWConnectionTransport::connect(host, port, std::move(queue), LanPlatform{io, nullptr, nullptr});
        channel_ = MessageChannel::create(transport_, scheduler);
        channel_->setOnState([this](const TransportState& s) {
            std::lock_guard guard(lock_);
            states_.push_back(s);
        });
        // Both handlers are set before start(), so no early state or message is missed.
        channel_->setOnMessage([this](const FrameHeader& header, ByteReader& reader) { received(header, reader); });
        channel_->start();
    }
    // The handlers capture this, so they are detached before the channel is stopped.
    ~LanDeck() {
        channel_->setOnState(nullptr);
        channel_->setOnMessage(nullptr);
        channel_->stop();
    }
    LanDeck(const LanDeck&) = delete;
    LanDeck& operator=(const LanDeck&) = delete;

    // Searches every state recorded so far, not just the latest, so ready() stays true after the
    // connection closes and can hold together with closed().
    bool ready() const { return has([](const TransportState& s) { return s == TransportState::ready(); }); }
    bool closed() const { return has([](const TransportState& s) { return s.isTerminal(); }); }
    std::optional<HelloAck> helloAck() const {
        std::lock_guard guard(lock_);
        return helloAck_;
    }
    bool paired() const {
        std::lock_guard guard(lock_);
        return paired_;
    }

    void hello(const std::string& name) { channel_->send(Hello{15, "iPad13,4", name, 0}); }
    void pair(const std::string& pin) {
        std::vector<PairingStateMachine::Event> events;
        {
            std::lock_guard guard(lock_);
            pairing_ = std::make_unique<PairingStateMachine>(PairingRole::initiator, PairMode::pin, pin,
                                                             PairingCrypto::pairingSalt(), identity_);
            // The pairing is stored before its first frames go out, so a quick reply finds it in
            // received().
            events = pairing_->start();
        }
        handle(events);
    }
    // Leaves the handlers attached, unlike the destructor, so a terminal state reported afterwards
    // still shows in closed().
    void stop() { channel_->stop(); }

private:
    template <typename Predicate>
    bool has(Predicate predicate) const {
        std::lock_guard guard(lock_);
        return std::any_of(states_.begin(), states_.end(), predicate);
    }
    void received(const FrameHeader& header, ByteReader& reader) {
        std::vector<PairingStateMachine::Event> events;
        {
            std::lock_guard guard(lock_);
            if (header.type == MessageType::helloAck) {
                helloAck_ = HelloAck::decode(reader);
                return;
            }
            // Messages that arrive before pair() has been called are dropped.
            if (!pairing_) return;
            events = pairing_->receive(header, reader);
        }
        handle(events);
    }
    // Call without holding lock_: the completion branch takes it, and the mutex is not recursive.
    // Events are handled in order, so frames listed ahead of the completion are sent before the
    // cipher is installed.
    void handle(const std::vector<PairingStateMachine::Event>& events) {
        for (const auto& event : events) {
            if (const auto* send = std::get_if<PairingStateMachine::Send>(&event)) {
                channel_->sendRawReliable(send->frame);
            } else if (const auto* done = std::get_if<PairingStateMachine::Completed>(&event)) {
                channel_->installCipher(std::make_shared<SessionCipher>(done->success.sessionKey, true));
                // Set after the cipher is installed, so a test that sees paired() can count on the
                // cipher being in place.
                std::lock_guard guard(lock_);
                paired_ = true;
            }
        }
    }

    // Generated once per deck, so calling pair() again presents the same identity.
    IdentityKey identity_;
    std::shared_ptr<NWConnectionTransport> transport_;
    std::shared_ptr<MessageChannel> channel_;
    mutable std::mutex lock_;
    std::unique_ptr<PairingStateMachine> pairing_;
    std::vector<TransportState> states_;
    std::optional<HelloAck> helloAck_;
    bool paired_ = false;
};

}  // namespace tavelo::test
