/*
 * Carries datagrams over UDP between a client lane and a host lane that serves one bound sender at
 * a time. The client resolves the host, connects its socket and repeats its bind token until
 * something comes back; the host binds the endpoint whose address and token both match, then
 * passes that endpoint's datagrams up. Socket work runs on a strand, and its results move to the
 * lane's serial queue, where the callbacks run. Pending reads own the Socket but refer to the lane
 * weakly, so a lane can go away while a read is outstanding.
 */
#include "core/link/UDPLane.h"

#include <openssl/crypto.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <vector>

namespace tavelo {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Larger than any UDP payload, whose 16-bit length field also counts the header, so a read does
// not cut a datagram short.
constexpr size_t maximumDatagram = 65536;
// Bounds the extra reads after one wakeup: with the datagram that caused the wakeup, a batch holds
// at most 65. The strand then gets a chance to run posted sends and closes.
constexpr size_t maximumBatch = 64;
constexpr int receiveBufferBytes = 4 << 20;  // room for bursts of video slices; the kernel may cap it

}  // namespace

// ---------------------------------------------------------------------------
// UDPHostLane

struct UDPHostLane::Socket : std::enable_shared_from_this<UDPHostLane::Socket> {
    explicit Socket(asio::io_context& io) : strand(asio::make_strand(io)), socket(io), buffer(maximumDatagram) {}

    // Must run on the strand, with one read outstanding at a time, because every read shares
    // buffer and sender. The handler owns the Socket, so the loop keeps it alive until close()
    // ends the reading.
    void receiveNext() {
        socket.async_receive_from(
            asio::buffer(buffer), sender,
            asio::bind_executor(strand, [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                if (self->closed || ec == asio::error::operation_aborted) return;
                // Take what else is waiting too, and hand the lot to the queue in one step:
                // a burst of video datagrams must not overrun the socket's buffer.
                std::vector<std::pair<udp::endpoint, Bytes>> batch;
                // The bytes are copied out because the next read reuses the buffer.
                if (!ec) batch.emplace_back(self->sender, Bytes(self->buffer.begin(), self->buffer.begin() + static_cast<std::ptrdiff_t>(n)));
                for (size_t more = 0; more < maximumBatch; ++more) {
                    boost::system::error_code next;
                    // This synchronous read relies on the non-blocking mode set in create();
                    // without it, an empty socket would hold up the io_context thread instead of
                    // returning would_block.
                    const size_t length = self->socket.receive_from(asio::buffer(self->buffer), self->sender, 0, next);
                    if (next == asio::error::would_block || next == asio::error::try_again) break;
                    if (next) continue;  // an error of one datagram does not end the socket
                    batch.emplace_back(self->sender, Bytes(self->buffer.begin(), self->buffer.begin() + static_cast<std::ptrdiff_t>(length)));
                }
                if (!batch.empty()) {
                    // One job per batch keeps arrival order and holds the lane alive until the
                    // whole batch is delivered.
                    self->queue->async([weak = self->lane, batch = std::move(batch)]() mutable {
                        auto lane = weak.lock();
                        if (!lane) return;
                        for (auto& [from, bytes] : batch) lane->datagram(from, std::move(bytes));
                    });
                }
                self->receiveNext();
            }));
    }

    // Posting keeps closed and the socket on the strand, so close() may be called from other
    // threads and more than once. A read handler that was already waiting to run sees closed and
    // does not start another read.
    void close() {
        asio::post(strand, [self = shared_from_this()] {
            if (self->closed) return;
            self->closed = true;
            boost::system::error_code ignored;
            self->socket.close(ignored);
        });
    }

    asio::strand<asio::io_context::executor_type> strand;
    udp::socket socket;
    Bytes buffer;
    udp::endpoint sender;
    std::shared_ptr<SerialQueue> queue;
    std::weak_ptr<UDPHostLane> lane;
    bool closed = false;  // strand only
};

UDPHostLane::UDPHostLane(std::shared_ptr<SerialQueue> queue, Bytes expectedToken, std::shared_ptr<Socket> socket)
    : socket_(std::move(socket)), queue_(std::move(queue)), expectedToken_(std::move(expectedToken)) {}

UDPHostLane::~UDPHostLane() = default;

// Setup may touch the socket outside the strand because no handler exists before start(). Failing
// to set address reuse or to bind throws, while a refused receive buffer size is ignored. The port
// is read back after bind, when the socket has its final local endpoint.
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
    // Moved only now: the lane's constructor above needed its own copy of the queue pointer.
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

// The address is put in the same canonical form that datagram() gives a sender's address, so the
// two can be compared as text. Token and peer change in one queue job, so no datagram is checked
// against a new token and an old peer. A flow that is already bound stays bound.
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
        // Wiped before clear(), which only sets the size to zero and leaves the bytes in memory.
        OPENSSL_cleanse(self->expectedToken_.data(), self->expectedToken_.size());
        self->expectedToken_.clear();
        self->allowedPeer_.reset();
        self->unbound_.clear();
    });
}

// An empty expected token matches nothing, so an empty datagram cannot bind after
// forgetExpectedToken(). The sizes are compared first because CRYPTO_memcmp reads the same number
// of bytes from both sides; its running time does not depend on where they differ.
bool UDPHostLane::matchesToken(const Bytes& bytes) const {
    return !expectedToken_.empty() && bytes.size() == expectedToken_.size() &&
           CRYPTO_memcmp(bytes.data(), expectedToken_.data(), bytes.size()) == 0;
}

// Runs on the queue. The bound flow is checked under flowLock_, but the lock is released before
// any callback or send: send() takes the same non-recursive mutex, so an onReceive_ that answers
// directly would otherwise deadlock.
void UDPHostLane::datagram(const udp::endpoint& from, Bytes bytes) {
    bool fromBoundFlow = false;
    {
        std::lock_guard guard(flowLock_);
        fromBoundFlow = flow_ && !flow_->cancelled && flow_->endpoint == from;
    }
    if (fromBoundFlow) {
        if (bytes.empty()) return;
        if (matchesToken(bytes)) {
            // A repeated token means the client is still retrying. One non-empty byte is enough,
            // since the client's received() stops its timer on any datagram that is not empty.
            sendTo(from, Bytes{0x00});  // the deck has not seen the bound notice yet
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
    // Only the address is compared, not the port, so the peer may send from whichever port its
    // system picked.
    const bool fromPeer = allowedPeer_ && canonicalAddressText(from.address().to_string()) == *allowedPeer_;
    if (fromPeer && matchesToken(bytes)) {
        // The entry is gone from here on, so this branch must return before the budget code below
        // uses it.
        unbound_.erase(entry);
        // A fresh number for each binding lets resetFlow() tell a replaced flow from the current
        // one, even when the endpoint is the same.
        const UDPFlowID id = ++nextFlowID_;
        {
            // A flow bound earlier is replaced: the newest flow with the token wins.
            std::lock_guard guard(flowLock_);
            flow_ = BoundFlow{id, from, false};
        }
        if (onBound_) onBound_(id);
        return;
    }
    // The token is checked before the budget, so a sender with nothing left can still bind with a
    // correct datagram. With a budget of 2, two failed datagrams lower it to 1 and 0, and a third
    // removes the entry.
    if (entry->budget >= 1) {
        --entry->budget;
    } else {
        unbound_.erase(entry);  // out of tries: the flow is dropped
    }
}

void UDPHostLane::sendTo(const udp::endpoint& to, Bytes bytes) {
    // Asio does not own the bytes it sends. The completion handler holds this shared buffer so
    // that they live until the send has finished.
    auto buffer = std::make_shared<Bytes>(std::move(bytes));
    asio::post(socket_->strand, [socket = socket_, to, buffer] {
        if (socket->closed) return;
        socket->socket.async_send_to(asio::buffer(*buffer), to,
                                     [buffer](const boost::system::error_code&, size_t) {});  // errors ignored
    });
}

void UDPHostLane::send(Bytes bytes) {
    udp::endpoint to;
    {
        std::lock_guard guard(flowLock_);
        // Without a bound flow the bytes are dropped, not kept for a later one.
        if (!flow_ || flow_->cancelled) return;
        to = flow_->endpoint;
    }
    sendTo(to, std::move(bytes));
}

void UDPHostLane::resetFlow(UDPFlowID flow) {
    std::weak_ptr<UDPHostLane> weak = shared_from_this();
    queue_->async([weak, flow] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard guard(self->flowLock_);
        // A late request for a replaced flow does nothing: if flow 1 gave way to flow 2,
        // resetFlow(1) leaves flow 2 bound.
        if (self->flow_ && self->flow_->id == flow) self->flow_.reset();
    });
}

void UDPHostLane::stop() {
    {
        std::lock_guard guard(flowLock_);
        // Stops send() at once, whereas the socket closes later, when the strand reaches the
        // posted job.
        if (flow_) flow_->cancelled = true;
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
            // Ends a lookup in progress; its handler then finds closed set and reports nothing.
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
    // A pending read owns the Socket, so without this close the socket would go on reading after
    // the lane is gone.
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
                // A lookup that succeeds with no addresses becomes an error, so that begin() below
                // has an element to refer to.
                if (!error && results.empty()) error = asio::error::host_not_found;
                std::string local;
                if (!error) {
                    const udp::endpoint remote = results.begin()->endpoint();
                    socket->socket.open(remote.protocol(), error);
                    if (!error) socket->socket.set_option(udp::socket::reuse_address(true), error);
                    // Connecting a UDP socket sends nothing. It fixes the remote endpoint, so only
                    // that endpoint's datagrams are delivered, and it settles the local address
                    // read below. Each step runs only while error is clear, which keeps the first
                    // failure as the one reported.
                    if (!error) socket->socket.connect(remote, error);
                    if (!error) socket->socket.non_blocking(true, error);
                    if (!error) {
                        boost::system::error_code ignored;
                        socket->socket.set_option(asio::socket_base::receive_buffer_size(receiveBufferBytes), ignored);
                        setTrafficClass(socket->socket.native_handle(), UDPHostLane::trafficClass);
                        local = canonicalAddressText(socket->socket.local_endpoint().address().to_string());
                    }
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

// Runs on the queue, so a stop() may have come between the connect and this call. onReady_ comes
// last, when the timer and the path watch exist and a stop() from inside the callback can take
// them down.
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
                        // Locked again for each datagram: if a callback lets go of the last
                        // reference to the lane, the rest of the batch is dropped.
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
    // A firing that was already queued when the timer was cancelled ends here.
    if (!bindTimer_) return;
    ++bindAttempts_;
    // Equality makes the change of pace happen once. With fastRetries at 5, the fifth firing sets
    // the slow interval and still sends the token; the slow retries then go on until an answer, a
    // loss or a stop.
    if (bindAttempts_ == fastRetries) bindTimer_->reschedule(slowRetryInterval, slowRetryInterval);
    send(bindToken_);
}

void UDPClientLane::cancelBindTimer() {
    if (bindTimer_) bindTimer_->cancel();
    bindTimer_.reset();
}

void UDPClientLane::received(Bytes bytes) {
    // Datagrams still queued after a stop or a loss are discarded, and an empty one does not count
    // as an answer. The host's one-byte notice is passed to onReceive_ like other data.
    if (stopped_ || reportedLost_ || bytes.empty()) return;
    cancelBindTimer();  // any answer from the host ends the retries
    if (onReceive_) onReceive_(std::move(bytes));
}

void UDPClientLane::send(Bytes bytes) {
    auto buffer = std::make_shared<Bytes>(std::move(bytes));
    asio::post(socket_->strand, [socket = socket_, buffer] {
        // Opening and connecting happen within one strand handler, so a send that runs before it
        // finds the socket not open and is dropped.
        if (socket->closed || !socket->socket.is_open()) return;
        socket->socket.async_send(asio::buffer(*buffer),
                                  [buffer](const boost::system::error_code&, size_t) {});  // errors ignored
    });
}

void UDPClientLane::lost() {
    if (stopped_ || reportedLost_) return;
    // Set before the callback, so a failed lookup, a lost path or a call from within onLost_
    // cannot report the loss twice. After stop() it is not reported at all.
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
    // Ends the path watch along with the socket. Both steps can be repeated, so stop() after
    // lost() does no harm.
    watch_.reset();
    socket_->close();
}

}  // namespace tavelo
