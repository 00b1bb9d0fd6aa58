// Plays arbitrary WebSocket messages from the relay into a relay transport (a
// fake connection on the virtual scheduler): no input may crash it, it reports
// at most one end, and binary messages reach the owner unchanged and in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/relay/RelayTransport.h"
#include "base/runtime/VirtualScheduler.h"

namespace {

class FakeSocket : public tavelo::RelayWebSocket {
public:
    void open() override {}
    void send(tavelo::Bytes, bool, tavelo::RelayWebSocketCompletion done) override {
        if (done) done(std::nullopt);
    }
    void ping(tavelo::RelayWebSocketCompletion done) override {
        if (done) done(std::nullopt);
    }
    void setMaximumMessageSize(uint64_t) override {}
    void close(uint16_t) override {}
    uint16_t closeCode() const override { return 0; }
    std::string closeReason() const override { return {}; }
    tavelo::RelayWebSocketHandlers handlers;
};

}  // namespace

// Input: messages separated by 0xFF; a message whose first byte is odd is binary.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavelo;
    auto scheduler = VirtualScheduler::create();
    std::shared_ptr<FakeSocket> socket;
    RelayTransport::Options options;
    options.extraCAFile = std::nullopt;
    options.socketFactory = [&](const RelayWebSocketOptions&, RelayWebSocketHandlers h) {
        socket = std::make_shared<FakeSocket>();
        socket->handlers = std::move(h);
        return socket;
    };
    auto transport = RelayTransport::create(*scheduler, *RelayURL::parse("wss://relay.example.test/relay"),
                                            RelayRole::host, "0123456789abcdef", std::nullopt, options);
    int ends = 0;
    std::vector<Bytes> got;
    transport->setOnState([&](const TransportState& s) { ends += s.isTerminal() ? 1 : 0; });
    transport->setOnReliableBytes([&](Bytes b) { got.push_back(std::move(b)); });
    transport->start();
    scheduler->runUntilIdle();
    if (!socket) std::abort();

    std::vector<Bytes> sentBinary;
    bool endedBefore = false;
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != 0xFF) continue;
        Bytes message(data + start, data + i);
        start = i + 1;
        const bool binary = !message.empty() && (message[0] & 1);
        if (binary && !endedBefore) sentBinary.push_back(message);
        socket->handlers.onMessage(std::move(message), binary);
        scheduler->runUntilIdle();
        endedBefore = ends > 0;
    }
    scheduler->advance(60);
    if (ends > 1) std::abort();
    if (got != sentBinary) std::abort();
    return 0;
}
