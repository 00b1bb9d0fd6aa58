#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/secure/SessionCipher.h"
#include "core/net/Transport.h"
#include "base/runtime/Scheduler.h"
#include "base/coding/ByteCoding.h"
#include "core/wire/ClipboardMessages.h"
#include "core/wire/Framing.h"
#include "core/wire/WireProtocol.h"

namespace tavelo {

// The message pipe of one connection. It cuts the transport's reliable byte
// stream into frames and hands each message to its owner; once a session cipher
// is installed it seals everything it sends and opens everything it accepts;
// it picks the reliable or datagram lane per message; and it cuts large
// clipboards into chunks on the way out and joins them on the way in.
//
// Threads and locks: reliable bytes arrive on the transport's queue and are
// parsed, opened and delivered under `deliveryLock_` (recursive: handlers called
// under it read or install the cipher and send replies). Datagrams arrive on the
// lane's thread and are delivered without a lock. `sendLock_` is held from
// sealing to handing the bytes to the transport, so the reliable stream carries
// counters in order. Lock order: deliveryLock_, then sendLock_; the channel never
// takes deliveryLock_ while holding sendLock_. Delivery holders (below) are asked
// under deliveryLock_, so a lock a holder takes for its answer comes after
// deliveryLock_: a holder must never call into the channel while it holds that
// lock. Chunked clipboard sending runs on the channel's "tavelo.channel.chunks"
// queue.
class MessageChannel : public std::enable_shared_from_this<MessageChannel> {
public:
    // Receives the header and a reader positioned at the first payload byte.
    using MessageHandler = std::function<void(const FrameHeader& header, ByteReader& reader)>;
    using Completion = std::function<void(bool delivered)>;

    // Parser limits.
    static constexpr int64_t plainFrameLimitBeforeKey = Framing::maximumUnauthenticatedFrameLength;  // 65,536
    static constexpr int64_t sealedPayloadLimitBeforeKey = 4'194'304;
    static constexpr int64_t sealedFrameLimitBeforeKey = sealedPayloadLimitBeforeKey + 4;  // 4,194,308
    // Sealed frames held until a cipher is installed. Each held frame keeps a
    // copy of its own payload and nothing else; the byte limit counts the
    // memory those copies take.
    static constexpr size_t heldFrameLimit = 256;
    static constexpr int64_t heldBytesLimit = 4'194'304;
    // After a frame larger than this the parser's buffer is given back once it
    // is empty, so one large frame does not leave its capacity behind.
    static constexpr size_t parserKeepCapacity = 65'536;
    // The chunk sender waits this long while the transport's backlog is above the threshold.
    static constexpr double backlogRetrySeconds = 0.004;

    // Builds the channel over `transport` and installs the transport's handlers
    // (each holds the channel weakly). Does not start the transport.
    static std::shared_ptr<MessageChannel> create(std::shared_ptr<Transport> transport, Scheduler& scheduler);

    MessageChannel(const MessageChannel&) = delete;
    MessageChannel& operator=(const MessageChannel&) = delete;

    // Set right after construction, before the transport starts.
    void setOnMessage(MessageHandler handler);
    void setOnState(StateHandler handler);
    // Datagrams go to this handler once set (the lane's thread, no lock held);
    // without one they go to the message handler. Setting the message handler
    // drops the datagram handler: an owner that lets go of the channel with
    // setOnMessage(nullptr) gets no datagram either.
    void setOnDatagram(MessageHandler handler);

    // The installed cipher, or null while the channel is plain.
    std::shared_ptr<SessionCipher> cipher() const;
    // Installs the cipher; sealed frames that arrived before it are delivered
    // now, in arrival order, on this thread. Null only clears the cipher.
    void installCipher(std::shared_ptr<SessionCipher> cipher);

    // The memory the sealed frames held before the key take (the capacity of
    // their buffers), and how many there are.
    int64_t heldFrameMemory() const;
    size_t heldFrameCount() const;

    bool supportsDatagrams() const { return transport_->supportsDatagrams(); }
    int64_t reliableBacklogBytes() const { return transport_->reliableBacklogBytes(); }
    // The transport holds Transport::sendBacklogLimitBytes or more waiting to
    // be written, in memory (Transport::reliableBacklogHeldBytes): answers the peer can ask for again (icons, app lists,
    // clipboard reads) are dropped rather than queued, and heartbeats go
    // unanswered. Other records (results, notices) are still sent, in order,
    // from the reserve that Transport::sendBacklogLimitBytes describes.
    bool sendBacklogFull() const {
        return transport_->reliableBacklogHeldBytes() >= Transport::sendBacklogLimitBytes;
    }
    // Records dropped because the backlog stayed at the limit after the
    // reserve was used up (see Transport::sendBacklogLimitBytes). Any thread.
    uint64_t droppedAtBacklogLimit() const { return droppedAtBacklogLimit_.load(std::memory_order_relaxed); }

    // Inbound flow control, for owners whose consumers fall behind. Delivery is
    // held while any holder says so: what the transport has read stays in the
    // channel and the transport reads no more. An end it reports meanwhile
    // (a reset or broken connection, seen without reading what the peer sent
    // before) is passed on at once, and what was kept is dropped: the peer's
    // session ends without waiting for what it queued. Nothing is held over a
    // transport that cannot hold its reading; a LAN transport whose peer has
    // closed gracefully becomes one, so what that peer sent before its close
    // is delivered, past the holders, and then its end (see Transport).
    //
    // A holder is a question the channel asks, under its delivery lock and on
    // the transport's queue, before each reliable frame it delivers: so a holder
    // that fills up while a frame is delivered holds before the next one, and
    // the transport's reading is held right there. A holder that has room again
    // calls reviewDelivery() (any thread, holding no lock its question takes):
    // delivery goes on, on the transport's queue, with the frames kept, then
    // with reading, unless another holder still holds. The question is asked
    // afresh each time, so a review that comes late or twice changes nothing.
    // Datagrams are never held.
    using DeliveryHolder = std::function<bool()>;
    void addDeliveryHolder(DeliveryHolder holds);
    void reviewDelivery();
    // A holder of the caller's own: holdDelivery() (typically from within the
    // message handler) holds until resumeDelivery() (any thread).
    void holdDelivery();
    void resumeDelivery();
    bool deliveryHeld() const;

    void start();
    // Stops the transport; messages sent afterwards are dropped and a chunked
    // transfer ends at its next step with `false`.
    void stop();
    // The transport has reported its end (failed or cancelled), or stop() was
    // called: nothing sent from now on can reach the peer, so messages are
    // dropped without being sealed or handed to the transport. Only the first
    // end the transport reports is passed to the state handler: a closed
    // connection reports every failed write again, and its owner has already
    // heard that the connection ended. Any thread.
    bool hasEnded() const {
        return transportEnded_.load(std::memory_order_acquire) || sendingStopped_.load(std::memory_order_acquire);
    }
    // The peer has closed gracefully and its end has not been reported yet:
    // what it sent before its close is still delivered, but nothing sent to
    // it reaches it (see Transport::peerHasClosed). Any thread.
    bool peerHasClosed() const { return transport_->peerHasClosed(); }

    // Sends one record: reliable for control and input records, when forced or
    // when no datagram lane is attached; sealed once a cipher is installed.
    // Failures go to the state handler; when the cipher's send key has reached
    // its use limit, once, as "session key use limit reached; reconnect".
    template <WireMessage M>
    void send(const M& message, bool forceReliable = false) {
        ByteWriter writer(64);
        message.encodePayload(writer);
        sendPayload(M::channel, M::messageType, writer.data(), forceReliable);
    }

    // Hands an already framed, plain frame straight to the transport (pairing).
    void sendRawReliable(Bytes frame);

    // Sends a clipboard, in chunks when its encoded payload is larger than
    // ClipboardChunk::thresholdBytes. `completion` gets whether the whole
    // clipboard was handed to the transport: on the caller's thread for a small
    // one, on the chunk queue for a chunked one.
    void sendChunked(const Clipboard& clipboard, Completion completion = {});

private:
    MessageChannel(std::shared_ptr<Transport> transport, Scheduler& scheduler);

    struct HeldFrame {
        FrameHeader header;
        ByteReader reader;
    };
    struct InboundChunks {
        uint32_t serial = 0;
        uint32_t count = 0;
        int64_t totalBytes = 0;
        uint32_t next = 0;
        Bytes data;
    };

    // Returns true when the message was handed to the transport.
    bool sendPayload(ChannelID channel, MessageType type, ByteView payload, bool forceReliable);
    // Under sendLock_: whether a reliable frame of `bytes` may join the
    // backlog, and counts it against the reserve when the backlog is at the limit.
    bool takeBacklogRoom(int64_t bytes);

    void handleReliable(Bytes bytes);
    void deliver(const FrameHeader& header, ByteReader& reader);
    void handleDatagram(Bytes bytes);
    void sendChunk(uint32_t index, uint32_t count, uint32_t serial, std::shared_ptr<const Bytes> payload,
                   Completion completion);
    void queueChunk(uint32_t index, uint32_t count, uint32_t serial, std::shared_ptr<const Bytes> payload,
                    Completion completion, double delay);
    std::optional<Bytes> absorb(ClipboardChunk chunk);

    // The transport's end: passed on now (what delivery holds is then
    // dropped), or, where delivery has just been let go, once the frames
    // kept have gone.
    void transportEnded(const TransportState& state);
    // Under deliveryLock_: nothing kept is delivered any more, nothing more is received.
    void abandonKept();
    // Under deliveryLock_, delivery held: an end kept for the frames before
    // it is reported now. Whether there was one.
    bool endWhileHeld();
    void setParserLimitsFromCipher();
    // Ends reliable receiving: later reliable bytes are ignored; reports `reason`.
    void failReceiving(const std::string& reason);
    void emitMessage(const FrameHeader& header, ByteReader& reader);
    void emitDatagram(const FrameHeader& header, ByteReader& reader);
    // Under deliveryLock_: whether a holder holds delivery.
    bool holdersHold() const;
    // Under deliveryLock_, on the transport's queue: whether delivery stops
    // here; when it does, the transport's reading is held.
    bool stopsHere();
    void report(const TransportState& state);

    const std::shared_ptr<Transport> transport_;

    mutable std::mutex handlerLock_;  // guards the two handler pointers only
    std::shared_ptr<const MessageHandler> onMessage_;
    std::shared_ptr<const StateHandler> onState_;
    std::shared_ptr<const MessageHandler> onDatagram_;

    // Lock order: deliveryLock_ before sendLock_.
    mutable std::recursive_mutex deliveryLock_;
    FrameParser parser_;
    std::shared_ptr<SessionCipher> cipher_;
    std::vector<HeldFrame> sealedBeforeKey_;
    int64_t sealedBeforeKeyBytes_ = 0;
    bool receiveFailed_ = false;
    bool parserGrown_ = false;  // the parser's buffer may hold a large capacity
    std::optional<InboundChunks> inboundChunks_;
    std::vector<DeliveryHolder> holders_;
    bool heldByCall_ = false;                // holdDelivery() without resumeDelivery() since
    bool deliveryHeld_ = false;              // a holder holds delivery; the transport holds reading
    bool transportCannotHold_ = false;       // the transport said it cannot hold: nothing is held
    bool resuming_ = false;                  // resumed; the transport has not called back yet
    std::optional<TransportState> heldEnd_;  // the transport's end, reported after the kept frames

    std::mutex sendLock_;
    std::atomic<bool> sendingStopped_{false};  // set by stop() at once
    std::atomic<bool> transportEnded_{false};  // the transport reported failed or cancelled
    bool keyUseLimitReported_ = false;          // under sendLock_
    int64_t reserveUsed_ = 0;                   // under sendLock_: bytes sent at the backlog limit
    std::atomic<uint64_t> droppedAtBacklogLimit_{0};

    const std::shared_ptr<SerialQueue> chunkQueue_;
    uint32_t chunkSerial_ = 0;  // chunk queue only
    bool stopped_ = false;      // chunk queue only
};

}  // namespace tavelo
