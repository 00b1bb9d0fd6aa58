#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/system/error_code.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/net/BonjourTXT.h"
#include "core/net/Transport.h"
#include "base/runtime/HandlerSlot.h"
#include "base/runtime/Scheduler.h"
#include "platform/BonjourAdvertiser.h"
#include "platform/DiagnosticSink.h"
#include "platform/NetworkPathMonitor.h"

namespace tavelo {

// What the LAN classes need from the machine: the context that runs their
// sockets' I/O (it must outlive every object made with it; completions are
// handed on to the serial queue of each object), and the optional path and
// mDNS ports.
struct LanPlatform {
    boost::asio::io_context& io;
    std::shared_ptr<platform::NetworkPathMonitor> paths;
    std::shared_ptr<platform::BonjourAdvertiser> advertiser;
    // Where connections leave diagnostic lines (for example a socket option
    // the system refused); optional.
    std::shared_ptr<platform::DiagnosticSink> diagnostics = nullptr;
};

// Opens `socket` (a TCP acceptor or a UDP socket) for IPv6 with IPv4-mapped
// addresses allowed, or for IPv4 only where IPv6 cannot be had, and gives the
// wildcard endpoint on `port` to bind it to. Throws
// boost::system::system_error when not even IPv4 opens.
template <class Socket>
typename Socket::endpoint_type openDualStack(Socket& socket, uint16_t port) {
    using Protocol = typename Socket::protocol_type;
    boost::system::error_code ec;
    socket.open(Protocol::v6(), ec);
    if (!ec) socket.set_option(boost::asio::ip::v6_only(false), ec);
    if (!ec) return typename Socket::endpoint_type(Protocol::v6(), port);
    boost::system::error_code ignored;
    socket.close(ignored);
    socket.open(Protocol::v4());
    return typename Socket::endpoint_type(Protocol::v4(), port);
}

// Marks a socket's traffic with a DSCP value (IP_TOS, and IPV6_TCLASS too on an
// IPv6 socket). Advisory: a refusal leaves the socket usable, so none is reported.
void setTrafficClass(int fd, int value);

// Socket options of every LAN TCP connection.
struct TCPParameters {
    bool noDelay = true;
    bool enableKeepalive = true;
    int keepaliveIdle = 2;      // seconds without traffic before probing
    int keepaliveInterval = 1;  // seconds between probes
    int keepaliveCount = 3;     // unanswered probes before giving up
    int connectionDropTime = 8; // seconds unacknowledged data may wait (TCP_USER_TIMEOUT)
    int trafficClass = 0x48;    // DSCP AF21, low-latency ("responsive") data
    bool allowLocalEndpointReuse = false;

    // Applies every option to an open socket; an error text when one is refused.
    std::optional<std::string> apply(int fd) const;
};

// The platform TCP connection under a transport: its events and completions
// run on the queue given to start().
class TcpConnection {
public:
    enum class State { setup, preparing, waiting, ready, failed, cancelled };
    using StateHandler = std::function<void(State, const std::string& error)>;
    using ReceiveCompletion =
        std::function<void(std::optional<Bytes> bytes, bool endOfStream, std::optional<std::string> error)>;
    using SendCompletion = std::function<void(std::optional<std::string> error)>;

    virtual ~TcpConnection() = default;

    virtual void setStateHandler(StateHandler handler) = 0;
    virtual void setViabilityHandler(std::function<void(bool)> handler) = 0;
    virtual void start(std::shared_ptr<SerialQueue> queue) = 0;
    virtual void receive(size_t minimum, size_t maximum, ReceiveCompletion completion) = 0;
    virtual void send(Bytes bytes, SendCompletion completion) = 0;
    virtual void cancel() = 0;

    virtual std::optional<std::string> remoteHost() const = 0;
    virtual std::optional<uint16_t> remotePort() const = 0;
    virtual platform::InterfaceKind interfaceKind() const = 0;
    // The socket descriptor, or -1 (for reading options back).
    virtual int nativeHandle() const = 0;
    // Whether the peer has sent anything yet: bytes read, or bytes waiting to
    // be read. Callable on any thread.
    virtual bool peerHasSent() const { return false; }
    // How the peer has ended its side of the connection, as the system sees
    // it even with the peer's bytes before the end not read yet:
    //   closed  it closed gracefully (its FIN has come): every byte it sent
    //           is here to be read, then the end of the stream. A reset that
    //           the host's later writes draw from its closed socket changes
    //           nothing of that, and such writes fail as a closed pipe.
    //   broken  it reset the connection without closing it first, or the
    //           connection broke (the peer answers nothing).
    // Callable on any thread.
    enum class PeerEnd { none, closed, broken };
    virtual PeerEnd peerEnd() const { return PeerEnd::none; }

    // The bytes written to the socket so far, how many of them the peer has
    // not acknowledged yet (sent or not), whether the system is waiting on
    // the peer: holding bytes back for its window, probing the window it
    // keeps shut, or sending again what it did not acknowledge (a peer that
    // is merely slow to acknowledge what was sent does not count), and whether the peer answers none of it: a resent segment or a
    // probe of its window went unanswered. Empty when the system cannot tell,
    // or once the connection is closed. Callable on any thread.
    struct Delivery {
        uint64_t written = 0;
        uint64_t unacknowledged = 0;
        bool waitingOnPeer = false;
        bool peerSilent = false;
        uint64_t acknowledged() const { return written - unacknowledged; }
    };
    virtual std::optional<Delivery> delivery() const { return std::nullopt; }
    // While lifted, the system does not end the connection on its own because
    // written bytes stay unacknowledged for the connection drop time; the
    // owner judges the peer's progress instead. Lifting again, or putting
    // back what is in place, does nothing. Callable on any thread.
    virtual void setDropTimeLifted(bool) {}
};

// A host and port to connect to, as found by browsing.
struct LanEndpoint {
    std::string host;
    uint16_t port = 0;
    std::string description() const;
    bool operator==(const LanEndpoint&) const = default;
};

// The transport of one LAN TCP connection: raw bytes only; framing and
// encryption belong to the message channel above it. A UDP lane can be plugged
// in from outside to carry datagrams.
class NWConnectionTransport final : public Transport, public std::enable_shared_from_this<NWConnectionTransport> {
public:
    static constexpr int64_t defaultMaxReceive = 65536;
    static constexpr double pathLossGrace = 1.5;
    // The send side's one progress rule, whatever the backlog: while bytes
    // wait for the peer (queued here, or written and not yet acknowledged),
    // the peer must acknowledge new bytes while the system waits on it
    // (holding bytes back for its window, probing the window it keeps shut,
    // or sending again what it did not acknowledge) at least once in this
    // many seconds, whatever it sends meanwhile. Long, because a peer
    // reading slowly reopens its window only once a sizeable part of its
    // buffer is free and acknowledges nothing meanwhile: a 16 KiB buffer
    // read at 1.6 KB/s shows about 9 s without an acknowledgement, the
    // 128 KiB a Linux peer has by default about 125 KB / rate (6 s at
    // 20 KB/s, 16 s at 8 KB/s). A peer that takes nothing is ended after it,
    // well within 30 s.
    static constexpr double peerProgressGrace = 25.0;
    // A peer that answers nothing at all meanwhile (gone, or its path
    // broken), not even the probes of its shut window, is ended sooner: once
    // it has been silent this long, as the system's own drop time would.
    static constexpr double silentPeerGrace = 10.0;
    // How often the peer's progress is looked at while bytes wait for it.
    static constexpr double progressLookInterval = 0.25;
    // The failure of a connection whose peer acknowledged nothing for
    // peerProgressGrace seconds (silentPeerGrace for a silent one) while
    // bytes waited for it: the words of the system's own time-out, which this
    // judgement replaces.
    static constexpr const char* peerStalledReason = "Connection timed out";
    // While reading is held, how often the connection is looked at for the
    // peer's end, which comes behind bytes that are not read then. A reset
    // or broken connection is reported at once (cancelled), without the bytes
    // before it. A graceful close lets go of the hold instead: the peer can
    // send nothing more, and what it sent (at most the system's receive
    // buffer) is read and handed on to its end, which is then reported; a
    // hold asked for from then on is refused (holdReceiving() returns false).
    // A write that fails because the peer has closed is not reported either,
    // and nothing more is written: the end comes with the reading.
    static constexpr double peerEndLookInterval = 0.1;
    // While reading is held and nothing else waits to be sent, the peer-end
    // probe goes out this often: a peer that closed gracefully behind its
    // unread bytes has its FIN stuck behind them, but answers the probe with
    // a reset, which the next look sees.
    static constexpr double peerEndProbeInterval = 0.5;

    NWConnectionTransport(std::shared_ptr<TcpConnection> connection, std::shared_ptr<SerialQueue> queue,
                          int64_t maxReceive);

    // A new, not yet started transport towards host and port (a host name or a
    // literal address) with tcpParams().
    static std::shared_ptr<NWConnectionTransport> connect(const std::string& host, uint16_t port,
                                                          std::shared_ptr<SerialQueue> queue,
                                                          const LanPlatform& platform);
    static std::shared_ptr<NWConnectionTransport> connect(const LanEndpoint& endpoint,
                                                          std::shared_ptr<SerialQueue> queue,
                                                          const LanPlatform& platform);
    // The same with other parameters (tests).
    static std::shared_ptr<NWConnectionTransport> connect(const std::string& host, uint16_t port,
                                                          const TCPParameters& params,
                                                          std::shared_ptr<SerialQueue> queue,
                                                          const LanPlatform& platform);
    static TCPParameters tcpParams();

    void setOnReliableBytes(BytesHandler handler) override { onReliableBytes_ = std::move(handler); }
    void setOnDatagramBytes(BytesHandler handler) override { onDatagramBytes_ = std::move(handler); }
    void setOnState(StateHandler handler) override { onState_ = std::move(handler); }

    bool supportsDatagrams() const override;
    int64_t reliableBacklogBytes() const override;
    int64_t reliableBacklogHeldBytes() const override;
    void sendReliable(Bytes bytes) override;
    void sendDatagram(Bytes bytes) override;
    void start() override;
    void stop() override;
    void detachDatagramLane() override;
    bool holdReceiving() override;
    void resumeReceiving() override;
    void setPeerEndProbe(Bytes probe) override { peerEndProbe_ = std::move(probe); }
    bool peerHasClosed() const override { return peerClosed_.load(std::memory_order_acquire); }

    // Replaces the lane's handlers; the replaced ones are dropped uncalled.
    void attachDatagramLane(std::function<void(Bytes)> send, std::function<void()> stop);
    // Hands a datagram from the lane to the owner, on the caller's thread.
    void deliverDatagram(Bytes bytes);

    std::optional<std::string> remoteHost() const { return connection_->remoteHost(); }
    bool peerHasSent() const { return connection_->peerHasSent(); }
    bool usesWiredInterface() const { return connection_->interfaceKind() == platform::InterfaceKind::wired; }
    bool usesWiFiInterface() const { return connection_->interfaceKind() == platform::InterfaceKind::wifi; }
    const std::shared_ptr<TcpConnection>& connection() const { return connection_; }

private:
    void report(const TransportState& state);
    void receiveNext();
    void onViability(bool viable);
    // While bytes wait for the peer, below the backlog limit or above it, the
    // system's drop time is lifted and the peer's progress judged here
    // instead, by the bytes it acknowledged (see peerProgressGrace); bytes
    // merely written into the socket are no progress. Begins with a send,
    // ends when nothing waits any more.
    void beginDrainWatch();
    void lookAtDrain();
    // Queue only, while reading is held: a broken connection is reported as
    // a read of its end would be, without the bytes before it; a peer that
    // closed gracefully has the rest of its bytes read (peerClosed()).
    void lookForPeerEnd();
    // Queue only: the peer has closed gracefully; the hold, if any, is let go.
    void peerClosed();
    // Queue only: a write failed with `error`.
    void writeFailed(const std::string& error);

    BytesHandler onReliableBytes_;
    BytesHandler onDatagramBytes_;
    StateHandler onState_;
    std::shared_ptr<TcpConnection> connection_;
    std::shared_ptr<SerialQueue> queue_;
    int64_t maxReceive_;
    mutable std::mutex laneLock_;  // guards udpSend_, udpStop_
    std::function<void(Bytes)> udpSend_;
    std::function<void()> udpStop_;
    std::atomic<int64_t> backlogBytes_{0};  // handed to sendReliable, send not completed
    std::atomic<int64_t> backlogSends_{0};  // the sends those bytes came in
    uint64_t viabilityGeneration_ = 0;  // only on queue_
    std::atomic<bool> drainWatched_{false};  // a drain watch runs or is on its way
    uint64_t drainAcknowledged_ = 0;          // only on queue_: at the last look that saw progress
    int drainQuietLooks_ = 0;                 // only on queue_
    int drainSilentLooks_ = 0;                // only on queue_: quiet looks in a row at a silent peer
    std::atomic<bool> receiveHeld_{false};
    bool readable_ = false;     // queue_ only: the connection is ready
    bool reading_ = false;      // queue_ only: a read is under way
    bool readingEnded_ = false; // queue_ only: the stream ended or failed; no read follows
    bool peerEndWatched_ = false;  // queue_ only: a look for the peer's end is on its way
    std::atomic<bool> peerClosed_{false};  // set on queue_: the peer closed gracefully; reading is never held again
    std::atomic<bool> writesEnded_{false};  // a write failed on the peer's close: nothing more is written
    int peerEndLooks_ = 0;         // queue_ only: looks since the last probe
    Bytes peerEndProbe_;           // set before start; read on queue_
};

// The host's LAN listener: each accepted connection becomes a transport that
// is handed to onAccept, on the listener's queue, before it is started. At
// most `connectionLimit` accepted connections are open at once, and at most
// `connectionsPerAddressLimit` from one remote address: a connection over
// either bound is closed as it is accepted, on the listener's strand, and
// never reaches onAccept. A connection's place is given back when its socket
// is closed.
class TCPServer final : public std::enable_shared_from_this<TCPServer> {
public:
    static constexpr uint16_t lanPort = 52525;
    // Room for every place a connection can hold before and after pairing
    // (the host's 128 waiting places, its two candidates and the channels it
    // retires), with a margin for those whose close is on its way.
    static constexpr size_t connectionLimit = 192;
    static constexpr size_t connectionsPerAddressLimit = 16;

    // Listens on `port`, or on a port the system chooses when `port` is empty
    // or 0. Throws boost::system::system_error when the listener cannot be made
    // (for example when the port is taken); no server exists then.
    static std::shared_ptr<TCPServer> create(std::optional<uint16_t> port, std::shared_ptr<SerialQueue> queue,
                                             const LanPlatform& platform);
    ~TCPServer();
    TCPServer(const TCPServer&) = delete;
    TCPServer& operator=(const TCPServer&) = delete;

    // Both may be set, replaced or cleared on any thread while the listener's
    // queue calls them: a handler under way finishes with what it began with.
    void setOnAccept(std::function<void(std::shared_ptr<NWConnectionTransport>)> handler) {
        onAccept_.set(std::move(handler));
    }
    void setOnState(StateHandler handler) { onState_.set(std::move(handler)); }
    // Where each accepted transport runs: a queue of its own from `make`, so
    // one connection's events never wait behind another's or behind an accept
    // handler that blocks the listener's queue. Without it (or when `make`
    // gives nothing) accepted transports share the listener's queue. Call
    // before start().
    void setConnectionQueues(std::function<std::shared_ptr<SerialQueue>()> make) {
        connectionQueues_ = std::move(make);
    }
    // Status of the Bonjour publication set by advertise(); called on any thread.
    void setOnAdvertisingStatus(std::function<void(const platform::AdvertisingStatus&)> handler);

    std::optional<uint16_t> port() const { return port_; }
    // The listening socket's descriptor, or -1 once closed (for tests).
    int nativeHandle() const;
    // Accepted connections whose sockets are open, and those closed as they
    // were accepted (over a bound). Any thread.
    size_t openConnections() const;
    uint64_t turnedAway() const;
    // Publishes the listener as `instanceName` of type "_tavelo._tcp" with the
    // advertisement's TXT record once the listener starts. Call before start().
    void advertise(const HostAdvertisement& advertisement, const std::string& instanceName);
    // Empty while nothing is published.
    std::optional<platform::AdvertisingStatus> advertisingStatus() const;

    void start();
    // Cancels the listener and withdraws its publication; accepted transports
    // are not touched.
    void stop();

    struct Listener;

private:
    TCPServer(std::shared_ptr<SerialQueue> queue, const LanPlatform& platform);
    void accepted(std::shared_ptr<TcpConnection> connection);
    void publish();

    HandlerSlot<void(std::shared_ptr<NWConnectionTransport>)> onAccept_;
    HandlerSlot<void(const TransportState&)> onState_;
    std::function<std::shared_ptr<SerialQueue>()> connectionQueues_;
    std::shared_ptr<Listener> listener_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<platform::BonjourAdvertiser> advertiser_;
    std::optional<uint16_t> port_;
    bool ended_ = false;  // queue only: `failed` or `cancelled` was reported

    mutable std::mutex publicationLock_;  // guards the four fields below
    std::optional<platform::BonjourService> service_;
    std::unique_ptr<platform::BonjourAdvertiser::Publication> publication_;
    std::optional<platform::AdvertisingStatus> advertisingStatus_;
    std::function<void(const platform::AdvertisingStatus&)> onAdvertisingStatus_;
};

// What the host does at each start of its LAN listener: TCP port 52525 on a
// new queue, or, when that port cannot be taken, a system-chosen port on a
// second new queue. Empty when both fail; `error` then holds the last error.
std::shared_ptr<TCPServer> makeLanListener(const std::function<std::shared_ptr<SerialQueue>()>& makeQueue,
                                           const LanPlatform& platform, std::string* error = nullptr);

// The textual form of an address, with IPv4-mapped IPv6 addresses shown as IPv4.
std::string canonicalAddressText(const std::string& address);

}  // namespace tavelo
