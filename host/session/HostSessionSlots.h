#pragma once

// The session slots: the active connection (its channel, transports, pairing,
// cipher and deck identity) and the pending candidate that may take its place,
// each under a generation that outdates every callback of an earlier one; the
// time limits of both (Hello within 15 s, pairing within 90 s, the pending
// candidate's own); and the marks of the active channel's last inbound frame
// that tell a silent session. Uses no other part: the controller fills and
// empties the slots and is told when a time limit ends a connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/runtime/Scheduler.h"
#include "base/runtime/WorkItemSlot.h"
#include "core/channel/MessageChannel.h"
#include "core/net/NetworkTransport.h"
#include "core/relay/RelayTransport.h"
#include "core/secure/PairingStateMachine.h"
#include "core/secure/SessionCipher.h"
#include "core/wire/HelloMessages.h"
#include "platform/DiagnosticSink.h"

namespace tavelo {

class HostSessionSlots : public std::enable_shared_from_this<HostSessionSlots> {
public:
    // A pending candidate that was offered pairing and has sent nothing since
    // is given this long before the next deck in line may take its place; one
    // that has begun pairing keeps it.
    static constexpr double idlePendingGrace = 2.0;
    static constexpr double helloTimeout = 15.0;
    // An active candidate that said Hello must finish pairing within this time,
    // as a pending one must.
    static constexpr double activePairingTimeout = 90.0;
    static constexpr double pendingAdmissionTimeout = 45.0;
    static constexpr double staleSessionSeconds = 6.0;
    static constexpr const char* defaultDeckName = "iPad";

    // The connection whose deck the host serves, or is about to.
    struct Active {
        std::shared_ptr<MessageChannel> channel;
        std::shared_ptr<NWConnectionTransport> transport;  // a LAN connection
        std::shared_ptr<RelayTransport> relayTransport;    // a relay connection
        bool isRelay = false;
        std::unique_ptr<PairingStateMachine> pairing;
        bool pairingReceivedBegin = false;
        std::shared_ptr<SessionCipher> cipher;
        std::optional<std::string> peerFingerprint;
    };
    // A second connection while the active one is in use.
    struct Pending {
        std::shared_ptr<MessageChannel> channel;
        std::shared_ptr<NWConnectionTransport> transport;
        std::shared_ptr<RelayTransport> relayTransport;
        bool isRelay = false;
        std::optional<Hello> hello;
        std::string clientName = defaultDeckName;
        std::unique_ptr<PairingStateMachine> pairing;
        bool pairingReceivedBegin = false;
        bool pairingUnderway = false;       // it sent a pairing frame
        double pairingOfferedUptime = 0;    // when it was offered pairing
    };

    struct Hooks {
        // No Hello within 15 s of activation: the connection of `generation` is to end.
        std::function<void(uint64_t generation)> helloTimedOut;
        // Said Hello but did not pair in time (its pairing is gone already):
        // the connection of `generation` is to end and be retired.
        std::function<void(uint64_t generation)> pairingTimedOut;
        // The pending candidate ran out of time.
        std::function<void()> pendingTimedOut;
    };

    // Main queue and clock of `scheduler`; `log` takes the time-limit lines (a
    // peer causes them before it authenticates).
    static std::shared_ptr<HostSessionSlots> create(std::shared_ptr<Scheduler> scheduler,
                                                    std::shared_ptr<platform::DiagnosticSink> log,
                                                    std::function<void(const std::string&)> systemLog, Hooks hooks);
    HostSessionSlots(const HostSessionSlots&) = delete;
    HostSessionSlots& operator=(const HostSessionSlots&) = delete;

    Active& active() { return active_; }
    const Active& active() const { return active_; }
    Pending& pending() { return pending_; }
    const Pending& pending() const { return pending_; }

    // A new generation of the active slot; every callback of an earlier one is outdated.
    uint64_t nextGeneration() { return ++generation_; }
    uint64_t generation() const { return generation_; }
    uint64_t nextPendingGeneration() { return ++pendingGeneration_; }
    uint64_t pendingGeneration() const { return pendingGeneration_; }

    // Ends the active connection unless a Hello has started pairing within 15 s.
    void armHelloTimeout(uint64_t generation, const std::shared_ptr<MessageChannel>& channel);
    // Replaces the Hello's time limit: the connection must be encrypted within 90 s.
    void armPairingTimeout(uint64_t generation, const std::shared_ptr<MessageChannel>& channel);
    // Pairing success and every teardown end the active slot's time limit.
    void cancelActiveTimeout() { activeTimeout_.cancel(); }
    // (Re)arms the pending candidate's time limit.
    void armPendingTimeout(double seconds, const std::shared_ptr<MessageChannel>& channel);
    // Empties the pending slot, stopping its channel when asked (its handlers
    // removed first); returns whether the candidate came through the relay.
    bool clearPending(bool stop);

    // Any thread: notes an inbound frame of the active channel.
    void noteInbound();
    WallTime lastInboundDate() const;
    // A live session (`connected`, with a channel) silent for more than 6 s by
    // uptime or by wall clock.
    bool looksStale(bool connected) const;

    // The teardown: both time limits end.
    void cancelTimeouts();

private:
    HostSessionSlots(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<platform::DiagnosticSink> log,
                     std::function<void(const std::string&)> systemLog, Hooks hooks);
    void systemLog(const std::string& line) const {
        if (systemLog_) systemLog_(line);
    }

    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<SerialQueue> mainQueue_;
    std::shared_ptr<platform::DiagnosticSink> log_;
    std::function<void(const std::string&)> systemLog_;
    Hooks hooks_;

    Active active_;
    uint64_t generation_ = 0;
    WorkItemSlot activeTimeout_;
    Pending pending_;
    uint64_t pendingGeneration_ = 0;
    WorkItemSlot pendingTimeout_;

    // Written on the channel's thread, read on the main thread.
    mutable std::mutex inboundLock_;
    double lastInboundUptime_ = 0;
    WallTime lastInboundDate_{};
};

}  // namespace tavelo
