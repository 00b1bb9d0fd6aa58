#include "core/net/NetworkTransport.h"

#include <poll.h>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "core/net/BonjourBridge.h"

namespace tavelo {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string canonicalAddressText(const std::string& address) {
    boost::system::error_code ec;
    auto parsed = asio::ip::make_address(address, ec);
    if (ec) return address;
    if (parsed.is_v6() && parsed.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, parsed.to_v6()).to_string();
    }
    return parsed.to_string();
}

std::string LanEndpoint::description() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<std::string> TCPParameters::apply(int fd) const {
    auto set = [fd](int level, int name, int value, const char* what) -> std::optional<std::string> {
        if (setsockopt(fd, level, name, &value, sizeof value) != 0) {
            return std::string(what) + ": " + std::strerror(errno);
        }
        return std::nullopt;
    };
    std::optional<std::string> error;
    auto keep = [&error](std::optional<std::string> e) {
        if (e && !error) error = std::move(e);
    };
    keep(set(IPPROTO_TCP, TCP_NODELAY, noDelay ? 1 : 0, "TCP_NODELAY"));
    keep(set(SOL_SOCKET, SO_KEEPALIVE, enableKeepalive ? 1 : 0, "SO_KEEPALIVE"));
    if (enableKeepalive) {
        keep(set(IPPROTO_TCP, TCP_KEEPIDLE, keepaliveIdle, "TCP_KEEPIDLE"));
        keep(set(IPPROTO_TCP, TCP_KEEPINTVL, keepaliveInterval, "TCP_KEEPINTVL"));
        keep(set(IPPROTO_TCP, TCP_KEEPCNT, keepaliveCount, "TCP_KEEPCNT"));
    }
    keep(set(IPPROTO_TCP, TCP_USER_TIMEOUT, connectionDropTime * 1000, "TCP_USER_TIMEOUT"));
    if (allowLocalEndpointReuse) keep(set(SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR"));
    setTrafficClass(fd, trafficClass);
    return error;
}

void setTrafficClass(int fd, int value) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return;
    if (local.ss_family == AF_INET6) (void)setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &value, sizeof value);
    (void)setsockopt(fd, IPPROTO_IP, IP_TOS, &value, sizeof value);
}

namespace {

constexpr size_t maximumGather = 64;
constexpr size_t maximumGatherBytes = 1 << 20;

// A TCP connection on Boost.Asio. Every socket operation runs on the strand;
// state reports and completions are handed on to the queue given to start().
class AsioTcpConnection final : public TcpConnection, public std::enable_shared_from_this<AsioTcpConnection> {
public:
    // An accepted connection: already connected, options already applied.
    AsioTcpConnection(asio::io_context& io, tcp::socket socket, std::shared_ptr<platform::NetworkPathMonitor> paths)
        : strand_(asio::make_strand(io)), socket_(std::move(socket)), resolver_(io), paths_(std::move(paths)),
          accepted_(true) {
        // The peer's address is known from the start: admission may ask before the connection runs.
        boost::system::error_code ec;
        auto remote = socket_.remote_endpoint(ec);
        if (!ec) {
            remoteHost_ = canonicalAddressText(remote.address().to_string());
            remotePort_ = remote.port();
        }
        fd_.store(socket_.native_handle());
    }

    // An outgoing connection, made by start().
    AsioTcpConnection(asio::io_context& io, std::string host, uint16_t port, TCPParameters params,
                      std::shared_ptr<platform::NetworkPathMonitor> paths,
                      std::shared_ptr<platform::DiagnosticSink> diagnostics)
        : strand_(asio::make_strand(io)), socket_(io), resolver_(io), paths_(std::move(paths)),
          diagnostics_(std::move(diagnostics)), accepted_(false), host_(std::move(host)), port_(port),
          params_(params) {}

    void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }
    void setViabilityHandler(std::function<void(bool)> handler) override { viabilityHandler_ = std::move(handler); }

    void start(std::shared_ptr<SerialQueue> queue) override {
        asio::post(strand_, [self = shared_from_this(), queue = std::move(queue)]() mutable {
            if (self->started_) return;
            self->started_ = true;
            self->queue_ = std::move(queue);
            // Cancelled before it started: its owner still hears that it ended.
            if (self->cancelled_) {
                self->postState(State::cancelled, {});
                return;
            }
            if (self->accepted_) {
                // Already connected, but reported like an outgoing one: set up, then ready.
                self->reportState(State::setup, {});
                self->becomeReady();
            } else {
                self->reportState(State::preparing, {});
                self->resolve();
            }
        });
    }

    void receive(size_t, size_t maximum, ReceiveCompletion completion) override {
        asio::post(strand_, [self = shared_from_this(), maximum, completion = std::move(completion)]() mutable {
            if (self->cancelled_) return;
            self->readBuffer_.resize(std::max<size_t>(1, maximum));
            self->socket_.async_read_some(
                asio::buffer(self->readBuffer_),
                asio::bind_executor(self->strand_, [self, completion = std::move(completion)](
                                                       const boost::system::error_code& ec, size_t n) mutable {
                    if (self->cancelled_) return;  // a cancelled connection completes no reads
                    std::optional<Bytes> bytes;
                    if (n > 0) self->receivedAny_.store(true, std::memory_order_relaxed);
                    if (n > 0) bytes.emplace(self->readBuffer_.begin(), self->readBuffer_.begin() + static_cast<std::ptrdiff_t>(n));
                    bool endOfStream = false;
                    std::optional<std::string> error;
                    if (ec == asio::error::eof) {
                        endOfStream = true;
                    } else if (ec) {
                        error = ec.message();
                    }
                    self->queue_->async([completion = std::move(completion), bytes = std::move(bytes), endOfStream,
                                         error = std::move(error)]() mutable {
                        completion(std::move(bytes), endOfStream, std::move(error));
                    });
                }));
        });
    }

    void send(Bytes bytes, SendCompletion completion) override {
        asio::post(strand_, [self = shared_from_this(), bytes = std::move(bytes),
                             completion = std::move(completion)]() mutable {
            if (self->cancelled_) {
                self->complete(std::move(completion), asio::error::operation_aborted);
                return;
            }
            self->writes_.push_back({std::move(bytes), std::move(completion)});
            if (!self->writing_) self->writeNext();
        });
    }

    // An accepted connection holds its place among the listener's open
    // connections until its socket is closed. Set before the connection is shared.
    void holdListenerPlace(std::shared_ptr<void> place) { listenerPlace_ = std::move(place); }

    void cancel() override {
        asio::post(strand_, [self = shared_from_this()] {
            if (self->cancelled_) return;
            self->cancelled_ = true;
            self->watch_.reset();
            self->resolver_.cancel();
            boost::system::error_code ignored;
            self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
            self->socket_.close(ignored);
            self->fd_.store(-1);
            self->listenerPlace_.reset();
            self->postState(State::cancelled, {});
        });
    }

    std::optional<std::string> remoteHost() const override {
        std::lock_guard guard(infoLock_);
        return remoteHost_;
    }
    std::optional<uint16_t> remotePort() const override {
        std::lock_guard guard(infoLock_);
        return remotePort_;
    }
    platform::InterfaceKind interfaceKind() const override {
        std::string local;
        {
            std::lock_guard guard(infoLock_);
            if (!localAddress_) return platform::InterfaceKind::other;
            local = *localAddress_;
        }
        return paths_ ? paths_->interfaceKind(local) : platform::InterfaceKind::other;
    }
    int nativeHandle() const override { return fd_.load(); }

    std::optional<Delivery> delivery() const override {
        const int fd = fd_.load();
        if (fd < 0 || cancelled_) return std::nullopt;
        const uint64_t written = written_.load(std::memory_order_acquire);
        int unacknowledged = 0;
        if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) return std::nullopt;
        // Bytes the system holds back, not yet sent: the peer's window (or
        // its acknowledgements) must let them out.
        int unsent = 0;
        if (::ioctl(fd, SIOCOUTQNSD, &unsent) != 0) unsent = 0;
        tcp_info info{};
        socklen_t length = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
        // Probes of a shut window and resent bytes both back off. A peer
        // that keeps sending while its window stays shut answers each of
        // its segments with that window, and the system, hearing from it,
        // never probes: bytes held back count as waiting on it all the same.
        const bool waiting =
            info.tcpi_backoff > 0 || info.tcpi_probes > 0 || info.tcpi_retransmits > 0 || unsent > 0;
        // Any answer of the peer clears both counts: a resend still counted,
        // or a second probe out, went unanswered.
        const bool silent = info.tcpi_retransmits > 0 || info.tcpi_probes > 1;
        // A write that lands between the readings shows as movement; only a
        // peer that takes nothing leaves them alone.
        return Delivery{written, std::min<uint64_t>(written, static_cast<uint64_t>(unacknowledged)), waiting,
                        silent};
    }

    void setDropTimeLifted(bool lifted) override {
        asio::post(strand_, [self = shared_from_this(), lifted] {
            if (self->cancelled_ || lifted == self->dropTimeLifted_) return;
            const int fd = self->socket_.native_handle();
            if (fd < 0) return;
            if (lifted) {
                int value = 0;
                socklen_t length = sizeof value;
                if (::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, &length) != 0) return;
                self->droppedAfterMs_ = value;
                value = 0;  // the system's own long limits only
                if (::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof value) != 0) return;
            } else {
                const int value = self->droppedAfterMs_;
                (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof value);
            }
            self->dropTimeLifted_ = lifted;
        });
    }

    PeerEnd peerEnd() const override {
        if (closedFirst_.load(std::memory_order_acquire)) return PeerEnd::closed;
        const int fd = fd_.load();
        if (fd < 0 || cancelled_) return PeerEnd::none;
        // The peer's FIN (or reset) is told here though bytes before it wait unread.
        pollfd look{fd, POLLRDHUP, 0};
        if (::poll(&look, 1, 0) != 1) return PeerEnd::none;
        if ((look.revents & POLLERR) != 0) {
            // Taking the error here leaves the bytes before it to be read,
            // then the end of the stream.
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return PeerEnd::broken;
            // A reset after the peer's FIN, drawn by what the host wrote to
            // its closed socket, is told as a closed pipe.
            if (error == EPIPE) {
                closedFirst_.store(true, std::memory_order_release);
                return PeerEnd::closed;
            }
            if (error != 0) return PeerEnd::broken;
        }
        if ((look.revents & (POLLRDHUP | POLLHUP)) == 0) return PeerEnd::none;
        tcp_info info{};
        socklen_t length = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return PeerEnd::none;
        if (info.tcpi_state == TCP_CLOSE_WAIT) {
            closedFirst_.store(true, std::memory_order_release);
            return PeerEnd::closed;
        }
        // Closed by a reset whose error a write has taken: that write's
        // failure tells which end it was.
        return PeerEnd::none;
    }

    bool peerHasSent() const override {
        if (receivedAny_.load(std::memory_order_relaxed)) return true;
        const int fd = fd_.load();
        int waiting = 0;
        return fd >= 0 && ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
    }

private:
    struct PendingWrite {
        Bytes bytes;
        SendCompletion completion;
    };

    void resolve() {
        resolver_.async_resolve(
            host_, std::to_string(port_),
            asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec,
                                                                     const tcp::resolver::results_type& results) {
                if (self->cancelled_) return;
                if (ec) {
                    self->reportState(State::failed, ec.message());
                    return;
                }
                asio::async_connect(
                    self->socket_, results,
                    asio::bind_executor(self->strand_,
                                        [self](const boost::system::error_code& connectError, const tcp::endpoint&) {
                                            if (self->cancelled_) return;
                                            if (connectError) {
                                                self->reportState(State::failed, connectError.message());
                                                return;
                                            }
                                            if (auto error = self->params_.apply(self->socket_.native_handle())) {
                                                // The connection works without it: say so and go on.
                                                if (self->diagnostics_) {
                                                    self->diagnostics_->record(
                                                        "network", "a TCP option could not be set on the connection to " +
                                                                       self->host_ + " (" + *error + ")");
                                                }
                                            }
                                            self->becomeReady();
                                        }));
            }));
    }

    void becomeReady() {
        boost::system::error_code ec;
        auto remote = socket_.remote_endpoint(ec);
        if (ec) {
            reportState(State::failed, ec.message());
            return;
        }
        auto local = socket_.local_endpoint(ec);
        std::optional<std::string> localAddress;
        if (!ec) localAddress = canonicalAddressText(local.address().to_string());
        {
            std::lock_guard guard(infoLock_);
            remoteHost_ = canonicalAddressText(remote.address().to_string());
            remotePort_ = remote.port();
            localAddress_ = localAddress;
        }
        fd_.store(socket_.native_handle());
        if (paths_ && localAddress) {
            std::weak_ptr<AsioTcpConnection> weak = shared_from_this();
            watch_ = paths_->watch(*localAddress, [weak](bool viable) {
                auto self = weak.lock();
                if (!self || self->cancelled_) return;
                self->queue_->async([self, viable] {
                    if (self->cancelled_) return;
                    if (self->viabilityHandler_) self->viabilityHandler_(viable);
                });
            });
        }
        reportState(State::ready, {});
    }

    // Writes every queued send in one gathered write, up to a bound.
    void writeNext() {
        writing_ = true;
        auto buffers = std::make_shared<std::vector<asio::const_buffer>>();
        size_t bytes = 0;
        for (const auto& pending : writes_) {
            if (buffers->size() == maximumGather || (bytes > 0 && bytes + pending.bytes.size() > maximumGatherBytes)) break;
            buffers->emplace_back(asio::buffer(pending.bytes));
            bytes += pending.bytes.size();
        }
        writtenReported_ = 0;
        // The completion condition sees the bytes written so far before each
        // write to the socket: a large send's written bytes count as they go.
        auto progress = [self = shared_from_this()](const boost::system::error_code& ec, size_t written) {
            self->reportWritten(written);
            return asio::transfer_all()(ec, written);
        };
        asio::async_write(socket_, *buffers, progress,
                          asio::bind_executor(strand_, [self = shared_from_this(), buffers](
                                                           const boost::system::error_code& ec, size_t written) {
                              self->reportWritten(written);
                              for (size_t i = 0; i < buffers->size(); ++i) {
                                  PendingWrite done = std::move(self->writes_.front());
                                  self->writes_.pop_front();
                                  self->complete(std::move(done.completion), ec);
                              }
                              if (ec) {
                                  // The stream is broken: nothing queued behind it can go out.
                                  while (!self->writes_.empty()) {
                                      self->complete(std::move(self->writes_.front().completion), ec);
                                      self->writes_.pop_front();
                                  }
                              }
                              if (self->writes_.empty()) {
                                  self->writing_ = false;
                              } else {
                                  self->writeNext();
                              }
                          }));
    }

    // Strand only: `written` bytes of the write under way are out.
    void reportWritten(size_t written) {
        if (written <= writtenReported_) return;
        const size_t count = written - writtenReported_;
        writtenReported_ = written;
        written_.fetch_add(count, std::memory_order_acq_rel);
    }

    // Strand only. A connection never started has no queue: it reports nothing.
    void complete(SendCompletion completion, const boost::system::error_code& ec) {
        // A write refused as a closed pipe: the peer's FIN came before the
        // reset it answered the host's bytes with (see peerEnd()).
        if (ec == asio::error::broken_pipe && !cancelled_) closedFirst_.store(true, std::memory_order_release);
        if (!queue_) return;
        std::optional<std::string> error;
        if (ec) error = ec.message();
        queue_->async([completion = std::move(completion), error = std::move(error)]() mutable {
            if (completion) completion(std::move(error));
        });
    }

    // Runs on the strand; a cancelled connection reports nothing further.
    void reportState(State state, std::string error) {
        if (cancelled_) return;
        postState(state, std::move(error));
    }

    void postState(State state, std::string error) {
        if (!queue_) return;
        queue_->async([self = shared_from_this(), state, error = std::move(error)] {
            if (self->stateHandler_) self->stateHandler_(state, error);
        });
    }

    asio::strand<asio::io_context::executor_type> strand_;
    tcp::socket socket_;
    tcp::resolver resolver_;
    std::shared_ptr<platform::NetworkPathMonitor> paths_;
    std::shared_ptr<platform::DiagnosticSink> diagnostics_;
    std::shared_ptr<void> listenerPlace_;  // see holdListenerPlace
    const bool accepted_;
    std::string host_;
    uint16_t port_ = 0;
    TCPParameters params_;
    std::shared_ptr<SerialQueue> queue_;  // strand only: set by start()
    StateHandler stateHandler_;
    std::function<void(bool)> viabilityHandler_;

    // Strand only.
    bool started_ = false;
    bool writing_ = false;
    size_t writtenReported_ = 0;  // bytes of the write under way already reported
    std::deque<PendingWrite> writes_;
    Bytes readBuffer_;
    bool dropTimeLifted_ = false;
    int droppedAfterMs_ = 0;  // the drop time in place before it was lifted
    std::unique_ptr<platform::NetworkPathMonitor::Watch> watch_;

    // Set on the strand; also read by path-watch handlers on other threads.
    std::atomic<bool> cancelled_{false};
    std::atomic<int> fd_{-1};
    std::atomic<bool> receivedAny_{false};
    mutable std::atomic<bool> closedFirst_{false};  // the peer closed gracefully (see peerEnd())
    std::atomic<uint64_t> written_{0};  // bytes written to the socket, in all
    mutable std::mutex infoLock_;
    std::optional<std::string> remoteHost_;
    std::optional<uint16_t> remotePort_;
    std::optional<std::string> localAddress_;

};

}  // namespace

// ---------------------------------------------------------------------------
// NWConnectionTransport

NWConnectionTransport::NWConnectionTransport(std::shared_ptr<TcpConnection> connection,
                                             std::shared_ptr<SerialQueue> queue, int64_t maxReceive)
    : connection_(std::move(connection)), queue_(std::move(queue)), maxReceive_(maxReceive) {}

TCPParameters NWConnectionTransport::tcpParams() { return TCPParameters{}; }

std::shared_ptr<NWConnectionTransport> NWConnectionTransport::connect(const std::string& host, uint16_t port,
                                                                      std::shared_ptr<SerialQueue> queue,
                                                                      const LanPlatform& platform) {
    return connect(host, port, tcpParams(), std::move(queue), platform);
}

std::shared_ptr<NWConnectionTransport> NWConnectionTransport::connect(const std::string& host, uint16_t port,
                                                                      const TCPParameters& params,
                                                                      std::shared_ptr<SerialQueue> queue,
                                                                      const LanPlatform& platform) {
    auto connection =
        std::make_shared<AsioTcpConnection>(platform.io, host, port, params, platform.paths, platform.diagnostics);
    return std::make_shared<NWConnectionTransport>(std::move(connection), std::move(queue), defaultMaxReceive);
}

std::shared_ptr<NWConnectionTransport> NWConnectionTransport::connect(const LanEndpoint& endpoint,
                                                                      std::shared_ptr<SerialQueue> queue,
                                                                      const LanPlatform& platform) {
    return connect(endpoint.host, endpoint.port, std::move(queue), platform);
}

bool NWConnectionTransport::supportsDatagrams() const {
    std::lock_guard guard(laneLock_);
    return static_cast<bool>(udpSend_);
}

int64_t NWConnectionTransport::reliableBacklogBytes() const { return backlogBytes_.load(std::memory_order_acquire); }

int64_t NWConnectionTransport::reliableBacklogHeldBytes() const {
    return reliableBacklogBytes() + backlogSends_.load(std::memory_order_acquire) * sendOverheadBytes;
}

void NWConnectionTransport::report(const TransportState& state) {
    if (onState_) onState_(state);
}

void NWConnectionTransport::start() {
    std::weak_ptr<NWConnectionTransport> weak = shared_from_this();
    connection_->setStateHandler([weak](TcpConnection::State state, const std::string& error) {
        auto self = weak.lock();
        if (!self) return;
        switch (state) {
            case TcpConnection::State::setup:
            case TcpConnection::State::preparing:
            case TcpConnection::State::waiting: self->report(TransportState::setup()); break;
            case TcpConnection::State::ready:
                self->report(TransportState::ready());
                self->readable_ = true;
                self->receiveNext();
                break;
            case TcpConnection::State::failed: self->report(TransportState::failed(error)); break;
            case TcpConnection::State::cancelled: self->report(TransportState::cancelled()); break;
        }
    });
    connection_->setViabilityHandler([weak](bool viable) {
        if (auto self = weak.lock()) self->onViability(viable);
    });
    connection_->start(queue_);
}

void NWConnectionTransport::receiveNext() {
    if (!readable_ || reading_ || readingEnded_ || receiveHeld_.load(std::memory_order_acquire)) return;
    reading_ = true;
    std::weak_ptr<NWConnectionTransport> weak = shared_from_this();
    connection_->receive(1, static_cast<size_t>(maxReceive_),
                         [weak](std::optional<Bytes> bytes, bool endOfStream, std::optional<std::string> error) {
                             auto self = weak.lock();
                             if (!self) return;
                             self->reading_ = false;
                             if (error || endOfStream) self->readingEnded_ = true;
                             if (bytes && !bytes->empty() && self->onReliableBytes_) {
                                 self->onReliableBytes_(std::move(*bytes));
                             }
                             if (error) {
                                 self->report(TransportState::failed(*error));
                             } else if (!endOfStream) {
                                 // Not while the owner holds reading: its resume reads on.
                                 self->receiveNext();
                             } else {
                                 self->report(TransportState::cancelled());
                             }
                         });
}

bool NWConnectionTransport::holdReceiving() {
    // A peer that has closed sends nothing more: what it sent is read to its end.
    if (peerClosed_.load(std::memory_order_acquire)) return false;
    receiveHeld_.store(true, std::memory_order_release);
    // The peer's end waits behind what is not read: it is looked for meanwhile.
    if (!peerEndWatched_ && !readingEnded_) {
        peerEndWatched_ = true;
        std::weak_ptr<NWConnectionTransport> weak = weak_from_this();
        queue_->asyncAfter(peerEndLookInterval, [weak] {
            if (auto self = weak.lock()) self->lookForPeerEnd();
        });
    }
    return true;
}

void NWConnectionTransport::lookForPeerEnd() {
    if (!receiveHeld_.load(std::memory_order_acquire) || readingEnded_) {
        peerEndWatched_ = false;
        return;
    }
    switch (connection_->peerEnd()) {
        case TcpConnection::PeerEnd::broken:
            peerEndWatched_ = false;
            readingEnded_ = true;
            report(TransportState::cancelled());
            return;
        case TcpConnection::PeerEnd::closed:
            peerEndWatched_ = false;
            peerClosed();
            return;
        case TcpConnection::PeerEnd::none:
            break;
    }
    constexpr int looksPerProbe = static_cast<int>(peerEndProbeInterval / peerEndLookInterval + 0.5);
    if (!peerEndProbe_.empty() && ++peerEndLooks_ >= looksPerProbe) {
        peerEndLooks_ = 0;
        // Behind other bytes the probe would tell nothing new: a peer that
        // reads them answers as it would the probe.
        if (backlogBytes_.load(std::memory_order_acquire) == 0) sendReliable(peerEndProbe_);
    }
    std::weak_ptr<NWConnectionTransport> weak = weak_from_this();
    queue_->asyncAfter(peerEndLookInterval, [weak] {
        if (auto self = weak.lock()) self->lookForPeerEnd();
    });
}

void NWConnectionTransport::peerClosed() {
    if (peerClosed_.exchange(true, std::memory_order_acq_rel)) return;
    if (!receiveHeld_.exchange(false, std::memory_order_acq_rel)) return;  // reading goes on as it is
    // As after a resume: the owner goes on with what it kept (a hold it asks
    // for now is refused), then the rest is read, then the end.
    if (onReliableBytes_) onReliableBytes_(Bytes());
    receiveNext();
}

void NWConnectionTransport::writeFailed(const std::string& error) {
    if (connection_->peerEnd() == TcpConnection::PeerEnd::closed) {
        // The peer has closed: nothing more is written, and its end comes
        // after the bytes it sent before it.
        writesEnded_.store(true, std::memory_order_release);
        peerClosed();
        return;
    }
    report(TransportState::failed("send failed: " + error));
}

void NWConnectionTransport::resumeReceiving() {
    std::weak_ptr<NWConnectionTransport> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->receiveHeld_.store(false, std::memory_order_release);
        // Called also when reading was not held: the owner may have held and
        // resumed before it came to hold reading, and waits for this call.
        if (self->onReliableBytes_) self->onReliableBytes_(Bytes());
        // The owner holds again (from within the call) when it has fallen
        // behind once more, also when a hold came from another thread between
        // the resume and this turn of the queue: then nothing more is read.
        self->receiveNext();
    });
}

void NWConnectionTransport::onViability(bool viable) {
    const uint64_t generation = ++viabilityGeneration_;
    if (viable) return;
    std::weak_ptr<NWConnectionTransport> weak = shared_from_this();
    queue_->asyncAfter(pathLossGrace, [weak, generation] {
        auto self = weak.lock();
        if (!self || self->viabilityGeneration_ != generation) return;
        self->report(TransportState::failed("network path lost"));
    });
}

void NWConnectionTransport::sendReliable(Bytes bytes) {
    if (writesEnded_.load(std::memory_order_acquire)) return;  // the peer has closed: it takes nothing more
    const auto count = static_cast<int64_t>(bytes.size());
    backlogSends_.fetch_add(1, std::memory_order_acq_rel);
    backlogBytes_.fetch_add(count, std::memory_order_acq_rel);
    std::weak_ptr<NWConnectionTransport> weak = shared_from_this();
    connection_->send(std::move(bytes), [weak, count](std::optional<std::string> error) {
        auto self = weak.lock();
        if (!self) return;
        self->backlogBytes_.fetch_sub(count, std::memory_order_acq_rel);
        self->backlogSends_.fetch_sub(1, std::memory_order_acq_rel);
        if (error) self->writeFailed(*error);
    });
    if (!drainWatched_.exchange(true, std::memory_order_acq_rel)) {
        queue_->async([weak] {
            if (auto self = weak.lock()) self->beginDrainWatch();
        });
    }
}

namespace {

// The looks in a row without progress that make each grace.
constexpr int quietDrainLooksToStall = static_cast<int>(
    NWConnectionTransport::peerProgressGrace / NWConnectionTransport::progressLookInterval + 0.5);
constexpr int silentDrainLooksToStall = static_cast<int>(
    NWConnectionTransport::silentPeerGrace / NWConnectionTransport::progressLookInterval + 0.5);

}  // namespace

void NWConnectionTransport::beginDrainWatch() {
    const auto delivery = connection_->delivery();
    if (!delivery) {
        // A connection that cannot tell (not connected yet, or closed) keeps
        // the system's drop time; the next send asks again.
        drainWatched_.store(false, std::memory_order_release);
        return;
    }
    connection_->setDropTimeLifted(true);
    drainAcknowledged_ = delivery->acknowledged();
    drainQuietLooks_ = 0;
    drainSilentLooks_ = 0;
    std::weak_ptr<NWConnectionTransport> weak = shared_from_this();
    queue_->asyncAfter(progressLookInterval, [weak] {
        if (auto self = weak.lock()) self->lookAtDrain();
    });
}

void NWConnectionTransport::lookAtDrain() {
    const auto delivery = connection_->delivery();
    if (!delivery) return;  // closed: the watch ends with the connection
    if (reliableBacklogBytes() == 0 && delivery->unacknowledged == 0) {
        drainWatched_.store(false, std::memory_order_release);
        // A send made after the backlog was read posted no watch of its own
        // (it found one running): this watch goes on for it.
        if (reliableBacklogBytes() == 0 || drainWatched_.exchange(true, std::memory_order_acq_rel)) {
            connection_->setDropTimeLifted(false);  // nothing waits: the system's time-out judges a dead peer again
            return;
        }
    }
    // Only a peer the system waits on counts as taking nothing: with nothing
    // unacknowledged, what waits is still on its way to the socket; an
    // acknowledgement merely delayed is no sign of a stalled peer. How much
    // waits does not matter: above the backlog limit the same rule holds.
    if (delivery->acknowledged() != drainAcknowledged_ || delivery->unacknowledged == 0 ||
        !delivery->waitingOnPeer) {
        drainAcknowledged_ = delivery->acknowledged();
        drainQuietLooks_ = 0;
        drainSilentLooks_ = 0;
    } else {
        drainSilentLooks_ = delivery->peerSilent ? drainSilentLooks_ + 1 : 0;
        if (++drainQuietLooks_ >= quietDrainLooksToStall || drainSilentLooks_ >= silentDrainLooksToStall) {
            // The queued bytes go with the connection, and its owner hears of
            // it as of any failure.
            report(TransportState::failed(peerStalledReason));
            connection_->cancel();
            return;
        }
    }
    std::weak_ptr<NWConnectionTransport> weak = shared_from_this();
    queue_->asyncAfter(progressLookInterval, [weak] {
        if (auto self = weak.lock()) self->lookAtDrain();
    });
}

void NWConnectionTransport::sendDatagram(Bytes bytes) {
    std::function<void(Bytes)> send;
    {
        std::lock_guard guard(laneLock_);
        send = udpSend_;
    }
    if (send) send(std::move(bytes));
}

void NWConnectionTransport::stop() {
    std::weak_ptr<NWConnectionTransport> weak = weak_from_this();
    queue_->async([weak] {
        if (auto self = weak.lock()) ++self->viabilityGeneration_;
    });
    std::function<void()> laneStop;
    {
        std::lock_guard guard(laneLock_);
        laneStop = udpStop_;
    }
    if (laneStop) laneStop();
    connection_->cancel();
}

void NWConnectionTransport::attachDatagramLane(std::function<void(Bytes)> send, std::function<void()> stop) {
    std::function<void(Bytes)> oldSend;
    std::function<void()> oldStop;
    {
        std::lock_guard guard(laneLock_);
        oldSend = std::exchange(udpSend_, std::move(send));
        oldStop = std::exchange(udpStop_, std::move(stop));
    }
    // The replaced handlers are dropped here, outside the lock, without being called.
}

void NWConnectionTransport::detachDatagramLane() {
    std::function<void(Bytes)> oldSend;
    std::function<void()> oldStop;
    {
        std::lock_guard guard(laneLock_);
        oldSend = std::exchange(udpSend_, nullptr);
        oldStop = std::exchange(udpStop_, nullptr);
    }
    if (oldStop) oldStop();
}

void NWConnectionTransport::deliverDatagram(Bytes bytes) {
    if (onDatagramBytes_) onDatagramBytes_(std::move(bytes));
}

// ---------------------------------------------------------------------------
// TCPServer

namespace {

// The options of the listening socket and of every connection it accepts;
// refusals are ignored, as the listener works without them.
void applyListenerOptions(int fd) {
    TCPParameters params = NWConnectionTransport::tcpParams();
    params.allowLocalEndpointReuse = true;
    (void)params.apply(fd);
}

}  // namespace

namespace {

// The listener's open connections, in all and per remote address. A place is
// given back when its connection's socket is closed (or the connection is
// gone); any thread.
struct ListenerPlaces : std::enable_shared_from_this<ListenerPlaces> {
    std::shared_ptr<void> take(const std::string& address) {
        {
            std::lock_guard guard(lock);
            if (total >= TCPServer::connectionLimit) return nullptr;
            size_t& fromAddress = perAddress[address];
            if (fromAddress >= TCPServer::connectionsPerAddressLimit) return nullptr;
            fromAddress += 1;
            total += 1;
        }
        return std::make_shared<Place>(shared_from_this(), address);
    }
    // Held by the connection; gives its place back when it goes.
    struct Place {
        Place(std::shared_ptr<ListenerPlaces> places, std::string address)
            : places(std::move(places)), address(std::move(address)) {}
        ~Place() { places->give(address); }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        std::shared_ptr<ListenerPlaces> places;
        std::string address;
    };
    void give(const std::string& address) {
        std::lock_guard guard(lock);
        total -= 1;
        auto fromAddress = perAddress.find(address);
        if (fromAddress != perAddress.end() && --fromAddress->second == 0) perAddress.erase(fromAddress);
    }
    size_t open() const {
        std::lock_guard guard(lock);
        return total;
    }

    mutable std::mutex lock;  // guards the two fields below; nothing is called while it is held
    std::map<std::string, size_t> perAddress;
    size_t total = 0;
    std::atomic<uint64_t> turnedAway{0};
};

}  // namespace

struct TCPServer::Listener : std::enable_shared_from_this<TCPServer::Listener> {
    Listener(asio::io_context& context, std::shared_ptr<platform::NetworkPathMonitor> pathMonitor)
        : io(context), strand(asio::make_strand(context)), acceptor(context), paths(std::move(pathMonitor)) {}

    void acceptNext() {
        if (stopped || closing) return;
        acceptor.async_accept(asio::bind_executor(
            strand, [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
                if (self->stopped) return;
                if (ec) {
                    if (ec == asio::error::operation_aborted || self->closing) return;
                    if (ec == asio::error::connection_aborted) {
                        self->acceptNext();  // the peer gave up before we took it
                        return;
                    }
                    // Give the port back so that the owner's replacement listener can take it.
                    self->stopped = true;
                    self->close();
                    self->queue->async([weak = self->server, text = ec.message()] {
                        auto server = weak.lock();
                        if (!server || server->ended_) return;
                        server->ended_ = true;
                        if (server->onState_) server->onState_(TransportState::failed(text));
                    });
                    return;
                }
                // Over the listener's bounds the socket is closed here and now,
                // behind no other work: a peer that connects and closes in a loop
                // cannot pile up descriptors faster than the host lets them go.
                boost::system::error_code addressError;
                const auto remote = socket.remote_endpoint(addressError);
                std::shared_ptr<void> place =
                    addressError ? nullptr : self->places->take(canonicalAddressText(remote.address().to_string()));
                if (!place) {
                    boost::system::error_code ignored;
                    socket.close(ignored);
                    self->places->turnedAway.fetch_add(1, std::memory_order_relaxed);
                    self->acceptNext();
                    return;
                }
                applyListenerOptions(socket.native_handle());
                auto connection = std::make_shared<AsioTcpConnection>(self->io, std::move(socket), self->paths);
                connection->holdListenerPlace(std::move(place));
                self->queue->async([weak = self->server, connection] {
                    auto server = weak.lock();
                    if (!server) return;  // released: the connection is neither wrapped nor started
                    server->accepted(connection);
                });
                self->acceptNext();
            }));
    }

    // Strand only.
    void close() {
        {
            std::lock_guard guard(fdLock);
            fdOpen = false;
        }
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    // Any thread: the socket leaves the listening state at once, so that a
    // replacement listener can bind the port before the strand closes it.
    void stopListening() {
        closing = true;
        std::lock_guard guard(fdLock);
        if (fdOpen) ::shutdown(fd, SHUT_RDWR);
    }

    asio::io_context& io;
    asio::strand<asio::io_context::executor_type> strand;
    tcp::acceptor acceptor;
    std::mutex fdLock;
    int fd = -1;          // the acceptor's socket while fdOpen
    bool fdOpen = false;  // under fdLock
    std::atomic<bool> closing{false};
    std::shared_ptr<platform::NetworkPathMonitor> paths;
    std::shared_ptr<ListenerPlaces> places = std::make_shared<ListenerPlaces>();
    std::weak_ptr<TCPServer> server;
    std::shared_ptr<SerialQueue> queue;
    bool stopped = false;  // strand only
};

TCPServer::TCPServer(std::shared_ptr<SerialQueue> queue, const LanPlatform& platform)
    : listener_(std::make_shared<Listener>(platform.io, platform.paths)), queue_(std::move(queue)),
      advertiser_(platform.advertiser) {}

TCPServer::~TCPServer() {
    std::unique_ptr<platform::BonjourAdvertiser::Publication> publication;
    {
        std::lock_guard guard(publicationLock_);
        publication = std::move(publication_);
        onAdvertisingStatus_ = nullptr;
    }
}

std::shared_ptr<TCPServer> TCPServer::create(std::optional<uint16_t> port, std::shared_ptr<SerialQueue> queue,
                                             const LanPlatform& platform) {
    std::shared_ptr<TCPServer> server(new TCPServer(std::move(queue), platform));
    auto& acceptor = server->listener_->acceptor;
    const tcp::endpoint endpoint = openDualStack(acceptor, port.value_or(0));
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    applyListenerOptions(acceptor.native_handle());  // inherited by accepted sockets
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    {
        std::lock_guard guard(server->listener_->fdLock);
        server->listener_->fd = acceptor.native_handle();
        server->listener_->fdOpen = true;
    }
    server->port_ = acceptor.local_endpoint().port();
    server->listener_->server = server;
    server->listener_->queue = server->queue_;
    return server;
}

void TCPServer::start() {
    std::weak_ptr<TCPServer> weak = shared_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self || !self->onState_) return;
        self->onState_(TransportState::setup());
        self->onState_(TransportState::ready());
    });
    asio::post(listener_->strand, [listener = listener_] { listener->acceptNext(); });
    publish();
}

void TCPServer::stop() {
    listener_->stopListening();
    asio::post(listener_->strand, [listener = listener_] {
        if (listener->stopped && !listener->acceptor.is_open()) return;
        listener->stopped = true;
        listener->close();
    });
    std::weak_ptr<TCPServer> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        // One terminal report only: none after a failure, none for a second stop.
        if (!self || self->ended_) return;
        self->ended_ = true;
        if (self->onState_) self->onState_(TransportState::cancelled());
    });
    std::unique_ptr<platform::BonjourAdvertiser::Publication> publication;
    {
        std::lock_guard guard(publicationLock_);
        publication = std::move(publication_);
        service_.reset();
        advertisingStatus_.reset();
    }
}

size_t TCPServer::openConnections() const { return listener_->places->open(); }

uint64_t TCPServer::turnedAway() const { return listener_->places->turnedAway.load(std::memory_order_relaxed); }

int TCPServer::nativeHandle() const {
    return listener_->acceptor.is_open() ? listener_->acceptor.native_handle() : -1;
}

void TCPServer::accepted(std::shared_ptr<TcpConnection> connection) {
    std::shared_ptr<SerialQueue> queue = connectionQueues_ ? connectionQueues_() : nullptr;
    if (!queue) queue = queue_;
    auto transport = std::make_shared<NWConnectionTransport>(std::move(connection), std::move(queue),
                                                             NWConnectionTransport::defaultMaxReceive);
    if (onAccept_) onAccept_(transport);
    transport->start();
}

void TCPServer::setOnAdvertisingStatus(std::function<void(const platform::AdvertisingStatus&)> handler) {
    std::lock_guard guard(publicationLock_);
    onAdvertisingStatus_ = std::move(handler);
}

void TCPServer::advertise(const HostAdvertisement& advertisement, const std::string& instanceName) {
    std::lock_guard guard(publicationLock_);
    service_ = makeBonjourService(advertisement, instanceName, port_.value_or(0));
}

std::optional<platform::AdvertisingStatus> TCPServer::advertisingStatus() const {
    std::lock_guard guard(publicationLock_);
    return advertisingStatus_;
}

void TCPServer::publish() {
    std::optional<platform::BonjourService> service;
    {
        std::lock_guard guard(publicationLock_);
        if (!service_ || publication_) return;
        service = service_;
    }
    if (!advertiser_) {
        std::lock_guard guard(publicationLock_);
        advertisingStatus_ = platform::AdvertisingStatus{platform::AdvertisingStatus::Kind::unavailable, {},
                                                         "no mDNS responder on this system: not advertised"};
        return;
    }
    std::weak_ptr<TCPServer> weak = shared_from_this();
    auto publication = advertiser_->publish(*service, [weak](const platform::AdvertisingStatus& status) {
        auto self = weak.lock();
        if (!self) return;
        std::function<void(const platform::AdvertisingStatus&)> handler;
        {
            std::lock_guard guard(self->publicationLock_);
            self->advertisingStatus_ = status;
            handler = self->onAdvertisingStatus_;
        }
        if (handler) handler(status);
    });
    std::lock_guard guard(publicationLock_);
    if (!advertisingStatus_) advertisingStatus_ = publication->status();
    publication_ = std::move(publication);
}

std::shared_ptr<TCPServer> makeLanListener(const std::function<std::shared_ptr<SerialQueue>()>& makeQueue,
                                           const LanPlatform& platform, std::string* error) {
    try {
        return TCPServer::create(TCPServer::lanPort, makeQueue(), platform);
    } catch (const boost::system::system_error&) {
        // 52525 is taken or refused: let the system choose.
    }
    try {
        return TCPServer::create(std::nullopt, makeQueue(), platform);
    } catch (const boost::system::system_error& e) {
        if (error) *error = e.what();
        return nullptr;
    }
}

}  // namespace tavelo
