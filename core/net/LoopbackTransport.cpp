/*
 * Passes bytes between two in-process transports through one shared serial queue. Handlers are
 * copied under lock_ and called after its release, so a handler may itself send or replace
 * handlers without deadlock. start() and stop() only report a state, directly on the caller's
 * thread; sending does not depend on either.
 */
#include "core/net/LoopbackTransport.h"

namespace tavelo {

std::pair<std::shared_ptr<LoopbackTransport>, std::shared_ptr<LoopbackTransport>> LoopbackTransport::pair(
    Scheduler& scheduler) {
    auto queue = scheduler.makeQueue("tavelo.loopback.pair");
    auto a = std::make_shared<LoopbackTransport>(queue);
    auto b = std::make_shared<LoopbackTransport>(queue);
    // Set without lock_, as no other thread has either object yet.
    a->peer_ = b;
    b->peer_ = a;
    return {a, b};
}

void LoopbackTransport::setOnReliableBytes(BytesHandler handler) {
    std::lock_guard guard(lock_);
    onReliableBytes_ = std::move(handler);
}

void LoopbackTransport::setOnDatagramBytes(BytesHandler handler) {
    std::lock_guard guard(lock_);
    onDatagramBytes_ = std::move(handler);
}

void LoopbackTransport::setOnState(StateHandler handler) {
    std::lock_guard guard(lock_);
    onState_ = std::move(handler);
}

void LoopbackTransport::deliver(Bytes bytes, bool reliable) {
    std::shared_ptr<LoopbackTransport> peer;
    {
        std::lock_guard guard(lock_);
        peer = peer_.lock();
    }
    if (!peer) return;  // the peer is gone: discarded without a report
    // The task owns the peer until it has run, so bytes already queued still arrive if the caller
    // lets go of it meanwhile.
    queue_->async([peer, reliable, bytes = std::move(bytes)]() mutable {
        BytesHandler handler;
        {
            std::lock_guard guard(peer->lock_);
            // Chosen when the task runs, not at the send: a handler set in between gets the bytes,
            // and with none set they are dropped.
            handler = reliable ? peer->onReliableBytes_ : peer->onDatagramBytes_;
        }
        if (handler) handler(std::move(bytes));
    });
}

void LoopbackTransport::sendReliable(Bytes bytes) { deliver(std::move(bytes), true); }
void LoopbackTransport::sendDatagram(Bytes bytes) { deliver(std::move(bytes), false); }

void LoopbackTransport::start() {
    StateHandler handler;
    {
        std::lock_guard guard(lock_);
        handler = onState_;
    }
    if (handler) handler(TransportState::ready());
}

void LoopbackTransport::stop() {
    StateHandler handler;
    {
        std::lock_guard guard(lock_);
        handler = onState_;
    }
    if (handler) handler(TransportState::cancelled());
}

}  // namespace tavelo
