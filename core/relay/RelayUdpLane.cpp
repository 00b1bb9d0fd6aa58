/*
 * Runs one UDP socket that carries a session's data straight to a peer or through a relay, split
 * between the lane's queue and an I/O thread. start() sets a keep-alive timer and a name lookup
 * going; the lookup leads to open(), which creates the socket, starts the receive loop and
 * registers. Datagrams pass from that loop through the waiting list to handle(), which updates the
 * relay and peer state that send() consults to choose a path. The timer repeats registrations and
 * probes and retries a failed lookup. Work crosses between the threads as posted tasks, and stop()
 * is final.
 */
#include "core/relay/RelayUdpLane.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace tavelo {

namespace asio = boost::asio;

// Holds its own copy of the bytes and the sender, because the I/O thread reuses one buffer and one
// endpoint for the next read. The receive loop skips zero-length datagrams, so bytes[0] exists for
// each datagram that reaches the queue.
struct RelayUdpLane::Datagram {
    Bytes bytes;  // opcode first
    Address from;

    static Datagram make(const Bytes& buffer, size_t n, const asio::ip::udp::endpoint& sender) {
        Datagram d;
        d.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        // The length is clamped to the storage, so the copy below stays inside it whatever size
        // the endpoint reports.
        d.from.length = static_cast<socklen_t>(std::min<size_t>(sender.size(), sizeof(d.from.storage)));
        std::memcpy(&d.from.storage, sender.data(), d.from.length);
        return d;
    }
};

namespace {

constexpr int receiveBufferSize = 2'097'152;
constexpr int sendBufferSize = 1'048'576;

// Frees the lookup's result on each way out of lookup(). The null check covers a getaddrinfo that
// failed and left no list.
struct AddrInfoList {
    addrinfo* list = nullptr;
    ~AddrInfoList() {
        if (list) freeaddrinfo(list);
    }
};

// The first result of a datagram lookup, when it fits an address.
std::optional<RelayUdpLane::Address> lookup(const std::string& host, const std::string& port, int family,
                                            int flags) {
    addrinfo hints{};
    hints.ai_family = family;
    // Asking for datagram sockets keeps stream results out of the list, and AI_NUMERICSERV takes
    // the port as a plain number, so no service name is looked up.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = flags | AI_NUMERICSERV;
    AddrInfoList result;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &result.list) != 0 || !result.list) return std::nullopt;
    const addrinfo* first = result.list;
    // Refusing an address larger than sockaddr_storage bounds the copy below. The copy itself is
    // needed because the list is freed on return.
    if (!first->ai_addr || first->ai_addrlen == 0 || first->ai_addrlen > sizeof(sockaddr_storage))
        return std::nullopt;
    RelayUdpLane::Address address;
    std::memcpy(&address.storage, first->ai_addr, first->ai_addrlen);
    address.length = static_cast<socklen_t>(first->ai_addrlen);
    return address;
}

// The platform's default lookup flags: addresses of configured families, with
// IPv4-mapped results allowed.
constexpr int defaultLookupFlags = AI_ADDRCONFIG | AI_V4MAPPED;

}  // namespace

// Datagrams read and not yet taken by the lane's queue, whoever sent them:
// while the queue is busy the oldest give way, and one task on the queue at a
// time takes all that waits.
struct RelayUdpLane::Waiting {
    std::mutex lock;  // a leaf; guards the three fields below
    std::deque<Datagram> datagrams;
    // The sum of the waiting datagrams' sizes. It must change together with the list, under the
    // lock, or the limit in keep() drifts.
    size_t bytes = 0;
    bool drainQueued = false;  // a task on the queue will take what waits
    // Outside the lock, so droppedDatagrams() can read the count from another thread without
    // holding up the I/O thread.
    std::atomic<uint64_t> dropped{0};

    // I/O thread: one more datagram waits; the oldest give way when too much waits.
    void keep(Datagram datagram) {
        std::lock_guard guard(lock);
        bytes += datagram.bytes.size();
        datagrams.push_back(std::move(datagram));
        // Either limit alone makes the oldest go. Datagrams of 1,500 bytes reach the count first,
        // since 1,024 of them are 1,536,000 bytes; of 65,507 bytes, 64 fit in 4,194,304 and the
        // 65th pushes the first one out.
        while (datagrams.size() > maximumPendingDatagrams || bytes > maximumPendingBytes) {
            bytes -= datagrams.front().bytes.size();
            datagrams.pop_front();
            dropped.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // I/O thread: whether a task must be posted to take what waits.
    bool needsDrain() {
        std::lock_guard guard(lock);
        // The flag is set under the same lock that take() clears it under. A datagram kept before
        // take() goes with that batch, and one kept after it finds the flag clear and gets a new
        // task, so none is left without a task.
        if (datagrams.empty() || drainQueued) return false;
        drainQueued = true;
        return true;
    }
    // The lane's queue: all that waits.
    std::deque<Datagram> take() {
        std::lock_guard guard(lock);
        std::deque<Datagram> batch;
        // Swapping keeps the lock short: the I/O thread can add to the emptied list while the
        // queue works through the batch.
        batch.swap(datagrams);
        bytes = 0;
        drainQueued = false;
        return batch;
    }
};

// The lane's I/O thread: name lookups and receiving. Datagrams are read here,
// at most 64 per event, into the waiting list.
struct RelayUdpLane::IO {
    asio::io_context io{1};
    // Keeps run() from returning while nothing is pending, as before the first lookup and between
    // a failed lookup and the next tick.
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    std::optional<asio::ip::udp::socket> socket;
    asio::ip::udp::endpoint sender;
    // Shared by all reads, so its contents must be copied out before the next receive starts.
    Bytes buffer = Bytes(receiveBufferBytes);
    // Shared ownership, because a drain task on the queue may run after the lane and this object
    // are gone.
    std::shared_ptr<Waiting> waiting = std::make_shared<Waiting>();
    // Must stay the last member: the thread starts running as soon as it is constructed and uses
    // the members above.
    std::thread thread{[this] { io.run(); }};

    // Stops the loop and waits for the handler under way, which may be a name lookup. A thread
    // cannot join itself, so it is detached when the destruction happens on the I/O thread.
    ~IO() {
        work.reset();
        io.stop();
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
};

// The fields are compared one by one rather than as raw storage, since the remaining bytes may
// differ for the same address. An IPv4 address does not match its IPv4-mapped IPv6 form, as the
// families differ, and two empty addresses do not match either.
bool RelayUdpLane::Address::matches(const Address& other) const {
    if (family() != other.family()) return false;
    if (family() == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
        const auto& b = reinterpret_cast<const sockaddr_in&>(other.storage);
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    if (family() == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
        const auto& b = reinterpret_cast<const sockaddr_in6&>(other.storage);
        return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof(in6_addr)) == 0;
    }
    return false;
}

std::string RelayUdpLane::Address::text() const {
    // INET6_ADDRSTRLEN has room for the longest IPv6 text with its terminator, so it covers IPv4
    // as well.
    char host[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
        inet_ntop(AF_INET, &a.sin_addr, host, sizeof(host));
        return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
    }
    if (family() == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
        inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof(host));
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(a.sin6_port));
    }
    return "?";
}

// For "[2001:db8::1]:5000" the last colon splits off 5000 and the brackets go, leaving
// 2001:db8::1. An IPv6 host without brackets or port is not detected: "::1" gives the host ":" and
// port 1. The host may come back empty.
std::optional<std::pair<std::string, uint16_t>> RelayUdpLane::splitHostPort(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto portText = text.substr(colon + 1);
    if (!portText.empty() && portText.front() == '+') portText.remove_prefix(1);
    // Five digits at most keep the sum below 100,000, far from overflowing, so the range check
    // after the loop is enough: "65536" passes here and fails there. A lone "+" is empty by now
    // and is refused.
    if (portText.empty() || portText.size() > 5) return std::nullopt;
    uint32_t port = 0;
    for (char c : portText) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    auto host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::pair(std::string(host), static_cast<uint16_t>(port));
}

std::optional<RelayUdpLane::Address> RelayUdpLane::parsePeer(std::string_view text, int family) {
    const auto split = splitHostPort(text);
    // An embedded NUL would end the C string handed to getaddrinfo early, and a shorter name than
    // the one given would be looked up.
    if (!split || split->first.find('\0') != std::string::npos) return std::nullopt;
    const std::string port = std::to_string(split->second);
    // The numeric attempt settles address literals without asking a name service. An IPv4 literal
    // wanted as AF_INET6 fails it, and the general lookup can then return the IPv4-mapped form.
    if (auto numeric = lookup(split->first, port, family, AI_NUMERICHOST)) return numeric;
    return lookup(split->first, port, family, defaultLookupFlags);
}

std::shared_ptr<RelayUdpLane> RelayUdpLane::create(std::string relayHost, uint16_t relayPort, Bytes token,
                                                   std::shared_ptr<SerialQueue> queue,
                                                   std::shared_ptr<const Clock> clock) {
    // The constructor is private, out of make_shared's reach. The lane must be owned by a
    // shared_ptr, because its tasks find it through weak_from_this().
    return std::shared_ptr<RelayUdpLane>(
        new RelayUdpLane(std::move(relayHost), relayPort, std::move(token), std::move(queue), std::move(clock)));
}

RelayUdpLane::RelayUdpLane(std::string relayHost, uint16_t relayPort, Bytes token,
                           std::shared_ptr<SerialQueue> queue, std::shared_ptr<const Clock> clock)
    : relayHost_(std::move(relayHost)),
      relayPort_(relayPort),
      token_(std::move(token)),
      queue_(std::move(queue)),
      clock_(std::move(clock)),
      io_(std::make_shared<IO>()) {}

// Works without a prior stop(). Tasks still on the queue hold weak pointers, so they find the lane
// gone and do nothing.
RelayUdpLane::~RelayUdpLane() {
    if (keepAlive_) keepAlive_->cancel();
    // Stops the I/O thread; its socket object closes the socket if it is still open.
    io_.reset();
}

uint64_t RelayUdpLane::droppedDatagrams() const { return io_->waiting->dropped.load(std::memory_order_relaxed); }

void RelayUdpLane::start() {
    queue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        // An existing timer marks a lane that has started, which makes a second start() harmless;
        // after stop() the lane cannot be started again.
        if (!self || self->stopped_ || self->keepAlive_) return;
        // The timer gets a weak pointer, since the lane owns the timer and a strong one would keep
        // both alive for good.
        self->keepAlive_ = std::make_unique<RepeatingTimer>(self->queue_, self->clock_, [weak] {
            if (auto strong = weak.lock()) strong->keepAliveTick();
        });
        self->keepAlive_->start(keepAliveInterval, keepAliveInterval);
        self->resolveRelay();
    });
}

void RelayUdpLane::send(Bytes payload) {
    queue_->async([weak = weak_from_this(), payload = std::move(payload)] {
        auto self = weak.lock();
        // Payloads sent before the socket is open are dropped, not held for later.
        if (!self || self->stopped_ || self->fd_ < 0) return;
        // Checked on each send as well as on each tick, so data stops going to a silent peer
        // without waiting for the next tick.
        self->demoteDirectPathIfSilent();
        if (self->directUp_ && self->peerAddr_) {
            self->sendTo(*self->peerAddr_, dataOpcode, payload);
        } else if (self->relayAddr_) {
            self->sendTo(*self->relayAddr_, dataOpcode, payload);
        }
    });
}

void RelayUdpLane::stop() {
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->stopOnQueue();
    });
}

void RelayUdpLane::stopOnQueue() {
    if (stopped_) return;
    stopped_ = true;
    if (keepAlive_) keepAlive_->cancel();
    keepAlive_.reset();
    if (fd_ >= 0) {
        // The socket object belongs to the I/O thread, so it is closed there, which also ends the
        // receive loop. Clearing fd_ below keeps later sends on the queue from using a descriptor
        // number that the system may hand out again.
        asio::post(io_->io, [io = io_.get()] {
            boost::system::error_code ignored;
            if (io->socket) io->socket->close(ignored);
        });
    }
    fd_ = -1;
}

void RelayUdpLane::resolveRelay() {
    // Each tick without a socket comes here, so resolving_ keeps a slow lookup from piling up
    // further ones behind it.
    if (stopped_ || fd_ >= 0 || resolving_) return;
    resolving_ = true;
    // The lookup blocks, so it runs off the queue with copies of what it needs. The I/O thread has
    // no datagrams to read yet, as the socket opens only after the result is back on the queue.
    asio::post(io_->io, [weak = weak_from_this(), queue = queue_, host = relayHost_,
                         port = std::to_string(relayPort_)] {
        auto address = lookup(host, port, AF_UNSPEC, defaultLookupFlags);
        queue->async([weak, address] {
            auto self = weak.lock();
            if (!self) return;
            self->resolving_ = false;
            if (address) self->open(*address);  // a failed lookup is retried by the next tick
        });
    });
}

void RelayUdpLane::open(const Address& relay) {
    if (stopped_ || fd_ >= 0) return;
    const int fd = ::socket(relay.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    fd_ = fd;
    relayAddr_ = relay;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferSize, sizeof(receiveBufferSize));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBufferSize, sizeof(sendBufferSize));
    // Linux has no network service type; mark the traffic as interactive video
    // through the DSCP bits instead (AF41, as for interactive video conferencing).
    const int tos = 0x88;
    // The traffic class goes in through a different option for each family. The DSCP value 34 sits
    // in the upper six bits of the byte: 34 << 2 = 136 = 0x88. The results of these options are
    // not checked, so the lane works without them.
    if (relay.family() == AF_INET6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof(tos));
    } else {
        setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
    }
    // The I/O thread's socket object owns the descriptor from here on and is used
    // only there; sends from the queue go straight to the descriptor with sendto.
    boost::system::error_code ec;
    io_->socket.emplace(io_->io);
    io_->socket->assign(relay.family() == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
    // A failed assign leaves the descriptor with this method, so it is closed here. Resetting fd_
    // and relayAddr_ as well lets the next tick look the relay up and try again.
    if (ec) {
        ::close(fd);
        io_->socket.reset();
        fd_ = -1;
        relayAddr_.reset();
        return;
    }
    // Neither the reads that drain a batch nor the sends from the queue may block.
    io_->socket->non_blocking(true);
    receiveNext(io_.get(), weak_from_this(), queue_);
    sendRegister();
}

void RelayUdpLane::receiveNext(IO* io, std::weak_ptr<RelayUdpLane> weak, std::shared_ptr<SerialQueue> queue) {
    // Posting keeps the socket on the I/O thread even for the first call, which comes from the
    // queue. Between two rounds it also lets other posted work run, such as the close from
    // stopOnQueue(). The weak pointer lets the lane be destroyed while a receive is pending.
    asio::post(io->io, [io, weak = std::move(weak), queue = std::move(queue)] {
        if (!io->socket || !io->socket->is_open()) return;
        io->socket->async_receive_from(
            asio::buffer(io->buffer), io->sender,
            [io, weak, queue](const boost::system::error_code& ec, size_t n) {
                // Closing the socket ends the loop by not calling receiveNext() again. Other
                // errors fall through to it, so one failed receive does not silence the lane.
                if (ec == asio::error::operation_aborted || !io->socket || !io->socket->is_open()) return;
                if (!ec && n > 0) io->waiting->keep(Datagram::make(io->buffer, n, io->sender));
                // More that are already waiting.
                for (int read = 1; !ec && n > 0 && read < readsPerEvent; ++read) {
                    boost::system::error_code readError;
                    const size_t more = io->socket->receive_from(asio::buffer(io->buffer), io->sender, 0, readError);
                    if (readError || more == 0) break;
                    io->waiting->keep(Datagram::make(io->buffer, more, io->sender));
                }
                // Asked once per event, so a burst of up to 64 datagrams costs the queue one task
                // at most.
                if (io->waiting->needsDrain()) {
                    queue->async([weak, waiting = io->waiting] {
                        auto batch = waiting->take();
                        auto self = weak.lock();
                        if (!self) return;
                        for (const auto& datagram : batch) {
                            if (self->stopped_ || self->fd_ < 0) return;
                            self->handle(datagram.bytes[0], ByteView(datagram.bytes).subspan(1), datagram.from);
                        }
                    });
                }
                receiveNext(io, weak, queue);
            });
    });
}

void RelayUdpLane::handle(uint8_t opcode, ByteView payload, const Address& from) {
    // The relay's address is tested first, so relay opcodes are honoured from there alone; a
    // datagram from neither known address falls through and is ignored.
    if (relayAddr_ && from.matches(*relayAddr_)) {
        switch (opcode) {
            case acknowledgeOpcode:
                registeredOnce_ = true;
                lastRegisteredUptime_ = clock_->uptime();
                // An acknowledgement without a payload leaves the last known presence, which
                // starts out as true.
                if (!payload.empty()) peerPresent_ = payload[0] != 0;
                updateUsability();
                // Repeated on each acknowledgement while the relay path is in use, so receivers of
                // onPath must accept the same value again.
                if (!directUp_ && usable_ && onPath) onPath(false);
                break;
            case dataOpcode:
                if (onReceive) onReceive(Bytes(payload.begin(), payload.end()));
                break;
            case peerAddressOpcode: {
                // Invalid UTF-8 cannot form a valid host and port; it simply fails to parse.
                const std::string text(payload.begin(), payload.end());
                // The peer must have the relay's family, because the one socket was created for
                // that family and sends to both.
                if (auto peer = parsePeer(text, relayAddr_->family())) adoptPeer(*peer);
                break;
            }
            default: break;
        }
        return;
    }
    if (peerAddr_ && from.matches(*peerAddr_)) {
        lastPeerPacketUptime_ = clock_->uptime();
        // Whatever its opcode, a datagram from the peer's address proves the path. onPath(true)
        // comes before a possible onReady.
        if (!directUp_) {
            directUp_ = true;
            if (onPath) onPath(true);
            updateUsability();
        }
        if (opcode == dataOpcode) {
            if (onReceive) onReceive(Bytes(payload.begin(), payload.end()));
        } else if (opcode == probeOpcode) {
            sendTo(*peerAddr_, probeReplyOpcode, {});
        }
    }
}

void RelayUdpLane::adoptPeer(const Address& peer) {
    // The relay may repeat the same address; returning early keeps a working direct path up.
    if (peerAddr_ && peerAddr_->matches(peer)) return;
    peerAddr_ = peer;
    // The old path's proof does not hold for a new address. Data goes through the relay until the
    // new address is heard from.
    if (directUp_) {
        directUp_ = false;
        if (onPath) onPath(false);
        updateUsability();
    }
    for (int i = 0; i < 3; ++i) sendTo(peer, probeOpcode, {});
}

void RelayUdpLane::keepAliveTick() {
    if (stopped_) return;
    const uint64_t t = tick_++;
    if (fd_ < 0) {
        resolveRelay();
        return;
    }
    // Odd ticks register, so with a tick each second that is every two seconds, and several
    // acknowledgements can be lost within the 6-second lifetime. Probes go out on each tick, well
    // inside the 3-second silence limit.
    if (t % 2 == 1 && relayAddr_) sendRegister();
    if (peerAddr_) sendTo(*peerAddr_, probeOpcode, {});
    demoteDirectPathIfSilent();
    updateUsability();
}

void RelayUdpLane::demoteDirectPathIfSilent() {
    // With the last packet at uptime 10.0, the path is still up at 13.0 and goes down at 13.5.
    if (directUp_ && clock_->uptime() - lastPeerPacketUptime_ > directPathSilence) {
        directUp_ = false;
        if (onPath) onPath(false);
        updateUsability();
    }
}

void RelayUdpLane::updateUsability() {
    const bool relayWorks =
        registeredOnce_ && clock_->uptime() - lastRegisteredUptime_ <= registrationLifetime && peerPresent_;
    const bool now = directUp_ || relayWorks;
    // Reports changes alone: moving between the direct path and a working relay leaves the lane
    // usable and calls neither handler.
    if (now == usable_) return;
    usable_ = now;
    if (now) {
        if (onReady) onReady();
    } else if (onLost) {
        onLost();
    }
}

void RelayUdpLane::sendRegister() {
    if (relayAddr_) sendTo(*relayAddr_, registerOpcode, token_);
}

void RelayUdpLane::sendTo(const Address& to, uint8_t opcode, ByteView payload) {
    if (fd_ < 0) return;
    // Opcode and payload must leave in one datagram, so they are joined first; three payload bytes
    // make a packet of four.
    Bytes packet;
    packet.reserve(payload.size() + 1);
    packet.push_back(opcode);
    packet.insert(packet.end(), payload.begin(), payload.end());
    // Best effort: a full buffer or an unreachable network loses the packet.
    (void)::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to.storage), to.length);
}

}  // namespace tavelo
