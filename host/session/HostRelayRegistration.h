#pragma once

// The host's registration at the internet relay: one WebSocket in the host
// role whose room is the identity fingerprint, handed over as a session
// candidate when a deck joins and renewed with a jittered backoff (3 s doubling
// to 30 s, five steps, ±20 %, the count forgotten after 30 s up) when it fails;
// and the relay datagram lane of a paired relay session. Uses no other part:
// the controller answers whether the host has started, the identity key and
// the active relay session's transport, and takes the joined deck. A deck that
// joins takes the registration with it: a new one opens shortly after, whatever
// the candidates do, so the next deck always finds the host in its room.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/runtime/RandomSource.h"
#include "base/runtime/Scheduler.h"
#include "base/runtime/WorkItemSlot.h"
#include "core/channel/MessageChannel.h"
#include "core/relay/RelayTransport.h"
#include "core/relay/RelayUdpLane.h"
#include "core/secure/PairingCrypto.h"
#include "host/session/HostDiagnosticLog.h"
#include "host/session/HostRelayNetwork.h"
#include "platform/DiagnosticSink.h"

namespace tavelo {

class HostRelayRegistration : public std::enable_shared_from_this<HostRelayRegistration> {
public:
    static constexpr int backoffSteps = 5;
    static constexpr double backoffBase = 3.0;
    static constexpr double backoffCap = 30.0;
    static constexpr double backoffResetAfter = 30.0;
    static constexpr double reRegisterAfterSessionBegan = 0.1;
    static constexpr double reRegisterAfterClose = 0.3;
    // After a deck joined the registration, the next one opens this soon.
    static constexpr double reRegisterAfterJoin = 0.1;

    struct Hooks {
        std::function<bool()> started;
        std::function<const IdentityKey&()> identityKey;
        std::function<void(bool)> publishOnline;
        // Whether the relay holds the registration: its Hello was delivered or
        // a deck joined (true); stopped, failed or discarded (false).
        std::function<void(bool)> publishRegistered;
        // A deck joined the room: the registration is now its connection.
        std::function<void(std::shared_ptr<MessageChannel>, std::shared_ptr<RelayTransport>)> peerJoined;
        std::function<void(std::string)> setStatus;
        // The transport of the active relay session, if any.
        std::function<std::shared_ptr<RelayTransport>()> sessionTransport;
        // The relay datagram lane was lost; video goes on over the WebSocket.
        std::function<void()> laneLost;
    };

    // Without a relay network the host is not reachable through the relay.
    static std::shared_ptr<HostRelayRegistration> create(std::shared_ptr<Scheduler> scheduler,
                                                         std::shared_ptr<RandomSource> random,
                                                         std::shared_ptr<HostRelayNetwork> relayNetwork,
                                                         std::shared_ptr<SerialQueue> udpQueue,
                                                         std::shared_ptr<HostDiagnosticLog> diagnosticLog,
                                                         std::shared_ptr<platform::DiagnosticSink> preAuthLog,
                                                         std::function<void(const std::string&)> systemLog, Hooks hooks);
    HostRelayRegistration(const HostRelayRegistration&) = delete;
    HostRelayRegistration& operator=(const HostRelayRegistration&) = delete;

    // Opens a registration; does nothing unless started and with no
    // registration open.
    void start();
    // Discards the open registration without any state report (its callbacks
    // are removed first) and the waiting re-registration; relayOnline false.
    void stop(const std::string& reason);
    // A transport rebuild: the open registration and the waiting
    // re-registration are discarded silently; relayOnline false.
    void discardForRebuild();
    // Arms the re-registration `delay` seconds from now (cancel and replace).
    void scheduleReRegister(double delay);
    void cancelReRegister() { registerWorkItem_.cancel(); }
    // A relay candidate was displaced by a newer one: the registration it
    // ended is opened again once the candidate slot is free.
    void oweRegistration() { owed_ = true; }
    bool registrationOwed() const { return owed_; }

    // The relay datagram lane of the active relay session, bound with its token.
    void startLane(const Bytes& bindToken);
    // The session's lane is stopped; its late reports are ignored.
    void stopLane();

    // The registration waiting for a deck, null while none is open.
    const std::shared_ptr<MessageChannel>& channel() const { return channel_; }
    const std::shared_ptr<RelayTransport>& transport() const { return transport_; }
    const std::shared_ptr<RelayUdpLane>& lane() const { return lane_; }
    uint64_t laneGeneration() const { return laneGeneration_; }
    int failures() const { return failures_; }
    bool reRegisterPending() const { return registerWorkItem_.isPending(); }

    // The teardown: nothing is reported any more and everything stops.
    void shutdown();

private:
    friend struct HostRelayRegistrationTestPeer;
    HostRelayRegistration(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<RandomSource> random,
                          std::shared_ptr<HostRelayNetwork> relayNetwork, std::shared_ptr<SerialQueue> udpQueue,
                          std::shared_ptr<HostDiagnosticLog> diagnosticLog,
                          std::shared_ptr<platform::DiagnosticSink> preAuthLog,
                          std::function<void(const std::string&)> systemLog, Hooks hooks);
    void helloRejected(const RelayHelloRejection& rejection);
    void registrationState(const TransportState& state, const std::shared_ptr<MessageChannel>& channel);
    void promote();
    double nextBackoff();
    void laneReady(uint64_t generation, const std::shared_ptr<RelayUdpLane>& lane,
                   const std::shared_ptr<RelayTransport>& transport);
    void laneLost(uint64_t generation, const std::shared_ptr<RelayUdpLane>& lane);
    void systemLog(const std::string& line) const {
        if (systemLog_) systemLog_(line);
    }

    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<SerialQueue> mainQueue_;
    std::shared_ptr<RandomSource> random_;
    std::shared_ptr<HostRelayNetwork> relayNetwork_;
    std::shared_ptr<SerialQueue> udpQueue_;
    std::shared_ptr<HostDiagnosticLog> diagnosticLog_;
    // Lines a deck causes before it authenticates.
    std::shared_ptr<platform::DiagnosticSink> preAuthLog_;
    std::function<void(const std::string&)> systemLog_;
    Hooks hooks_;

    std::shared_ptr<RelayTransport> transport_;
    std::shared_ptr<MessageChannel> channel_;
    std::shared_ptr<RelayUdpLane> lane_;
    uint64_t laneGeneration_ = 0;
    WorkItemSlot registerWorkItem_;
    int failures_ = 0;
    double startedUptime_ = 0;
    bool owed_ = false;
};

}  // namespace tavelo
