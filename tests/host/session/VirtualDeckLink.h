#pragma once

// A deck's LAN connection played entirely in virtual time: the host's end is
// the real NWConnectionTransport over a connection whose other end is a deck
// transport in the same process. What the deck writes waits until the host
// reads it (a read takes at most what the host asks for), so a host that stops
// reading stops the deck's sends, as a full TCP window does. A deck that
// reads takes every write of the host at once; one that does not leaves the
// host's writes pending, unacknowledged, as a peer that keeps its window shut.
// Datagrams go through a lane that holds a bounded number waiting for the
// host, as the LAN datagram lane does.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/net/NetworkTransport.h"
#include "core/net/UDPLane.h"
#include "core/wire/ClipboardMessages.h"
#include "core/wire/HelloMessages.h"
#include "core/wire/SessionMessages.h"
#include "host/session/HostAdmission.h"
#include "host/session/HostController.h"
#include "host/session/LoopbackHost.h"

namespace tavelo::test {

class VirtualDeckTransport;

// The host's end of the connection.
class VirtualHostConnection final : public TcpConnection,
                                    public std::enable_shared_from_this<VirtualHostConnection> {
public:
    // --- TcpConnection, called by the host's transport ---
    void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }
    void setViabilityHandler(std::function<void(bool)>) override {}
    void start(std::shared_ptr<SerialQueue> queue) override { queue_ = std::move(queue); }
    void receive(size_t, size_t maximum, ReceiveCompletion completion) override {
        pendingRead_ = std::move(completion);
        readLimit_ = maximum;
        readNext();
    }
    void send(Bytes bytes, SendCompletion completion) override {
        if (closed_ || cancelled_) {
            const std::string error = reset_ ? "Connection reset by peer" : "Broken pipe";
            queue_->async([completion, error] { completion(error); });
            return;
        }
        written_ += bytes.size();
        if (deckReads_) {
            if (toDeck) toDeck(std::move(bytes));
            queue_->async([completion] { completion(std::nullopt); });
            return;
        }
        heldBytes_ += static_cast<int64_t>(bytes.size());
        peakHeldBytes_ = std::max(peakHeldBytes_, heldBytes_);
        held_.push_back({std::move(bytes), std::move(completion)});
    }
    void cancel() override {
        if (cancelled_) return;
        cancelled_ = true;
        failHeld("Operation canceled");
        if (onHostClosed) onHostClosed();
    }
    std::optional<std::string> remoteHost() const override { return "192.0.2.40"; }
    std::optional<uint16_t> remotePort() const override { return 50123; }
    platform::InterfaceKind interfaceKind() const override { return platform::InterfaceKind::wired; }
    int nativeHandle() const override { return -1; }
    bool peerHasSent() const override { return true; }
    // The deck's close is seen at once, whatever it sent before: a FIN, or a
    // reset, that the system tells ahead of unread bytes.
    PeerEnd peerEnd() const override { return reset_ ? PeerEnd::broken : closed_ ? PeerEnd::closed : PeerEnd::none; }
    std::optional<Delivery> delivery() const override {
        if (closed_ || cancelled_) return std::nullopt;
        Delivery d;
        d.written = written_;
        d.unacknowledged = static_cast<uint64_t>(heldBytes_);
        d.waitingOnPeer = !deckReads_ && heldBytes_ > 0;
        return d;
    }

    // --- The deck's side ---
    // The connection is up (the host's transport must have been started).
    void ready() { stateHandler_(State::ready, {}); }
    // The deck writes; the bytes wait until the host reads them.
    void arrive(Bytes bytes) {
        if (closed_ || cancelled_ || bytes.empty()) return;
        unreadBytes_ += bytes.size();
        incoming_.push_back(std::move(bytes));
        readNext();
    }
    // Whether the deck takes what the host writes; taking again delivers what waited.
    void setDeckReads(bool reads) {
        deckReads_ = reads;
        if (!reads) return;
        auto held = std::move(held_);
        held_.clear();
        heldBytes_ = 0;
        for (auto& write : held) {
            if (toDeck) toDeck(std::move(write.bytes));
            queue_->async([completion = std::move(write.completion)] { completion(std::nullopt); });
        }
    }
    // The deck closes: the host reads what it sent, then the end; what the
    // host writes from now on, and what waited for the deck, fails.
    void deckCloses() {
        if (closed_) return;
        closed_ = true;
        failHeld("Broken pipe");
        readNext();
    }
    // The deck resets the connection: the same, but the system tells the host
    // of a reset, not of a close.
    void deckResets() {
        reset_ = true;
        deckCloses();
    }

    size_t unreadBytes() const { return unreadBytes_; }
    int64_t heldBytes() const { return heldBytes_; }
    int64_t peakHeldBytes() const { return peakHeldBytes_; }
    bool hostClosed() const { return cancelled_; }

    std::function<void(Bytes)> toDeck;  // the host's writes the deck takes
    std::function<void()> onHostClosed;

private:
    struct HeldWrite {
        Bytes bytes;
        SendCompletion completion;
    };
    void failHeld(const std::string& error) {
        auto held = std::move(held_);
        held_.clear();
        heldBytes_ = 0;
        for (auto& write : held) {
            queue_->async([completion = std::move(write.completion), error] { completion(error); });
        }
    }
    void readNext() {
        if (!pendingRead_ || cancelled_) return;
        if (incoming_.empty() && !closed_) return;
        auto completion = std::exchange(pendingRead_, nullptr);
        if (incoming_.empty()) {
            queue_->async([completion] { completion(std::nullopt, true, std::nullopt); });
            return;
        }
        Bytes chunk;
        while (!incoming_.empty() && chunk.size() < readLimit_) {
            Bytes& front = incoming_.front();
            const size_t take = std::min(readLimit_ - chunk.size(), front.size() - frontOffset_);
            chunk.insert(chunk.end(), front.begin() + static_cast<std::ptrdiff_t>(frontOffset_),
                         front.begin() + static_cast<std::ptrdiff_t>(frontOffset_ + take));
            frontOffset_ += take;
            if (frontOffset_ == front.size()) {
                incoming_.pop_front();
                frontOffset_ = 0;
            }
        }
        unreadBytes_ -= chunk.size();
        queue_->async([completion, chunk = std::move(chunk)]() mutable {
            completion(std::move(chunk), false, std::nullopt);
        });
    }

    StateHandler stateHandler_;
    std::shared_ptr<SerialQueue> queue_;
    ReceiveCompletion pendingRead_;
    size_t readLimit_ = 0;
    std::deque<Bytes> incoming_;
    size_t frontOffset_ = 0;
    size_t unreadBytes_ = 0;
    bool deckReads_ = true;
    bool closed_ = false;
    bool reset_ = false;
    bool cancelled_ = false;
    uint64_t written_ = 0;
    std::vector<HeldWrite> held_;
    int64_t heldBytes_ = 0;
    int64_t peakHeldBytes_ = 0;
};

// The deck's end: what the deck's channel sends goes to the host's
// connection; what the host writes comes back on the deck's queue.
class VirtualDeckTransport final : public Transport, public std::enable_shared_from_this<VirtualDeckTransport> {
public:
    VirtualDeckTransport(std::shared_ptr<VirtualHostConnection> host, std::shared_ptr<SerialQueue> queue)
        : host_(std::move(host)), queue_(std::move(queue)) {}

    void setOnReliableBytes(BytesHandler handler) override { onReliable_ = std::move(handler); }
    void setOnDatagramBytes(BytesHandler handler) override { onDatagram_ = std::move(handler); }
    void setOnState(StateHandler handler) override { onState_ = std::move(handler); }
    bool supportsDatagrams() const override { return static_cast<bool>(datagramsToHost); }
    int64_t reliableBacklogBytes() const override { return 0; }
    void sendReliable(Bytes bytes) override {
        if (!stopped_) host_->arrive(std::move(bytes));
    }
    void sendDatagram(Bytes bytes) override {
        if (datagramsToHost && !stopped_) datagramsToHost(std::move(bytes));
    }
    void start() override {
        std::weak_ptr<VirtualDeckTransport> weak = shared_from_this();
        host_->toDeck = [weak, queue = queue_](Bytes bytes) {
            queue->async([weak, bytes = std::move(bytes)]() mutable {
                auto self = weak.lock();
                if (self && !self->stopped_ && self->onReliable_) self->onReliable_(std::move(bytes));
            });
        };
        host_->onHostClosed = [weak, queue = queue_] {
            queue->async([weak] {
                auto self = weak.lock();
                if (self && !self->stopped_ && self->onState_) self->onState_(TransportState::failed("closed by the host"));
            });
        };
        queue_->async([weak] {
            auto self = weak.lock();
            if (self && self->onState_) self->onState_(TransportState::ready());
        });
    }
    void stop() override {
        if (stopped_) return;
        stopped_ = true;
        host_->deckCloses();
    }
    void detachDatagramLane() override { datagramsToHost = nullptr; }

    // A datagram from the host.
    void datagramFromHost(Bytes bytes) {
        std::weak_ptr<VirtualDeckTransport> weak = shared_from_this();
        queue_->async([weak, bytes = std::move(bytes)]() mutable {
            auto self = weak.lock();
            if (self && !self->stopped_ && self->onDatagram_) self->onDatagram_(std::move(bytes));
        });
    }

    // Set once the lane is up: where the deck's datagrams go.
    std::function<void(Bytes)> datagramsToHost;

private:
    std::shared_ptr<VirtualHostConnection> host_;
    std::shared_ptr<SerialQueue> queue_;
    BytesHandler onReliable_;
    BytesHandler onDatagram_;
    StateHandler onState_;
    bool stopped_ = false;
};

// The datagram lane between a deck and the host's transport: the deck's
// datagrams wait for the lane's queue in a bounded line (the LAN lane's bounds;
// past them a datagram is lost, as the system drops what its buffer cannot
// take), and are handed to the host's transport one per turn of that queue.
class VirtualDatagramLane : public std::enable_shared_from_this<VirtualDatagramLane> {
public:
    VirtualDatagramLane(std::shared_ptr<NWConnectionTransport> host, std::shared_ptr<VirtualDeckTransport> deck,
                        std::shared_ptr<SerialQueue> queue)
        : host_(std::move(host)), deck_(std::move(deck)), queue_(std::move(queue)) {}

    // Attaches the lane to both ends, as binding the deck's flow does.
    void attach() {
        std::weak_ptr<VirtualDatagramLane> weak = shared_from_this();
        std::weak_ptr<VirtualDeckTransport> deck = deck_;
        host_->attachDatagramLane(
            [deck](Bytes bytes) {
                if (auto d = deck.lock()) d->datagramFromHost(std::move(bytes));
            },
            [] {});
        deck_->datagramsToHost = [weak](Bytes bytes) {
            if (auto self = weak.lock()) self->fromDeck(std::move(bytes));
        };
    }
    size_t lost() const { return lost_; }

private:
    void fromDeck(Bytes bytes) {
        if (waiting_ >= UDPHostLane::maximumPendingDatagrams ||
            waitingBytes_ + bytes.size() > UDPHostLane::maximumPendingBytes) {
            ++lost_;
            return;
        }
        ++waiting_;
        waitingBytes_ += bytes.size();
        std::weak_ptr<VirtualDatagramLane> weak = shared_from_this();
        queue_->async([weak, bytes = std::move(bytes)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            --self->waiting_;
            self->waitingBytes_ -= bytes.size();
            self->host_->deliverDatagram(std::move(bytes));
        });
    }

    std::shared_ptr<NWConnectionTransport> host_;
    std::shared_ptr<VirtualDeckTransport> deck_;
    std::shared_ptr<SerialQueue> queue_;
    size_t waiting_ = 0;
    size_t waitingBytes_ = 0;
    size_t lost_ = 0;
};

// A deck over the virtual connection: admitted as the LAN listener admits (on
// the main thread), it says Hello at once, pairs by the PIN `pin` gives once
// the host answers, takes over a busy host, and keeps the answers it gets.
// Flood records go out sealed as its channel seals them, reliable or as
// datagrams (once a VirtualDatagramLane is attached).
class VirtualDeck final : public DeckChannel {
public:
    enum class Route { reliable, datagram };
    // One record as the deck sends it.
    struct Record {
        ChannelID channel;
        MessageType type;
        Bytes payload;
    };

    // `connectionQueue` is the label of the host's connection queue.
    VirtualDeck(Scheduler& scheduler, HostController& controller, std::string name, const std::string& connectionQueue)
        : DeckChannel(IdentityKey::generate()), clock_(scheduler.clock()) {
        hostEnd = std::make_shared<NWConnectionTransport>(connection, scheduler.makeQueue(connectionQueue),
                                                          NWConnectionTransport::defaultMaxReceive);
        deckEnd = std::make_shared<VirtualDeckTransport>(connection, scheduler.makeQueue("deck"));
        open(deckEnd, scheduler);
        scheduler.mainQueue()->async([c = controller.weak_from_this(), host = hostEnd, link = connection] {
            auto self = c.lock();
            if (!self) return;
            self->admission().admitLanConnection(host);
            host->start();
            link->ready();
        });
        ClientCapabilities capabilities = ClientCapabilities::current;
        for (auto extra : {ClientCapabilities::hostNotices, ClientCapabilities::appIconsOnDemand,
                           ClientCapabilities::audioPlayback, ClientCapabilities::microphoneUplink})
            capabilities.insert(extra);
        channel->send(Hello{ProtocolRevision::current, "iPad13,4", std::move(name), capabilities.rawValue});
    }

    void received(const FrameHeader& header, ByteReader& reader) override {
        const double now = clock_->uptime();
        switch (header.type) {
            case MessageType::helloAck:
                if (!helloAckAt) {
                    helloAckAt = now;
                    pair(pin());
                }
                break;
            case MessageType::sessionBusy:
                channel->send(TakeoverSession{true});  // the user takes over
                break;
            case MessageType::clipboardResult: {
                const auto result = ClipboardResult::decode(reader);
                results.emplace(result.transferID, std::make_pair(now, result.success));
                break;
            }
            case MessageType::clipboard: {
                const Clipboard clipboard = Clipboard::decode(reader);
                clipboards.emplace(clipboard.transferID, now);
                clipboardPayloads.emplace(clipboard.transferID, clipboard.payload);
                break;
            }
            case MessageType::heartbeatAck:
                heartbeatAcks.emplace(HeartbeatAck::decode(reader).seq, now);
                break;
            default:
                break;
        }
    }

    // A record, sealed as the deck's channel seals.
    void send(const Record& r, Route route) {
        const auto cipher = channel->cipher();
        if (route == Route::reliable) {
            connection->arrive(Framing::encodeReliableRaw(r.channel, r.type, FrameFlags::encrypted,
                                                          cipher->seal(r.payload, SessionCipher::Stream::reliable)));
        } else {
            deckEnd->sendDatagram(Framing::encodeDatagramRaw(
                r.channel, r.type, cipher->seal(r.payload, SessionCipher::Stream::datagram)));
        }
    }
    bool paired() const { return sessionKey.has_value(); }

    std::function<std::string()> pin;
    std::shared_ptr<VirtualHostConnection> connection = std::make_shared<VirtualHostConnection>();
    std::shared_ptr<NWConnectionTransport> hostEnd;
    std::shared_ptr<VirtualDeckTransport> deckEnd;
    std::optional<double> helloAckAt;
    std::map<uint32_t, std::pair<double, bool>> results;  // transfer id: when, success
    std::map<uint32_t, double> clipboards;                 // transfer id: when
    std::map<uint32_t, Bytes> clipboardPayloads;           // transfer id: what
    std::map<uint32_t, double> heartbeatAcks;              // seq: when

private:
    std::shared_ptr<const Clock> clock_;
};

}  // namespace tavelo::test
