/*
 * Carries a device's traffic to its peer over one relay WebSocket, from the signed hello to a
 * single final state. Public calls and socket events mostly hop onto queue_, where openOnQueue()
 * creates the socket, sends the hello and starts the ping timer. Incoming binary messages wait in
 * pendingReliable_ until a handler takes them, while text messages are parsed as relay events that
 * change the state. Outgoing reliable bytes are counted in the shared backlog_ until their send
 * completes, and a stalled backlog, a silent relay or a socket error leads through fail() to
 * end(). Once end() has set stopped_, the transport cannot be opened again.
 */
#include "core/relay/RelayTransport.h"

#include <chrono>
#include <nlohmann/json.hpp>

namespace tavelo {

namespace {

using Json = nlohmann::json;

}  // namespace

std::optional<RelayTransport::Role> RelayTransport::roleFromText(std::string_view text) {
    if (text == "host") return Role::host;
    if (text == "deck") return Role::deck;
    return std::nullopt;
}

std::shared_ptr<RelayTransport> RelayTransport::create(Scheduler& scheduler, RelayURL url, Role role,
                                                       std::string room, std::optional<std::string> token,
                                                       Options options) {
    // The constructor is private, so std::make_shared cannot reach it. Ownership by a shared_ptr
    // is required because the methods rely on weak_from_this() and shared_from_this().
    return std::shared_ptr<RelayTransport>(
        new RelayTransport(scheduler, std::move(url), role, std::move(room), std::move(token), std::move(options)));
}

RelayTransport::RelayTransport(Scheduler& scheduler, RelayURL url, Role role, std::string room,
                               std::optional<std::string> token, Options options)
    : queue_(scheduler.makeQueue("tavelo.relay.transport")),
      clock_(scheduler.clock()),
      url_(std::move(url)),
      role_(role),
      room_(std::move(room)),
      token_(std::move(token)),
      options_(std::move(options)) {
    if (!options_.socketFactory) options_.socketFactory = makeBeastRelayWebSocket;
}

RelayTransport::~RelayTransport() {
    // end() moves socket_ out, so a socket is found here only when the transport is released
    // without having ended. It is then closed without a state report.
    if (socket_) socket_->close(goingAwayCloseCode);
}

void RelayTransport::setHelloSigner(HelloSigner signer) {
    std::lock_guard guard(handlerLock_);
    // sendHello() reads the signer once, while the transport opens, so a signer set after that has
    // no effect.
    helloSigner_ = std::move(signer);
}

void RelayTransport::setOnHelloRejected(HelloRejectedHandler handler) {
    std::lock_guard guard(handlerLock_);
    onHelloRejected_ = std::move(handler);
}

void RelayTransport::setOnHelloDelivered(std::function<void()> handler) {
    std::lock_guard guard(handlerLock_);
    onHelloDelivered_ = std::move(handler);
}

void RelayTransport::setOnReliableBytes(BytesHandler handler) {
    {
        std::lock_guard guard(handlerLock_);
        onReliableBytes_ = std::move(handler);
    }
    // Messages that arrived before a handler was set are waiting in pendingReliable_, and this
    // flush delivers them. It is queued because that deque may be touched only on the queue.
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->flushPending();
    });
}

void RelayTransport::setOnDatagramBytes(BytesHandler handler) {
    std::lock_guard guard(handlerLock_);
    onDatagramBytes_ = std::move(handler);
}

void RelayTransport::setOnState(StateHandler handler) {
    std::lock_guard guard(handlerLock_);
    onState_ = std::move(handler);
}

bool RelayTransport::supportsDatagrams() const {
    std::lock_guard guard(backlog_->lock);
    return backlog_->datagramsReady;
}

int64_t RelayTransport::reliableBacklogBytes() const { return backlog_->sending.bytes(); }

int64_t RelayTransport::reliableBacklogHeldBytes() const { return backlog_->sending.heldBytes(); }

void RelayTransport::start() {
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->openOnQueue();
    });
}

void RelayTransport::stop() {
    queue_->async([weak = weak_from_this()] {
        // If the transport has already failed, end() returns at once and no cancelled state
        // follows the failed one.
        if (auto self = weak.lock()) self->end(TransportState::cancelled());
    });
}

void RelayTransport::allowFullMessageSize() {
    queue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // The limit is stored as well as applied, so a call that runs before the socket exists
        // still takes effect through the options in openOnQueue().
        self->maximumMessage_ = maximumMessageSize;
        if (self->socket_) self->socket_->setMaximumMessageSize(maximumMessageSize);
    });
}

int64_t RelayTransport::unixTime() const {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
    // A clock set before 1970 gives 0. Without the clamp, the cast to uint64_t in sendHello()
    // would turn -5 into 18446744073709551611.
    return seconds < 0 ? 0 : static_cast<int64_t>(seconds);
}

void RelayTransport::openOnQueue() {
    // A second start() finds socket_ set, and a start() after the end finds stopped_ set, so at
    // most one connection is ever opened.
    if (socket_ || stopped_) return;
    report(TransportState::setup());

    RelayWebSocketHandlers handlers;
    // Socket events arrive on the socket's thread; they hold this transport weakly
    // and hop to its queue before touching anything.
    handlers.onMessage = [weak = weak_from_this(), queue = queue_](Bytes message, bool binary) {
        // The callback owns the queue strongly and the transport weakly, so the hop works even
        // when the transport is already gone. The message is then dropped.
        queue->async([weak, message = std::move(message), binary]() mutable {
            if (auto self = weak.lock()) self->handleMessage(std::move(message), binary);
        });
    };
    handlers.onReceiveError = [weak = weak_from_this(), queue = queue_](const RelayWebSocketError& error) {
        queue->async([weak, error] {
            if (auto self = weak.lock()) self->handleReceiveError(error);
        });
    };
    // Progress only counts into the backlog, which any thread may touch.
    handlers.onBytesWritten = [backlog = backlog_](size_t count) {
        backlog->sending.wrote(static_cast<int64_t>(count));
    };
    RelayWebSocketOptions socketOptions{url_, options_.extraCAFile, maximumMessage_};
    socket_ = options_.socketFactory(socketOptions, std::move(handlers));
    socket_->open();
    // The hello is handed over right after open(), without waiting for a connection event. Its
    // send completion tells whether it got through.
    sendHello();

    pingTimer_ = std::make_unique<RepeatingTimer>(queue_, clock_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->pingTick();
    });
    pingTimer_->start(pingInterval, pingInterval);
}

Json RelayTransport::helloPayload(Role role, const std::string& room, const std::optional<std::string>& token,
                                  const HelloSigner& signer, uint64_t timestamp) {
    Json hello = Json::object();
    hello["role"] = std::string(roleText(role));
    hello["room"] = room;
    // An empty token is treated like a missing one: the member is left out rather than sent as an
    // empty string.
    if (token && !token->empty()) hello["token"] = *token;
    // The signer signs RelayHelloSigning::canonicalMessage of room, role and time.
    hello.update(RelayHelloSigning::signedFields(room, role, timestamp, signer));
    return hello;
}

void RelayTransport::sendHello() {
    HelloSigner signer;
    {
        std::lock_guard guard(handlerLock_);
        // The signer is copied so that it runs without handlerLock_. The mutex is not recursive,
        // so a callback that called a setter while it was held would deadlock.
        signer = helloSigner_;
    }
    std::string text;
    try {
        text = helloPayload(role_, room_, token_, signer, static_cast<uint64_t>(unixTime())).dump();
    } catch (const Json::exception&) {
        return;  // not serialisable (a room or token that is not UTF-8): nothing is sent
    }
    if (!socket_) return;
    // The false marks a text message, which keeps the hello apart from the binary reliable stream.
    socket_->send(Bytes(text.begin(), text.end()), false,
                  [weak = weak_from_this(), queue = queue_](std::optional<RelayWebSocketError> error) {
                      queue->async([weak, error] {
                          auto self = weak.lock();
                          if (!self) return;
                          if (error) {
                              self->fail("relay hello failed: " + error->description);
                          } else {
                              self->helloDelivered();
                          }
                      });
                  });
}

void RelayTransport::helloDelivered() {
    // The transport may have ended between the send completion and this queued step, and the owner
    // then hears nothing of the delivery.
    if (stopped_) return;
    std::function<void()> handler;
    {
        std::lock_guard guard(handlerLock_);
        handler = std::move(onHelloDelivered_);
        // A moved-from std::function has an unspecified value, so it is emptied explicitly. This
        // keeps the callback to a single call.
        onHelloDelivered_ = nullptr;
    }
    if (handler) handler();
}

void RelayTransport::handleMessage(Bytes message, bool binary) {
    if (stopped_) return;  // the connection is closed: nothing more is read
    // Text and binary messages both count as a sign of life. pongCheck() compares this uptime with
    // the moment the ping was sent.
    lastInboundUptime_ = clock_->uptime();
    if (binary) {
        // Each binary message goes through the deque, even when a handler is set, so it cannot
        // overtake earlier ones. Without a handler it is not reported as consumed, which keeps the
        // socket's read-ahead limit in force.
        pendingReliable_.push_back(std::move(message));
        flushPending();
    } else {
        // The event may end the transport and empty socket_, which is why consumed() checks the
        // pointer.
        handleEvent(message);
        consumed(message.size());
    }
}

void RelayTransport::consumed(size_t messageBytes) {
    if (socket_) socket_->consumed(messageBytes);
}

// With domain "ws", code 5, description "eof", close code 1001 and reason "bye", the failure reads
// "relay closed: eof [ws#5 close=1001 (bye)]". A close code of 0 leaves out the close part, and a
// reason that is empty or not valid UTF-8 leaves out the brackets after it.
void RelayTransport::handleReceiveError(const RelayWebSocketError& error) {
    if (stopped_) return;
    std::string detail = error.domain + "#" + std::to_string(error.code);
    if (socket_) {
        if (const auto code = socket_->closeCode(); code != 0) {
            detail += " close=" + std::to_string(code);
            const auto reason = socket_->closeReason();
            if (!reason.empty() && isValidUtf8(ByteView(reinterpret_cast<const uint8_t*>(reason.data()), reason.size())))
                detail += " (" + reason + ")";
        }
    }
    fail("relay closed: " + error.description + " [" + detail + "]");
}

bool RelayTransport::holdReceiving() {
    // The hold counts only when a live socket accepts it; otherwise the flag becomes false and the
    // caller learns that reading goes on.
    receiveHeld_ = socket_ && !stopped_ && socket_->holdReading();
    return receiveHeld_;
}

void RelayTransport::resumeReceiving() {
    queue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        BytesHandler handler;
        {
            std::lock_guard guard(self->handlerLock_);
            handler = self->onReliableBytes_;
        }
        // The owner goes on with what it kept, then the socket reads on,
        // unless the owner held again while it went on.
        self->receiveHeld_ = false;
        // The empty Bytes is no message, only the cue to continue. The flag has to be cleared
        // before this call, because clearing it afterwards would wipe out a hold made by the
        // handler.
        if (handler) handler(Bytes());
        if (self->receiveHeld_ || self->stopped_) return;
        if (self->socket_) self->socket_->resumeReading();
    });
}

void RelayTransport::flushPending() {
    BytesHandler handler;
    {
        std::lock_guard guard(handlerLock_);
        handler = onReliableBytes_;
    }
    if (!handler || pendingReliable_.empty()) return;
    // The batch is taken out first, so the loop does not walk the member while handlers run.
    // clear() then gives the moved-from deque a defined, empty state.
    auto pending = std::move(pendingReliable_);
    pendingReliable_.clear();
    // What the owner does with a message, it does within the call: it is then
    // consumed, and the socket may read on.
    for (auto& message : pending) {
        // The size is read before the move, since the moved-from message can no longer be relied
        // on to give it.
        const size_t size = message.size();
        handler(std::move(message));
        consumed(size);
    }
}

void RelayTransport::handleEvent(const Bytes& text) {
    // The final false turns off parse exceptions: bad JSON comes back as a discarded value and the
    // text is ignored.
    const Json event = Json::parse(text.begin(), text.end(), nullptr, false);
    if (event.is_discarded() || !event.is_object()) return;
    const auto name = event.find("event");
    if (name == event.end() || !name->is_string()) return;
    const auto& kind = name->get_ref<const std::string&>();
    if (kind == "connected") {
        // A repeated "connected" event is ignored, so ready is reported only once.
        if (connected_) return;
        connected_ = true;
        report(TransportState::ready());
    } else if (kind == "peer-gone") {
        fail("peer disconnected");
    } else if (kind == "error") {
        if (auto rejection = RelayHelloRejection::parse(event)) {
            HelloRejectedHandler handler;
            {
                std::lock_guard guard(handlerLock_);
                handler = onHelloRejected_;
            }
            if (handler) handler(*rejection);
            // The rejection handler runs before this, so the owner knows the verdict by the time
            // the failed state arrives.
            fail(rejectionReason(*rejection, unixTime()));
        } else {
            const auto message = event.find("message");
            fail("relay: " + (message != event.end() && message->is_string() ? message->get<std::string>()
                                                                               : std::string("error")));
        }
    }
}

// For a clockSkew verdict with message "late", local time 1000 and relay time 940, the result is
// "relay rejected hello: clockSkew (late) local clock is 60s ahead of the relay". With relay time
// 1060 the offset is -60 and the text says "60s behind the relay".
std::string RelayTransport::rejectionReason(const RelayHelloRejection& rejection, int64_t localTime) {
    std::string reason =
        "relay rejected hello: " + std::string(wireText(rejection.verdict)) + " (" + rejection.message + ")";
    // Times beyond the signed 64-bit range give no offset, and the clock clause is left out.
    const auto offset = localTime < 0 ? std::nullopt : rejection.clockOffsetSeconds(static_cast<uint64_t>(localTime));
    if (offset) {
        // Negating the smallest int64_t would overflow, so 1 is added before the negation and
        // again after the cast. An offset of -60 becomes 59, then 60.
        const uint64_t magnitude = *offset >= 0 ? static_cast<uint64_t>(*offset)
                                                : static_cast<uint64_t>(-(*offset + 1)) + 1;
        reason += " local clock is " + std::to_string(magnitude) + "s " + (*offset >= 0 ? "ahead of" : "behind") +
                  " the relay";
    }
    return reason;
}

void RelayTransport::pingTick() {
    if (!socket_ || stopped_) return;
    // The number ties an answer and its timeout check to one ping, so a late answer to an older
    // ping cannot clear a newer wait.
    const uint64_t seq = ++pingSeq_;
    awaitingPong_ = seq;
    const double sentAt = clock_->uptime();
    socket_->ping([weak = weak_from_this(), queue = queue_, seq](std::optional<RelayWebSocketError> error) {
        queue->async([weak, seq, error] {
            if (auto self = weak.lock()) self->pongArrived(seq, error);
        });
    });
    queue_->asyncAfter(pongWait, [weak = weak_from_this(), seq, sentAt] {
        if (auto self = weak.lock()) self->pongCheck(seq, sentAt);
    });
}

void RelayTransport::pongArrived(uint64_t seq, const std::optional<RelayWebSocketError>& error) {
    if (awaitingPong_ == seq) awaitingPong_.reset();
    // An error ends the transport whichever ping it belongs to, even when that wait has already
    // been cleared.
    if (error) fail("relay ping failed: " + error->description);
}

// Take a ping sent at uptime 100 and checked at 108 with no pong. A message at 103 forgives it; if
// the last message came at 90, the transport fails unless reading is held or the backlog has
// reached 65,536 bytes.
void RelayTransport::pongCheck(uint64_t seq, double sentAt) {
    if (stopped_ || awaitingPong_ != seq) return;
    // While the owner holds the reading the pong waits unread behind the
    // peer's own messages: that is no silence of the relay's.
    if (lastInboundUptime_ < sentAt && reliableBacklogBytes() < busyBacklogBytes && !receiveHeld_) {
        fail("relay pong timeout");
        return;
    }
    // A message since the ping proves the link alive; a large backlog means it
    // is busy sending. Either way the late answer is forgiven.
    awaitingPong_.reset();
}

void RelayTransport::sendReliable(Bytes bytes) {
    // The bytes are counted on the caller's thread before the hop, so reliableBacklogBytes()
    // includes them at once. The size must be taken before the lambda moves them away.
    const auto count = static_cast<int64_t>(bytes.size());
    if (const auto spell = backlog_->sending.add(count)) watchBacklog(*spell);
    // The queued send keeps the transport alive: an owner that sends a last
    // message and lets go of the transport at once (a refusal) still has it sent.
    queue_->async([self = shared_from_this(), backlog = backlog_, count, bytes = std::move(bytes)]() mutable {
        if (!self->socket_ || self->stopped_) {
            // A message that will not be sent must leave the count again, or the backlog would
            // stay too high for good.
            backlog->sending.remove(count);
            return;
        }
        // The completion holds the backlog itself, so the count is corrected even if the transport
        // is gone. It holds the transport weakly, so a pending send does not keep alive the object
        // that owns the socket.
        self->socket_->send(std::move(bytes), true,
                            [weak = std::weak_ptr<RelayTransport>(self), backlog, count,
                             queue = self->queue_](std::optional<RelayWebSocketError> error) {
                                backlog->sending.remove(count);
                                if (!error) return;
                                queue->async([weak, error] {
                                    if (auto strong = weak.lock())
                                        strong->fail("relay send failed: " + error->description);
                                });
                            });
    });
}

// Each look schedules at most one more, so a spell's chain of looks stops when the spell has
// ended, has stalled or the transport is gone. The number ties the chain to the spell it was
// started for.
void RelayTransport::watchBacklog(uint64_t spell) {
    queue_->asyncAfter(SendBacklog::lookInterval, [weak = weak_from_this(), spell] {
        auto self = weak.lock();
        if (!self || self->stopped_) return;
        switch (self->backlog_->sending.look(spell)) {
            case SendBacklog::Look::ended: return;
            case SendBacklog::Look::goingOn: self->watchBacklog(spell); return;
            case SendBacklog::Look::stalled:
                // The relay takes nothing: ending the transport closes the
                // connection, and the queued bytes go with it.
                self->fail(SendBacklog::overLimitReason());
                return;
        }
    });
}

void RelayTransport::sendDatagram(Bytes bytes) {
    queue_->async([weak = weak_from_this(), bytes = std::move(bytes)]() mutable {
        auto self = weak.lock();
        // Without an attached lane the datagram is dropped silently; it is neither queued nor sent
        // over the WebSocket.
        if (!self || self->stopped_ || !self->udpSend_) return;
        self->udpSend_(std::move(bytes));
    });
}

void RelayTransport::attachDatagramLane(DatagramSend send) {
    queue_->async([weak = weak_from_this(), send = std::move(send)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        // The send function is in place before the flag turns true, so a caller that sees
        // supportsDatagrams() return true can rely on the attachment having happened. The flag
        // needs the lock because other threads read it, while udpSend_ stays on the queue.
        self->udpSend_ = std::move(send);
        std::lock_guard guard(self->backlog_->lock);
        self->backlog_->datagramsReady = true;
    });
}

void RelayTransport::detachDatagramLane() {
    queue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // Another thread may still read the flag as true for a moment after this; its datagram is
        // then dropped by the check in sendDatagram().
        self->udpSend_ = nullptr;
        std::lock_guard guard(self->backlog_->lock);
        self->backlog_->datagramsReady = false;
    });
}

void RelayTransport::deliverDatagram(Bytes bytes) {
    BytesHandler handler;
    {
        std::lock_guard guard(handlerLock_);
        handler = onDatagramBytes_;
    }
    // With no handler the datagram is lost, unlike reliable messages, which wait for one.
    if (handler) handler(std::move(bytes));
}

void RelayTransport::fail(const std::string& reason) { end(TransportState::failed(reason)); }

void RelayTransport::end(const TransportState& state) {
    if (stopped_) return;
    // This is set before closing and reporting, so that later socket events, timer checks and
    // further calls to end() return early. The first final state is therefore the only one
    // reported.
    stopped_ = true;
    if (pingTimer_) pingTimer_->cancel();
    pingTimer_.reset();
    // The local pointer keeps the connection alive until after the report, while the rest of the
    // class already sees socket_ as empty.
    auto socket = std::move(socket_);  // leaves socket_ empty
    if (socket) socket->close(goingAwayCloseCode);
    report(state);
    // Releasing the connection may wait briefly for its closing handshake: after the report.
    socket.reset();
}

void RelayTransport::report(const TransportState& state) {
    StateHandler handler;
    {
        std::lock_guard guard(handlerLock_);
        handler = onState_;
    }
    if (handler) handler(state);
}

}  // namespace tavelo
