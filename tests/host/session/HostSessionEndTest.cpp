// The end of a live session whose deck closes its connection while its
// requests still wait: the whole controller on the virtual clock with the
// recording services, over LAN transports whose sockets the test scripts.
#include <gtest/gtest.h>

#include <deque>

#include "core/wire/SessionMessages.h"
#include "core/wire/WireProtocol.h"
#include "host/session/ControllerHarness.h"

namespace tavelo {
namespace {

// A socket whose peer the test plays: it hands the host the chunks queued in
// `incoming` one read at a time (an empty optional is the end of the stream),
// and once `peerGone` every write fails, as it does on a closed connection.
// Completions come on the connection's queue, as a real socket's do.
class ScriptedSocket final : public TcpConnection {
public:
    void setStateHandler(StateHandler handler) override { stateHandler = std::move(handler); }
    void setViabilityHandler(std::function<void(bool)>) override {}
    void start(std::shared_ptr<SerialQueue> q) override { queue = std::move(q); }
    void receive(size_t, size_t, ReceiveCompletion completion) override {
        pendingRead = std::move(completion);
        readNext();
    }
    void send(Bytes bytes, SendCompletion completion) override {
        if (!peerGone) {
            written.push_back(std::move(bytes));
            queue->async([completion] { completion(std::nullopt); });
            return;
        }
        ++failedWrites;
        queue->async([completion] { completion(std::string("Broken pipe")); });
    }
    void cancel() override { ++cancels; }
    std::optional<std::string> remoteHost() const override { return "192.0.2.9"; }
    std::optional<uint16_t> remotePort() const override { return 50000; }
    platform::InterfaceKind interfaceKind() const override { return platform::InterfaceKind::wired; }
    int nativeHandle() const override { return -1; }
    bool peerHasSent() const override { return true; }

    // The peer sends `chunk` (or ends the stream with nullopt).
    void arrive(std::optional<Bytes> chunk) {
        incoming.push_back(std::move(chunk));
        readNext();
    }

    StateHandler stateHandler;
    std::shared_ptr<SerialQueue> queue;
    std::deque<std::optional<Bytes>> incoming;
    std::vector<Bytes> written;
    bool peerGone = false;
    int failedWrites = 0;
    int cancels = 0;

private:
    void readNext() {
        if (!pendingRead || incoming.empty()) return;
        auto completion = std::exchange(pendingRead, nullptr);
        auto chunk = std::move(incoming.front());
        incoming.pop_front();
        queue->async([completion, chunk = std::move(chunk)]() mutable {
            const bool end = !chunk.has_value();
            completion(std::move(chunk), end, std::nullopt);
        });
    }
    ReceiveCompletion pendingRead;
};

// A deck whose LAN connection admission has taken in and whose session is
// sealed, as a completed pairing leaves it.
struct ScriptedDeck {
    ScriptedDeck(HostController& controller, VirtualScheduler& scheduler) {
        auto transport = std::make_shared<NWConnectionTransport>(socket, scheduler.makeQueue("lan connection"),
                                                                 NWConnectionTransport::defaultMaxReceive);
        controller.admission().admitLanConnection(transport);
        transport->start();  // the listener starts what admission took
        socket->stateHandler(TcpConnection::State::ready, {});
        scheduler.runUntilIdle();
        channel = controller.activeChannel();
        auto hostCipher = std::make_shared<SessionCipher>(key, false);
        HostControllerTestPeer::setSession(controller, channel, hostCipher, ClientCapabilities{});
        channel->installCipher(hostCipher);
    }
    template <WireMessage M>
    void add(Bytes& chunk, const M& message) {
        const Bytes frame = Framing::encodeReliableRaw(M::channel, M::messageType, FrameFlags::encrypted,
                                                       cipher.seal(encodedPayload(message), SessionCipher::Stream::reliable));
        chunk.insert(chunk.end(), frame.begin(), frame.end());
    }

    const Bytes key = Bytes(SessionCipher::keyBytes, 0x5a);
    SessionCipher cipher{key, true};
    std::shared_ptr<ScriptedSocket> socket = std::make_shared<ScriptedSocket>();
    std::shared_ptr<MessageChannel> channel;
};

struct SessionEnd : test::ControllerHarness {
    size_t lines(const std::string& prefix) {
        size_t n = 0;
        for (const auto& line : logLines("session")) n += line.starts_with(prefix);
        return n;
    }
    // Answers to RequestRunningApps that were made: the list and the displays.
    size_t answers() const {
        return calls->count("focus.sendRunningApps") + calls->count("streaming.sendDisplayList");
    }
};

// The deck sends a burst and closes at once: every answer the host writes
// fails and reports the failure. The session ends once (the deck's keys are
// released once, one "channel failed" and one "session ended" line), the
// requests still waiting on the main thread are not answered, nothing is
// written once a write has failed, and the next deck is served as soon as it
// asks.
TEST_F(SessionEnd, ADeckThatClosesWithRequestsWaitingEndsItsSessionOnceAndGetsNoAnswers) {
    constexpr int requests = 1000;
    buildAndStart();
    ScriptedDeck alpha(*controller, *scheduler);
    calls->clear();

    // Read at once: the heartbeats are answered on the connection's thread
    // before the first failed write comes back.
    Bytes burst;
    for (uint32_t i = 0; i < requests; ++i) {
        alpha.add(burst, Heartbeat{i, 0});
        alpha.add(burst, RequestRunningApps{});
    }
    // Read after the first failure came back.
    Bytes late;
    for (uint32_t i = 0; i < 100; ++i) alpha.add(late, Heartbeat{requests + i, 0});
    alpha.socket->peerGone = true;
    alpha.socket->arrive(std::move(burst));
    alpha.socket->arrive(std::move(late));
    alpha.socket->arrive(std::nullopt);
    scheduler->runUntilIdle();

    EXPECT_FALSE(controller->activeChannel());
    EXPECT_EQ(calls->count("input.releaseAllKeys"), 1u);
    EXPECT_EQ(lines("session ended generation=1"), 1u);
    EXPECT_EQ(lines("channel failed generation=1 error=send failed: Broken pipe"), 1u);
    EXPECT_EQ(lines("channel cancelled"), 0u);
    EXPECT_EQ(answers(), 0u);
    EXPECT_EQ(alpha.socket->failedWrites, requests) << "nothing is written after the first write failed";

    ScriptedDeck beta(*controller, *scheduler);
    EXPECT_EQ(controller->sessionGeneration(), 2u);
    Bytes ask;
    beta.add(ask, RequestRunningApps{});
    beta.add(ask, Heartbeat{1, 0});
    beta.socket->arrive(std::move(ask));
    scheduler->runUntilIdle();
    EXPECT_EQ(calls->count("focus.sendRunningApps"), 1u);
    EXPECT_EQ(beta.socket->written.size(), 1u) << "its heartbeat is answered";
    EXPECT_EQ(calls->count("input.releaseAllKeys"), 1u);
}

}  // namespace
}  // namespace tavelo
