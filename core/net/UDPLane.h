#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/net/NetworkTransport.h"
#include "base/runtime/HandlerSlot.h"
#include "base/runtime/RepeatingTimer.h"
#include "base/runtime/Scheduler.h"

namespace tavelo {

// Names one bound flow of a host lane, so that resetting it cannot touch a
// flow that a later session bound.
using UDPFlowID = uint64_t;

// The host end of a LAN UDP lane: a socket on a system-chosen port that takes
// datagrams only from the one flow (remote address and port) that presented the
// session's bind token, and passes that flow's other datagrams on.
//
// Received datagrams wait for the lane's queue in one bounded list: while the
// queue is busy the oldest give way (and are counted), so strangers cannot make
// the lane hold more than a few megabytes. Sends go out at once on the calling
// thread, one system call per datagram or per batch. A bound IPv4 flow is
// carried by a second socket on the same port, connected to the deck, which
// goes with the flow. Releasing the lane closes its sockets, as stop() does.
class UDPHostLane final : public std::enable_shared_from_this<UDPHostLane> {
public:
    static constexpr int bindBudget = 16;  // a flow may present 17 datagrams before it is dropped
    static constexpr size_t maximumUnboundFlows = 32;
    static constexpr int trafficClass = 0x88;  // DSCP AF41, interactive video
    // What may wait for the queue at most.
    static constexpr size_t maximumPendingDatagrams = 1024;
    static constexpr size_t maximumPendingBytes = 4 << 20;

    // Throws boost::system::system_error when the socket cannot be made.
    static std::shared_ptr<UDPHostLane> create(Bytes expectedToken, std::shared_ptr<SerialQueue> queue,
                                               boost::asio::io_context& io);
    ~UDPHostLane();
    UDPHostLane(const UDPHostLane&) = delete;
    UDPHostLane& operator=(const UDPHostLane&) = delete;

    // All three run on the lane's queue. onBound names the flow that bound.
    // Any thread may set, replace or clear them while they run: a handler
    // under way finishes with what it began with.
    void setOnReceive(BytesHandler handler) { onReceive_.set(std::move(handler)); }
    void setOnBound(std::function<void(UDPFlowID)> handler) { onBound_.set(std::move(handler)); }
    void setOnReady(std::function<void(uint16_t)> handler) { onReady_.set(std::move(handler)); }

    std::optional<uint16_t> port() const { return port_; }
    void start();

    // Installs the bind token of a new session. Only datagrams from
    // `peerAddress` (the address of the session's TCP peer) can bind with it,
    // since the token travels in clear. A bound flow stays bound.
    void setExpectedToken(Bytes token, const std::string& peerAddress);
    // After this no flow can bind until the next setExpectedToken().
    void forgetExpectedToken();

    // Sends one datagram on the bound flow; dropped without one (or when the
    // socket's buffer is full). Any thread; the bytes are not kept.
    void send(ByteView bytes);
    // Sends several datagrams on the bound flow in as few system calls as the
    // platform allows (sendmmsg), in order. Any thread; the bytes are not kept.
    void sendBatch(std::span<const ByteView> datagrams);
    void sendBatch(const std::vector<Bytes>& datagrams);
    // Drops the bound flow, but only if it is still `flow`. Any thread.
    void resetFlow(UDPFlowID flow);
    // Cancels the bound flow and the socket. Any thread.
    void stop();

    // Queue only; for diagnostics.
    size_t unboundFlowCount() const { return unbound_.size(); }
    // Received datagrams dropped because too many waited for the queue. Any thread.
    uint64_t droppedDatagrams() const;

    struct Socket;

private:
    struct UnboundFlow {
        boost::asio::ip::udp::endpoint endpoint;
        int budget = bindBudget;
    };
    struct BoundFlow {
        UDPFlowID id = 0;
        boost::asio::ip::udp::endpoint endpoint;
        bool cancelled = false;
    };

    UDPHostLane(std::shared_ptr<SerialQueue> queue, Bytes expectedToken, std::shared_ptr<Socket> socket);
    void datagram(const boost::asio::ip::udp::endpoint& from, Bytes bytes);
    bool matchesToken(const Bytes& bytes) const;

    HandlerSlot<void(Bytes)> onReceive_;
    HandlerSlot<void(UDPFlowID)> onBound_;
    HandlerSlot<void(uint16_t)> onReady_;
    std::shared_ptr<Socket> socket_;
    std::shared_ptr<SerialQueue> queue_;
    std::optional<uint16_t> port_;

    // Queue only.
    Bytes expectedToken_;
    std::optional<std::string> allowedPeer_;
    std::list<UnboundFlow> unbound_;  // oldest first
    UDPFlowID nextFlowID_ = 0;

    mutable std::mutex flowLock_;  // guards flow_
    std::optional<BoundFlow> flow_;
};

// The deck end: a UDP connection to the host's lane port that presents the
// bind token until the host answers, then carries datagrams both ways. Its
// owner calls start, send and stop on the lane's queue.
class UDPClientLane final : public std::enable_shared_from_this<UDPClientLane> {
public:
    static constexpr double fastRetryInterval = 0.1;
    static constexpr int fastRetries = 10;
    static constexpr double slowRetryInterval = 3.0;

    UDPClientLane(std::string host, uint16_t port, Bytes bindToken, std::shared_ptr<SerialQueue> queue,
                  std::shared_ptr<const Clock> clock, const LanPlatform& platform);
    ~UDPClientLane();
    UDPClientLane(const UDPClientLane&) = delete;
    UDPClientLane& operator=(const UDPClientLane&) = delete;

    void setOnReceive(BytesHandler handler) { onReceive_ = std::move(handler); }
    void setOnReady(std::function<void()> handler) { onReady_ = std::move(handler); }
    void setOnLost(std::function<void()> handler) { onLost_ = std::move(handler); }

    void start();
    void send(Bytes bytes);
    // Several datagrams in one system call where the platform allows, in order.
    void sendBatch(std::vector<Bytes> datagrams);
    // Ends the lane without calling onLost.
    void stop();

    struct Socket;

private:
    void ready(const std::string& localAddress);
    void startBindRetry();
    void bindRetryFired();
    void received(Bytes bytes);
    void lost();
    void cancelBindTimer();
    void closeSocket();
    static void receiveNext(const std::weak_ptr<UDPClientLane>& weak, const std::shared_ptr<Socket>& socket,
                            const std::shared_ptr<SerialQueue>& queue);

    BytesHandler onReceive_;
    std::function<void()> onReady_;
    std::function<void()> onLost_;
    std::shared_ptr<Socket> socket_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<platform::NetworkPathMonitor> paths_;
    std::string host_;
    uint16_t port_;
    Bytes bindToken_;
    // Queue only.
    std::unique_ptr<RepeatingTimer> bindTimer_;
    int64_t bindAttempts_ = 0;
    bool stopped_ = false;
    bool reportedLost_ = false;
    std::unique_ptr<platform::NetworkPathMonitor::Watch> watch_;
};

}  // namespace tavelo
