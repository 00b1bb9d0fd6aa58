#include "core/net/UDPLane.h"

#include <openssl/crypto.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <deque>
#include <vector>

namespace tavelo {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr size_t maximumDatagram = 65536;
constexpr size_t maximumBatch = 64;
constexpr int receiveBufferBytes = 4 << 20;  // room for bursts of video slices; the kernel may cap it
constexpr size_t sendBatchLimit = 64;          // datagrams per sendmmsg call

// Sends `datagrams` to `to` (nullptr on a connected socket) with sendmmsg, in
// order, best effort: a full socket buffer or any other error drops the rest.
void sendDatagrams(int fd, const sockaddr* to, socklen_t toLength, std::span<const ByteView> datagrams) {
    mmsghdr messages[sendBatchLimit];
    iovec vectors[sendBatchLimit];
    size_t done = 0;
    while (done < datagrams.size()) {
        const size_t count = std::min(sendBatchLimit, datagrams.size() - done);
        for (size_t i = 0; i < count; ++i) {
            const ByteView bytes = datagrams[done + i];
            vectors[i].iov_base = const_cast<uint8_t*>(bytes.data());
            vectors[i].iov_len = bytes.size();
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(to);
            messages[i].msg_hdr.msg_namelen = to ? toLength : 0;
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent = ::sendmmsg(fd, messages, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return;  // full or failed: datagrams are best effort
        }
        if (sent == 0) return;
        done += static_cast<size_t>(sent);
    }
}

void sendDatagram(int fd, const sockaddr* to, socklen_t toLength, ByteView bytes) {
    for (;;) {
        const ssize_t sent = ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to,
                                      to ? toLength : 0);
        if (sent >= 0 || errno != EINTR) return;  // errors are ignored: best effort
    }
}

// Opens `socket` connected to `remote` (bound first to `localPort` when one is
// given), non-blocking, with the lanes' receive buffer and traffic class.
void openConnected(udp::socket& socket, const udp::endpoint& remote, std::optional<uint16_t> localPort,
                   boost::system::error_code& error) {
    socket.open(remote.protocol(), error);
    if (!error) socket.set_option(udp::socket::reuse_address(true), error);
    if (!error && localPort) socket.bind(udp::endpoint(remote.protocol(), *localPort), error);
    if (!error) socket.connect(remote, error);
    if (!error) socket.non_blocking(true, error);
    if (error) return;
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(receiveBufferBytes), ignored);
    setTrafficClass(socket.native_handle(), UDPHostLane::trafficClass);
}

}  // namespace

// ---------------------------------------------------------------------------
// UDPHostLane

// The lane's socket is dual-stack and unconnected: it hears every flow. While
// an IPv4 flow is bound, a second socket on the same port is connected to it
// and carries that flow both ways. The system hands a datagram to the socket
// that matches it best, so the deck's datagrams arrive on the connected one and
// everyone else's on the lane's own. A connected socket's sends skip the route
// look-up and the address checks of each unconnected send.
struct UDPHostLane::Socket : std::enable_shared_from_this<UDPHostLane::Socket> {
    struct Receiver {
        explicit Receiver(asio::io_context& io) : socket(io), buffer(maximumDatagram) {}
        udp::socket socket;
        Bytes buffer;
        udp::endpoint sender;
        bool mapsToV6 = false;  // an IPv4 socket: senders are named as the dual-stack socket names them
        bool closed = false;    // strand only

        // Strand only.
        void close() {
            closed = true;
            boost::system::error_code ignored;
            socket.close(ignored);
        }
    };

    explicit Socket(asio::io_context& context)
        : io(context), strand(asio::make_strand(context)), main(std::make_shared<Receiver>(context)),
          socket(main->socket) {}

    void receiveNext() { receiveNext(main); }

    void receiveNext(const std::shared_ptr<Receiver>& from) {
        from->socket.async_receive_from(
            asio::buffer(from->buffer), from->sender,
            asio::bind_executor(strand, [self = shared_from_this(), from](const boost::system::error_code& ec,
                                                                          size_t n) {
                if (self->closed || from->closed || ec == asio::error::operation_aborted) return;
                // Take what else is waiting too, and hand the lot to the queue in one step:
                // a burst of video datagrams must not overrun the socket's buffer.
                if (!ec) self->keep(*from, n);
                for (size_t more = 0; more < maximumBatch; ++more) {
                    boost::system::error_code next;
                    const size_t length = from->socket.receive_from(asio::buffer(from->buffer), from->sender, 0, next);
                    if (next == asio::error::would_block || next == asio::error::try_again) break;
                    if (next) continue;  // an error of one datagram does not end the socket
                    self->keep(*from, length);
                }
                self->handOn();
                self->receiveNext(from);
            }));
    }

    // Strand only: adds a datagram to what waits for the queue, the oldest
    // giving way when too much waits already.
    void keep(const Receiver& from, size_t length) {
        udp::endpoint sender = from.sender;
        if (from.mapsToV6 && sender.address().is_v4()) {
            sender = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, sender.address().to_v4()),
                                   sender.port());
        }
        std::lock_guard guard(pendingLock);
        pending.emplace_back(sender,
                             Bytes(from.buffer.begin(), from.buffer.begin() + static_cast<std::ptrdiff_t>(length)));
        pendingBytes += length;
        while (pending.size() > maximumPendingDatagrams || pendingBytes > maximumPendingBytes) {
            pendingBytes -= pending.front().second.size();
            pending.pop_front();
            dropped.fetch_add(1, std::memory_order_relaxed);
        }
    }

    // Strand only: one drain step on the queue at a time takes everything waiting.
    void handOn() {
        {
            std::lock_guard guard(pendingLock);
            if (pending.empty() || drainQueued) return;
            drainQueued = true;
        }
        queue->async([weak = lane, self = shared_from_this()] {
            std::deque<std::pair<udp::endpoint, Bytes>> batch;
            {
                std::lock_guard guard(self->pendingLock);
                batch.swap(self->pending);
                self->pendingBytes = 0;
                self->drainQueued = false;
            }
            auto lane = weak.lock();
            if (!lane) return;
            for (auto& [from, bytes] : batch) lane->datagram(from, std::move(bytes));
        });
    }

    // Any thread. Sends go straight to the descriptor; sendLock keeps it open meanwhile.
    void sendTo(const udp::endpoint& to, std::span<const ByteView> datagrams) {
        std::lock_guard guard(sendLock);
        if (!sendable) return;
        if (datagrams.size() == 1) {
            sendDatagram(socket.native_handle(), to.data(), static_cast<socklen_t>(to.size()), datagrams[0]);
        } else {
            sendDatagrams(socket.native_handle(), to.data(), static_cast<socklen_t>(to.size()), datagrams);
        }
    }

    // Any thread. Sends to the bound flow, if there is one: on its connected
    // socket once that is ready, else to its endpoint. Both are read under the
    // lock the send holds anyway.
    void sendToBound(std::span<const ByteView> datagrams) {
        std::lock_guard guard(sendLock);
        if (!sendable || !boundTo) return;
        const int fd = flowFd >= 0 ? flowFd : socket.native_handle();
        const sockaddr* to = flowFd >= 0 ? nullptr : boundTo->data();
        const auto toLength = static_cast<socklen_t>(boundTo->size());
        if (datagrams.size() == 1) {
            sendDatagram(fd, to, toLength, datagrams[0]);
        } else {
            sendDatagrams(fd, to, toLength, datagrams);
        }
    }

    // Any thread. The flow's connected socket follows on the strand.
    void setBound(std::optional<udp::endpoint> to) {
        {
            std::lock_guard guard(sendLock);
            boundTo = to;
            flowFd = -1;  // until the new flow's socket is connected
        }
        asio::post(strand, [self = shared_from_this(), to = std::move(to)] { self->replaceFlow(to); });
    }

    // Strand only: closes the previous flow's socket and, for an IPv4 flow,
    // connects a new one. Without one the flow is served by the lane's socket.
    void replaceFlow(const std::optional<udp::endpoint>& to) {
        if (flow) {
            flow->close();
            flow.reset();
        }
        if (closed || !to) return;
        const auto address = to->address();
        if (!address.is_v6() || !address.to_v6().is_v4_mapped()) return;
        const udp::endpoint peer(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), to->port());

        boost::system::error_code ec;
        const uint16_t port = socket.local_endpoint(ec).port();
        if (ec) return;
        auto next = std::make_shared<Receiver>(io);
        next->mapsToV6 = true;
        openConnected(next->socket, peer, port, ec);
        if (ec) return;  // the lane's socket serves the flow
        flow = next;
        receiveNext(next);
        std::lock_guard guard(sendLock);
        if (sendable && boundTo == to) flowFd = next->socket.native_handle();
    }

    void close() {
        {
            std::lock_guard guard(sendLock);
            sendable = false;  // no send touches a descriptor from here on
            boundTo.reset();
            flowFd = -1;
        }
        asio::post(strand, [self = shared_from_this()] {
            if (self->closed) return;
            self->closed = true;
            self->main->close();
            if (self->flow) {
                self->flow->close();
                self->flow.reset();
            }
        });
    }

    asio::io_context& io;
    asio::strand<asio::io_context::executor_type> strand;
    std::shared_ptr<Receiver> main;
    udp::socket& socket;  // the lane's own, main->socket
    std::shared_ptr<Receiver> flow;  // strand only: the bound IPv4 flow's connected socket
    std::shared_ptr<SerialQueue> queue;
    std::weak_ptr<UDPHostLane> lane;
    bool closed = false;  // strand only

    std::mutex sendLock;  // guards sendable, boundTo and flowFd; held while a send uses a descriptor
    bool sendable = false;
    std::optional<udp::endpoint> boundTo;  // the lane's bound flow, while it is neither reset nor cancelled
    int flowFd = -1;                       // the flow's connected socket, once ready

    std::mutex pendingLock;  // guards the three fields below
    std::deque<std::pair<udp::endpoint, Bytes>> pending;
    size_t pendingBytes = 0;
    bool drainQueued = false;
    std::atomic<uint64_t> dropped{0};
};

UDPHostLane::UDPHostLane(std::shared_ptr<SerialQueue> queue, Bytes expectedToken, std::shared_ptr<Socket> socket)
    : socket_(std::move(socket)), queue_(std::move(queue)), expectedToken_(std::move(expectedToken)) {}

UDPHostLane::~UDPHostLane() {
    // The pending read holds the socket, not the lane: close it, or the port stays taken.
    socket_->close();
}

uint64_t UDPHostLane::droppedDatagrams() const { return socket_->dropped.load(std::memory_order_relaxed); }

std::shared_ptr<UDPHostLane> UDPHostLane::create(Bytes expectedToken, std::shared_ptr<SerialQueue> queue,
                                                 asio::io_context& io) {
    auto socket = std::make_shared<Socket>(io);
    const udp::endpoint endpoint = openDualStack(socket->socket, 0);
    socket->socket.set_option(udp::socket::reuse_address(true));
    socket->socket.bind(endpoint);
    socket->socket.non_blocking(true);
    boost::system::error_code ignored;
    socket->socket.set_option(asio::socket_base::receive_buffer_size(receiveBufferBytes), ignored);
    setTrafficClass(socket->socket.native_handle(), trafficClass);
    std::shared_ptr<UDPHostLane> lane(new UDPHostLane(queue, std::move(expectedToken), socket));
    lane->port_ = socket->socket.local_endpoint().port();
    socket->sendable = true;
    socket->queue = std::move(queue);
    socket->lane = lane;
    return lane;
}

void UDPHostLane::start() {
    asio::post(socket_->strand, [socket = socket_] {
        if (!socket->closed) socket->receiveNext();
    });
    std::weak_ptr<UDPHostLane> weak = shared_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (self && self->onReady_ && self->port_) self->onReady_(*self->port_);
    });
}

void UDPHostLane::setExpectedToken(Bytes token, const std::string& peerAddress) {
    std::weak_ptr<UDPHostLane> weak = shared_from_this();
    queue_->async([weak, token = std::move(token), peer = canonicalAddressText(peerAddress)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        self->expectedToken_ = std::move(token);
        self->allowedPeer_ = std::move(peer);
    });
}

void UDPHostLane::forgetExpectedToken() {
    std::weak_ptr<UDPHostLane> weak = shared_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        OPENSSL_cleanse(self->expectedToken_.data(), self->expectedToken_.size());
        self->expectedToken_.clear();
        self->allowedPeer_.reset();
        self->unbound_.clear();
    });
}

bool UDPHostLane::matchesToken(const Bytes& bytes) const {
    return !expectedToken_.empty() && bytes.size() == expectedToken_.size() &&
           CRYPTO_memcmp(bytes.data(), expectedToken_.data(), bytes.size()) == 0;
}

void UDPHostLane::datagram(const udp::endpoint& from, Bytes bytes) {
    bool fromBoundFlow = false;
    {
        std::lock_guard guard(flowLock_);
        fromBoundFlow = flow_ && !flow_->cancelled && flow_->endpoint == from;
    }
    if (fromBoundFlow) {
        if (bytes.empty()) return;
        if (matchesToken(bytes)) {
            const uint8_t notice[1] = {0x00};  // the deck has not seen the bound notice yet
            const ByteView one[1] = {ByteView(notice)};
            socket_->sendTo(from, one);
        } else if (onReceive_) {
            onReceive_(std::move(bytes));
        }
        return;
    }

    auto entry = std::find_if(unbound_.begin(), unbound_.end(),
                              [&from](const UnboundFlow& flow) { return flow.endpoint == from; });
    if (entry == unbound_.end()) {
        if (unbound_.size() >= maximumUnboundFlows) unbound_.pop_front();  // the oldest gives way
        unbound_.push_back(UnboundFlow{from, bindBudget});
        entry = std::prev(unbound_.end());
    }
    const bool fromPeer = allowedPeer_ && canonicalAddressText(from.address().to_string()) == *allowedPeer_;
    if (fromPeer && matchesToken(bytes)) {
        unbound_.erase(entry);
        const UDPFlowID id = ++nextFlowID_;
        {
            // A flow bound earlier is replaced: the newest flow with the token wins.
            std::lock_guard guard(flowLock_);
            flow_ = BoundFlow{id, from, false};
            socket_->setBound(from);
        }
        if (onBound_) onBound_(id);
        return;
    }
    if (entry->budget >= 1) {
        --entry->budget;
    } else {
        unbound_.erase(entry);  // out of tries: the flow is dropped
    }
}

// The send path takes one lock: the socket keeps a copy of the bound flow's
// endpoint, updated under flowLock_ whenever flow_ changes.
void UDPHostLane::send(ByteView bytes) {
    const ByteView one[1] = {bytes};
    socket_->sendToBound(one);
}

void UDPHostLane::sendBatch(std::span<const ByteView> datagrams) {
    if (datagrams.empty()) return;
    socket_->sendToBound(datagrams);
}

void UDPHostLane::sendBatch(const std::vector<Bytes>& datagrams) {
    std::vector<ByteView> views(datagrams.begin(), datagrams.end());
    sendBatch(std::span<const ByteView>(views));
}

void UDPHostLane::resetFlow(UDPFlowID flow) {
    std::weak_ptr<UDPHostLane> weak = shared_from_this();
    queue_->async([weak, flow] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard guard(self->flowLock_);
        if (self->flow_ && self->flow_->id == flow) {
            self->flow_.reset();
            self->socket_->setBound(std::nullopt);
        }
    });
}

void UDPHostLane::stop() {
    {
        std::lock_guard guard(flowLock_);
        if (flow_) flow_->cancelled = true;
        socket_->setBound(std::nullopt);
    }
    socket_->close();
}

// ---------------------------------------------------------------------------
// UDPClientLane

struct UDPClientLane::Socket : std::enable_shared_from_this<UDPClientLane::Socket> {
    explicit Socket(asio::io_context& io)
        : strand(asio::make_strand(io)), socket(io), resolver(io), buffer(maximumDatagram) {}

    void close() {
        asio::post(strand, [self = shared_from_this()] {
            if (self->closed) return;
            self->closed = true;
            boost::system::error_code ignored;
            self->resolver.cancel();
            self->socket.close(ignored);
        });
    }

    asio::strand<asio::io_context::executor_type> strand;
    udp::socket socket;
    udp::resolver resolver;
    Bytes buffer;
    bool closed = false;  // strand only
};

UDPClientLane::UDPClientLane(std::string host, uint16_t port, Bytes bindToken, std::shared_ptr<SerialQueue> queue,
                             std::shared_ptr<const Clock> clock, const LanPlatform& platform)
    : socket_(std::make_shared<Socket>(platform.io)), queue_(std::move(queue)), clock_(std::move(clock)),
      paths_(platform.paths), host_(std::move(host)), port_(port), bindToken_(std::move(bindToken)) {}

UDPClientLane::~UDPClientLane() {
    OPENSSL_cleanse(bindToken_.data(), bindToken_.size());
    socket_->close();
}

void UDPClientLane::start() {
    std::weak_ptr<UDPClientLane> weak = shared_from_this();
    auto socket = socket_;
    auto queue = queue_;
    asio::post(socket->strand, [weak, socket, queue, host = host_, port = port_] {
        if (socket->closed) return;
        socket->resolver.async_resolve(
            host, std::to_string(port),
            asio::bind_executor(socket->strand, [weak, socket, queue](const boost::system::error_code& ec,
                                                                      const udp::resolver::results_type& results) {
                if (socket->closed) return;
                boost::system::error_code error = ec;
                if (!error && results.empty()) error = asio::error::host_not_found;
                std::string local;
                if (!error) {
                    openConnected(socket->socket, results.begin()->endpoint(), std::nullopt, error);
                    if (!error) local = canonicalAddressText(socket->socket.local_endpoint().address().to_string());
                }
                queue->async([weak, error, local] {
                    auto self = weak.lock();
                    if (!self) return;
                    if (error) {
                        self->lost();
                    } else {
                        self->ready(local);
                    }
                });
            }));
    });
}

void UDPClientLane::ready(const std::string& localAddress) {
    if (stopped_ || reportedLost_) return;
    send(bindToken_);
    startBindRetry();

    std::weak_ptr<UDPClientLane> weak = shared_from_this();
    auto queue = queue_;
    asio::post(socket_->strand, [weak, socket = socket_, queue] { receiveNext(weak, socket, queue); });

    if (paths_) {
        watch_ = paths_->watch(localAddress, [weak, queue](bool viable) {
            if (viable) return;
            queue->async([weak] {
                if (auto self = weak.lock()) self->lost();  // no grace for the lane
            });
        });
    }
    if (onReady_) onReady_();
}

void UDPClientLane::receiveNext(const std::weak_ptr<UDPClientLane>& weak, const std::shared_ptr<Socket>& socket,
                                const std::shared_ptr<SerialQueue>& queue) {
    if (socket->closed) return;
    socket->socket.async_receive(
        asio::buffer(socket->buffer),
        asio::bind_executor(socket->strand, [weak, socket, queue](const boost::system::error_code& ec, size_t n) {
            if (socket->closed || ec == asio::error::operation_aborted) return;
            // A refusal is the ICMP answer to an earlier send that found nobody
            // listening; it says nothing about later datagrams. Other errors end reading.
            if (ec && ec != asio::error::connection_refused) return;
            std::vector<Bytes> batch;
            if (!ec) batch.emplace_back(socket->buffer.begin(), socket->buffer.begin() + static_cast<std::ptrdiff_t>(n));
            for (size_t more = 0; more < maximumBatch; ++more) {
                boost::system::error_code next;
                const size_t length = socket->socket.receive(asio::buffer(socket->buffer), 0, next);
                if (next == asio::error::would_block || next == asio::error::try_again) break;
                if (next == asio::error::connection_refused) continue;
                if (next) break;  // the next asynchronous read reports it
                batch.emplace_back(socket->buffer.begin(), socket->buffer.begin() + static_cast<std::ptrdiff_t>(length));
            }
            if (!batch.empty()) {
                queue->async([weak, batch = std::move(batch)]() mutable {
                    for (auto& bytes : batch) {
                        auto self = weak.lock();
                        if (!self) return;
                        self->received(std::move(bytes));
                    }
                });
            }
            receiveNext(weak, socket, queue);
        }));
}

void UDPClientLane::startBindRetry() {
    cancelBindTimer();
    bindAttempts_ = 0;
    std::weak_ptr<UDPClientLane> weak = shared_from_this();
    bindTimer_ = std::make_unique<RepeatingTimer>(queue_, clock_, [weak] {
        if (auto self = weak.lock()) self->bindRetryFired();
    });
    bindTimer_->start(fastRetryInterval, fastRetryInterval);
}

void UDPClientLane::bindRetryFired() {
    if (!bindTimer_) return;
    ++bindAttempts_;
    if (bindAttempts_ == fastRetries) bindTimer_->reschedule(slowRetryInterval, slowRetryInterval);
    send(bindToken_);
}

void UDPClientLane::cancelBindTimer() {
    if (bindTimer_) bindTimer_->cancel();
    bindTimer_.reset();
}

void UDPClientLane::received(Bytes bytes) {
    if (stopped_ || reportedLost_ || bytes.empty()) return;
    cancelBindTimer();  // any answer from the host ends the retries
    if (onReceive_) onReceive_(std::move(bytes));
}

void UDPClientLane::send(Bytes bytes) {
    auto buffer = std::make_shared<Bytes>(std::move(bytes));
    asio::post(socket_->strand, [socket = socket_, buffer] {
        if (socket->closed || !socket->socket.is_open()) return;
        socket->socket.async_send(asio::buffer(*buffer),
                                  [buffer](const boost::system::error_code&, size_t) {});  // errors ignored
    });
}

void UDPClientLane::sendBatch(std::vector<Bytes> datagrams) {
    if (datagrams.empty()) return;
    auto batch = std::make_shared<std::vector<Bytes>>(std::move(datagrams));
    asio::post(socket_->strand, [socket = socket_, batch] {
        if (socket->closed || !socket->socket.is_open()) return;
        std::vector<ByteView> views(batch->begin(), batch->end());
        sendDatagrams(socket->socket.native_handle(), nullptr, 0, views);  // connected: no address
    });
}

void UDPClientLane::lost() {
    if (stopped_ || reportedLost_) return;
    reportedLost_ = true;
    cancelBindTimer();
    closeSocket();
    if (onLost_) onLost_();
}

void UDPClientLane::stop() {
    stopped_ = true;
    cancelBindTimer();
    closeSocket();
}

void UDPClientLane::closeSocket() {
    watch_.reset();
    socket_->close();
}

}  // namespace tavelo
