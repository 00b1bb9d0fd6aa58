#pragma once

// The session slots: the active connection (its channel, transports, pairing,
// cipher and deck identity) and the pending candidate that may take its place,
// each under a generation that outdates every callback of an earlier one; the
// time limits of both (Hello within 15 s, pairing within 90 s, the pending
// candidate's own); and the marks of the active channel's last inbound frame
// that tell a silent session. Uses no other part: admission fills and empties
// the slots and is told when a time limit ends a connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
    // A deck's Hello follows its connection within this time.
    static constexpr double helloGrace = 3.0;
    static constexpr double helloTimeout = 15.0;
    // An active candidate that said Hello must finish pairing within this time,
    // as a pending one must.
    static constexpr double activePairingTimeout = 90.0;
    static constexpr double pendingAdmissionTimeout = 45.0;
    static constexpr double staleSessionSeconds = 6.0;
    static constexpr const char* defaultDeckName = "iPad";
    // The name a deck gives in its Hello, or the default one.
    static std::string deckNameOf(const Hello& hello) {
        return hello.clientName.empty() ? std::string(defaultDeckName) : hello.clientName;
    }

    // A connection as a slot holds it: its channel and the transport it came by.
    struct Connection {
        std::shared_ptr<MessageChannel> channel;
        std::shared_ptr<NWConnectionTransport> transport;  // a LAN connection
        std::shared_ptr<RelayTransport> relayTransport;    // a relay connection
        bool isRelay = false;
    };

    // What the pending place means to a deck in line that has said Hello.
    enum class PendingPlace {
        open,      // empty, or held by a connection that has said nothing yet
        taken,     // a deck is asking or pairing there: the deck waits in line
        givesWay,  // its deck was offered pairing and stayed silent for idlePendingGrace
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

    // ---- The active connection ----
    const Connection& activeConnection() const { return active_.connection; }
    const std::shared_ptr<MessageChannel>& activeChannel() const { return active_.connection.channel; }
    bool activeIsRelay() const { return active_.connection.isRelay; }
    // Takes `connection` into the active slot with no pairing, cipher or peer yet.
    void activate(Connection connection);
    // The active candidate's pairing, from its Hello until it completes or fails.
    bool activeIsPairing() const { return active_.pairing != nullptr; }
    void beginActivePairing(std::unique_ptr<PairingStateMachine> pairing);
    // Hands a control frame to the active pairing (noting a PairBegin) and returns its events.
    std::vector<PairingStateMachine::Event> activePairingReceive(const FrameHeader& header, ByteReader& reader);
    void endActivePairing() { active_.pairing.reset(); }
    // The session key: installed into the channel and, for a relay
    // connection, lets full-size messages through.
    void seal(std::shared_ptr<SessionCipher> cipher);
    const std::shared_ptr<SessionCipher>& cipher() const { return active_.cipher; }
    // The identity fingerprint of the authenticated deck.
    const std::optional<std::string>& peerFingerprint() const { return active_.peerFingerprint; }
    void setPeerFingerprint(std::optional<std::string> fingerprint) {
        active_.peerFingerprint = std::move(fingerprint);
    }
    // The teardown steps, each where the teardown takes it.
    void dropActiveTransports();
    void dropActiveChannel() { active_.connection.channel.reset(); }
    void dropActivePairingAndCipher();
    void clearActiveRoute() { active_.connection.isRelay = false; }

    // ---- The pending candidate ----
    const Connection& pendingConnection() const { return pending_.connection; }
    const std::shared_ptr<MessageChannel>& pendingChannel() const { return pending_.connection.channel; }
    // Takes `connection` into the (emptied) pending slot under a new pending generation.
    uint64_t beginPending(Connection connection);
    // Its Hello, once received; the name it gave ("iPad" when none).
    const std::optional<Hello>& pendingHello() const { return pending_.hello; }
    const std::string& pendingClientName() const { return pending_.clientName; }
    void notePendingHello(Hello hello);
    // The pending deck has said Hello, or its LAN peer has sent bytes within
    // helloGrace of taking the place, or its relay deck joined within it (its
    // Hello may be on the way). A peer that sent bytes and no Hello for longer
    // asks for nothing a deck would.
    bool pendingDeckIsAsking() const;
    // Offered pairing and silent since, for at least idlePendingGrace.
    bool pendingCandidateIsIdle() const;
    // Whether a deck in line that has said Hello may take the pending place now.
    PendingPlace pendingPlaceForDeckInLine() const;
    bool pendingIsPairing() const { return pending_.pairing != nullptr; }
    // Offers the pending deck pairing now.
    void beginPendingPairing(std::unique_ptr<PairingStateMachine> pairing);
    // Hands a control frame to the pending pairing (it is underway now) and returns its events.
    std::vector<PairingStateMachine::Event> pendingPairingReceive(const FrameHeader& header, ByteReader& reader);
    void endPendingPairing() { pending_.pairing.reset(); }

    // Rebuilds the pairings that have not received PairBegin with `make`, so
    // they use the current secrets; returns whether the active one was rebuilt.
    bool renewPairingsAwaitingBegin(const std::function<std::unique_ptr<PairingStateMachine>(bool isRelay)>& make);

    // A new generation of the active slot; every callback of an earlier one is outdated.
    uint64_t nextGeneration() { return ++generation_; }
    uint64_t generation() const { return generation_; }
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
    friend struct HostSessionSlotsTestPeer;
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

    // The connection whose deck the host serves, or is about to.
    struct Active {
        Connection connection;
        std::unique_ptr<PairingStateMachine> pairing;
        bool pairingReceivedBegin = false;
        std::shared_ptr<SessionCipher> cipher;
        std::optional<std::string> peerFingerprint;
    };
    // A second connection while the active one is in use.
    struct Pending {
        Connection connection;
        std::optional<Hello> hello;
        std::string clientName = defaultDeckName;
        std::unique_ptr<PairingStateMachine> pairing;
        bool pairingReceivedBegin = false;
        bool pairingUnderway = false;     // it sent a pairing frame
        double pairingOfferedUptime = 0;  // when it was offered pairing
        double sinceUptime = 0;           // when it took the pending place
    };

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
