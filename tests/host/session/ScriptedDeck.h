#pragma once

#include <algorithm>

// A LAN deck whose socket the test scripts, over the whole controller on the
// virtual clock: the chunks it sends, the end of its stream, a peer that has
// gone.

#include <deque>
#include <functional>
#include <optional>

#include "core/wire/SessionMessages.h"
#include "core/wire/WireProtocol.h"
#include "host/session/ControllerHarness.h"

namespace tavelo::test {

// A socket whose peer the test plays: it hands the host the chunks queued in
// `incoming` one read at a time (an empty optional is the end of the stream),
// and once `peerGone` every write fails, as it does on a closed connection;
// `peerReset` is a reset the system tells ahead of the unread chunks.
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
            if (onWrite) onWrite();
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
    // The system tells the end of the stream ahead of the chunks before it:
    // a reset at once, a graceful close once it is queued.
    PeerEnd peerEnd() const override {
        if (peerReset) return PeerEnd::broken;
        const bool closes =
            std::any_of(incoming.begin(), incoming.end(), [](const auto& chunk) { return !chunk.has_value(); });
        return closes ? PeerEnd::closed : PeerEnd::none;
    }

    // The peer sends `chunk` (or ends the stream with nullopt).
    void arrive(std::optional<Bytes> chunk) {
        incoming.push_back(std::move(chunk));
        readNext();
    }

    StateHandler stateHandler;
    std::function<void()> onWrite;  // after each write the peer takes
    std::shared_ptr<SerialQueue> queue;
    std::deque<std::optional<Bytes>> incoming;
    std::vector<Bytes> written;
    bool peerGone = false;
    bool peerReset = false;  // the peer reset the connection: the system tells it at once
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

}  // namespace tavelo::test
