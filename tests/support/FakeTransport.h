#pragma once

#include <mutex>
#include <vector>

#include "core/net/Transport.h"

namespace tavelo::test {

// A transport with nothing behind it: keeps what the channel sends (under
// `lock`, for senders on several threads), counts starts and stops, holds the
// handlers so the test can hand it bytes or report a state, and answers with
// the backlog and datagram support the test sets.
class FakeTransport : public Transport {
public:
    explicit FakeTransport(bool supportsDatagrams = false) : datagrams(supportsDatagrams) {}

    void setOnReliableBytes(BytesHandler handler) override { onReliable = std::move(handler); }
    void setOnDatagramBytes(BytesHandler handler) override { onDatagram = std::move(handler); }
    void setOnState(StateHandler handler) override { onState = std::move(handler); }
    bool supportsDatagrams() const override { return datagrams; }
    int64_t reliableBacklogBytes() const override { return backlog; }
    void sendReliable(Bytes bytes) override {
        std::lock_guard guard(lock);
        reliableSent.push_back(std::move(bytes));
    }
    void sendDatagram(Bytes bytes) override {
        std::lock_guard guard(lock);
        datagramsSent.push_back(std::move(bytes));
    }
    void start() override { ++starts; }
    void stop() override { ++stops; }
    void detachDatagramLane() override {}

    void report(const TransportState& state) {
        if (onState) onState(state);
    }

    BytesHandler onReliable;
    BytesHandler onDatagram;
    StateHandler onState;
    std::mutex lock;
    std::vector<Bytes> reliableSent;
    std::vector<Bytes> datagramsSent;
    bool datagrams;
    int64_t backlog = 0;
    int starts = 0;
    int stops = 0;
};

}  // namespace tavelo::test
