#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/runtime/HandlerSlot.h"
#include "base/runtime/RepeatingTimer.h"
#include "base/runtime/Scheduler.h"
#include "base/coding/ByteCoding.h"

namespace tavelo {

// A datagram lane beside a relay session: one UDP socket that registers with the
// relay's UDP side under the session's bind token, receives the peer's address
// from the relay and tries to reach the peer there directly. Data goes straight
// to the peer while that direct path works, otherwise through the relay.
//
// Every field lives on the lane's queue and every handler is called there. The
// socket's readiness is watched on an I/O thread of the lane's own; lookups of
// the relay's name run there too. Datagrams read there wait for the queue in
// one bounded list before their sender is looked at: while the queue is busy
// the oldest give way (and are counted), so no sender can make the lane hold
// more than a few megabytes. Nothing is ever reported as an error: the only
// signals are onReady, onLost and onPath.
class RelayUdpLane : public std::enable_shared_from_this<RelayUdpLane> {
public:
    enum Opcode : uint8_t {
        registerOpcode = 1,
        acknowledgeOpcode = 2,
        dataOpcode = 3,
        peerAddressOpcode = 4,
        probeOpcode = 5,
        probeReplyOpcode = 6,
    };

    static constexpr double keepAliveInterval = 1.0;
    static constexpr double registrationLifetime = 6.0;
    static constexpr double directPathSilence = 3.0;
    static constexpr size_t receiveBufferBytes = 65'536;  // one datagram, opcode included
    static constexpr int readsPerEvent = 64;
    // What may wait for the lane's queue at most; the oldest give way.
    static constexpr size_t maximumPendingDatagrams = 1024;
    static constexpr size_t maximumPendingBytes = 4 << 20;

    // A socket address of at most 128 bytes.
    struct Address {
        sockaddr_storage storage{};
        socklen_t length = 0;

        int family() const { return storage.ss_family; }
        // Same family, port and address bytes (IPv6 flow information and scope are ignored).
        bool matches(const Address& other) const;
        // "192.0.2.7:5000" or "[2001:db8::1]:5000".
        std::string text() const;
    };

    // Splits "host:port" at its last ":" (an IPv6 host in brackets, which are
    // removed); the port is decimal, 0 to 65535, with an optional "+".
    static std::optional<std::pair<std::string, uint16_t>> splitHostPort(std::string_view text);
    // "host:port" as an address of `family`: numeric first, then by a general
    // lookup; nothing when it does not parse or resolve.
    static std::optional<Address> parsePeer(std::string_view text, int family);

    static std::shared_ptr<RelayUdpLane> create(std::string relayHost, uint16_t relayPort, Bytes token,
                                                std::shared_ptr<SerialQueue> queue,
                                                std::shared_ptr<const Clock> clock);
    ~RelayUdpLane();
    RelayUdpLane(const RelayUdpLane&) = delete;
    RelayUdpLane& operator=(const RelayUdpLane&) = delete;

    // Set before start(); any thread may replace or clear them while they run
    // on the lane's queue: a handler under way finishes with what it began with.
    HandlerSlot<void(Bytes)> onReceive;
    HandlerSlot<void()> onReady;
    HandlerSlot<void()> onLost;
    HandlerSlot<void(bool)> onPath;  // true: direct path up; false: data goes through the relay

    void start();
    // Best effort: dropped silently when it cannot be sent.
    void send(Bytes payload);
    // Ends the lane; nothing is reported afterwards.
    void stop();

    const std::shared_ptr<SerialQueue>& queue() const { return queue_; }
    // Datagrams that gave way because too many waited for the queue. Any thread.
    uint64_t droppedDatagrams() const;

private:
    struct IO;
    struct Datagram;
    struct Waiting;

    RelayUdpLane(std::string relayHost, uint16_t relayPort, Bytes token, std::shared_ptr<SerialQueue> queue,
                 std::shared_ptr<const Clock> clock);

    void resolveRelay();
    void open(const Address& relay);
    static void receiveNext(IO* io, std::weak_ptr<RelayUdpLane> weak, std::shared_ptr<SerialQueue> queue);
    void handle(uint8_t opcode, ByteView payload, const Address& from);
    void adoptPeer(const Address& peer);
    void keepAliveTick();
    void demoteDirectPathIfSilent();
    void updateUsability();
    void sendTo(const Address& to, uint8_t opcode, ByteView payload);
    void sendRegister();
    void stopOnQueue();

    const std::string relayHost_;
    const uint16_t relayPort_;
    const Bytes token_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<IO> io_;

    int fd_ = -1;
    std::unique_ptr<RepeatingTimer> keepAlive_;
    std::optional<Address> relayAddr_;
    std::optional<Address> peerAddr_;
    bool resolving_ = false;
    bool registeredOnce_ = false;
    bool peerPresent_ = true;
    bool usable_ = false;
    bool directUp_ = false;
    double lastPeerPacketUptime_ = 0;
    double lastRegisteredUptime_ = 0;
    uint64_t tick_ = 0;
    bool stopped_ = false;
};

}  // namespace tavelo
