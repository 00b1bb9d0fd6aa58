#pragma once

#include <functional>
#include <string>
#include <variant>

#include "base/coding/ByteCoding.h"

namespace tavelo {

// The life states a transport reports to its owner.
class TransportState {
public:
    enum class Kind { failed, setup, ready, cancelled };

    static TransportState failed(std::string reason) { return TransportState(Kind::failed, std::move(reason)); }
    static TransportState setup() { return TransportState(Kind::setup, {}); }
    static TransportState ready() { return TransportState(Kind::ready, {}); }
    static TransportState cancelled() { return TransportState(Kind::cancelled, {}); }

    Kind kind() const { return kind_; }
    bool isFailed() const { return kind_ == Kind::failed; }
    // True for failed and cancelled: the transport has ended.
    bool isTerminal() const { return kind_ == Kind::failed || kind_ == Kind::cancelled; }
    // The English reason of a failure; empty for the other states.
    const std::string& reason() const { return reason_; }
    std::string description() const;

    bool operator==(const TransportState&) const = default;

private:
    TransportState(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
    Kind kind_;
    std::string reason_;
};

using BytesHandler = std::function<void(Bytes)>;
using StateHandler = std::function<void(const TransportState&)>;

// Carries the bytes of one connection: an ordered reliable stream and an
// optional best-effort datagram lane. Its owner installs the handlers before
// start(). Reliable bytes and states arrive from the implementation's own serial
// queue; datagrams may arrive from a lane's queue at the same time. Sends, the
// datagram and backlog queries and detachDatagramLane() may come from any thread.
class Transport {
public:
    // The most one connection lets wait to be written out, counted in what
    // the waiting sends hold in memory (reliableBacklogHeldBytes()). At it, the
    // answers the peer can ask for again are no longer sent (see
    // MessageChannel::sendBacklogFull) and heartbeats are not answered; every
    // other record sent while the backlog stays at it takes from a reserve of
    // sendBacklogReserveBytes, and once that is used up the channel drops
    // records until the backlog is below the limit again, so a peer that
    // reads slowly or not at all cannot make the host hold more than about
    // the limit and the reserve in memory, whatever it asks for. The LAN
    // transport ends a peer that takes nothing, below the limit and above
    // it, once it has acknowledged no new byte for
    // NWConnectionTransport::peerProgressGrace seconds while bytes wait for
    // it, whatever it sends meanwhile. The relay transport, whose bytes the
    // relay service acknowledges, not the deck, ends one once a backlog
    // above the limit has had nothing written out for sendBacklogGrace
    // seconds (see SendBacklog).
    static constexpr int64_t sendBacklogLimitBytes = 64 * 1024 * 1024;
    static constexpr int64_t sendBacklogReserveBytes = 1024 * 1024;
    static constexpr double sendBacklogGrace = 10.0;
    // What one send waiting to be written holds beyond its bytes (see
    // reliableBacklogHeldBytes()); measured on the host's transports, rounded up.
    static constexpr int64_t sendOverheadBytes = 256;

    virtual ~Transport() = default;

    virtual void setOnReliableBytes(BytesHandler handler) = 0;
    virtual void setOnDatagramBytes(BytesHandler handler) = 0;
    virtual void setOnState(StateHandler handler) = 0;

    // A datagram lane is attached and usable now.
    virtual bool supportsDatagrams() const = 0;
    // Bytes accepted by sendReliable() whose write has not completed.
    virtual int64_t reliableBacklogBytes() const = 0;
    // What those sends hold in memory: their bytes, and sendOverheadBytes
    // for each of them (its buffer's allocation, the task that carries it to
    // the socket's thread, its place in the line of writes), so that many
    // small sends, such as heartbeat answers to a peer that reads nothing,
    // count what they cost. The backlog limit bounds this.
    virtual int64_t reliableBacklogHeldBytes() const { return reliableBacklogBytes(); }

    // Appends the bytes to the stream as one piece; never waits. Failures come
    // through the state handler.
    virtual void sendReliable(Bytes bytes) = 0;
    // Best effort; dropped without a report when no lane is attached.
    virtual void sendDatagram(Bytes bytes) = 0;

    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void detachDatagramLane() = 0;

    // Reading of the reliable stream, for an owner whose consumer falls
    // behind. holdReceiving() (the transport's queue, typically from within
    // the reliable-bytes handler) takes no further read from the connection
    // once the one under way has completed, so the peer's sends wait in the
    // network's buffers; it returns false when this transport cannot hold and
    // goes on reading. resumeReceiving() (any thread) lets reading go on: the
    // reliable-bytes handler is first called once with no bytes, on the
    // transport's queue, so that the owner goes on with what it kept; a hold
    // made within that call stays in force, and nothing more is read.
    // An end seen while reading is held is reported at once when the peer
    // reset the connection or it broke. A peer that closed gracefully has
    // sent all it will: a transport that can tell (the LAN transport) lets go
    // of the hold as a resume would, refuses holds from then on, and reports
    // the end after the peer's last byte.
    virtual bool holdReceiving() { return false; }
    virtual void resumeReceiving() {}
    // The peer has closed its side gracefully, as far as this transport can
    // tell before it has read to the close: what it sent before is still
    // delivered, but nothing sent to it reaches it any more. Any thread.
    virtual bool peerHasClosed() const { return false; }
    // Bytes the transport may send now and then while its reading is held,
    // which the peer's reader skips whole (an empty frame of a type no record
    // has). A peer that has closed its socket while its last bytes wait for
    // the held reading makes its system answer them with a reset, so its end
    // is seen though those bytes are never read. Call before start().
    virtual void setPeerEndProbe(Bytes probe) { (void)probe; }
};

}  // namespace tavelo
