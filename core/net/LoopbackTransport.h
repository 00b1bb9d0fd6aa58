#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "core/net/Transport.h"
#include "base/runtime/Scheduler.h"

namespace tavelo {

// An in-process transport pair: what one side sends is handed to the other
// side's handlers on the pair's shared serial queue, in order and without loss.
// Each side holds its peer weakly; the caller keeps both alive.
class LoopbackTransport : public Transport, public std::enable_shared_from_this<LoopbackTransport> {
public:
    explicit LoopbackTransport(std::shared_ptr<SerialQueue> queue) : queue_(std::move(queue)) {}

    // Two transports wired to each other on one new queue labelled "tavelo.loopback.pair".
    static std::pair<std::shared_ptr<LoopbackTransport>, std::shared_ptr<LoopbackTransport>> pair(Scheduler& scheduler);

    void setOnReliableBytes(BytesHandler handler) override;
    void setOnDatagramBytes(BytesHandler handler) override;
    void setOnState(StateHandler handler) override;

    bool supportsDatagrams() const override { return true; }
    int64_t reliableBacklogBytes() const override { return 0; }

    void sendReliable(Bytes bytes) override;
    void sendDatagram(Bytes bytes) override;
    void start() override;
    void stop() override;
    void detachDatagramLane() override {}

    const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

private:
    void deliver(Bytes bytes, bool reliable);

    std::shared_ptr<SerialQueue> queue_;
    mutable std::mutex lock_;
    std::weak_ptr<LoopbackTransport> peer_;
    BytesHandler onReliableBytes_;
    BytesHandler onDatagramBytes_;
    StateHandler onState_;
};

}  // namespace tavelo
