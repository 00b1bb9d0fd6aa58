#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/relay/RelayConfig.h"
#include "core/relay/RelayHelloSigning.h"
#include "core/relay/RelayWebSocket.h"
#include "core/net/SendBacklog.h"
#include "core/net/Transport.h"
#include "base/runtime/RepeatingTimer.h"
#include "base/runtime/Scheduler.h"

namespace tavelo {

struct RelayTransportOptions {
    // Extra trust anchors for the relay's certificate (PEM); the system store is always used.
    std::optional<std::string> extraCAFile = RelayConfig::extraCAFile();
    // Makes the WebSocket connection; the Beast client when empty.
    RelayWebSocketFactory socketFactory;
};

// The transport that reaches the other device through the relay service: one
// WebSocket registration in a room. Binary messages carry the reliable stream;
// text messages carry the hello and the relay's events. It reports setup when it
// opens, ready when the relay says the room's peer has joined, and ends for good
// with failed or cancelled; it never reconnects.
class RelayTransport : public Transport, public std::enable_shared_from_this<RelayTransport> {
public:
    using Role = RelayRole;
    static std::string_view roleText(Role role) { return relayRoleText(role); }
    // "host" or "deck"; any other text gives no role.
    static std::optional<Role> roleFromText(std::string_view text);

    using HelloSigner = RelayHelloSigner;
    using HelloRejectedHandler = std::function<void(const RelayHelloRejection&)>;
    using DatagramSend = std::function<void(Bytes)>;

    using Options = RelayTransportOptions;

    // The largest message accepted once the session is encrypted.
    static constexpr uint64_t maximumMessageSize = 134'217'728;
    // Before that, nothing longer than the message channel's limit for a sealed
    // frame without a key (4,194,308) plus its 4-byte length field is legitimate.
    static constexpr uint64_t preKeyMessageSize = 4'194'308 + 4;
    static constexpr double pingInterval = 25.0;
    static constexpr double pongWait = 8.0;
    static constexpr int64_t busyBacklogBytes = 65'536;
    static constexpr uint16_t goingAwayCloseCode = 1001;

    static std::shared_ptr<RelayTransport> create(Scheduler& scheduler, RelayURL url, Role role, std::string room,
                                                  std::optional<std::string> token, Options options = Options());
    ~RelayTransport() override;

    // Set by the owner before start().
    void setHelloSigner(HelloSigner signer);
    void setOnHelloRejected(HelloRejectedHandler handler);
    // Called once, on the transport's queue, when the hello has reached the relay
    // over the open connection; a rejection may still follow.
    void setOnHelloDelivered(std::function<void()> handler);

    void setOnReliableBytes(BytesHandler handler) override;
    void setOnDatagramBytes(BytesHandler handler) override;
    void setOnState(StateHandler handler) override;

    bool supportsDatagrams() const override;
    int64_t reliableBacklogBytes() const override;
    int64_t reliableBacklogHeldBytes() const override;

    void sendReliable(Bytes bytes) override;
    void sendDatagram(Bytes bytes) override;
    void start() override;
    void stop() override;

    void attachDatagramLane(DatagramSend send);
    void detachDatagramLane() override;
    // Holds the WebSocket's reading (the transport's queue) and resumes it
    // (any thread). A hold made while the resume hands the owner what it
    // kept stays: the socket then does not read on.
    bool holdReceiving() override;
    void resumeReceiving() override;
    // Hands one datagram received by the relay UDP lane to the owner, on the
    // caller's thread (the lane's queue): nothing waits for this transport's
    // queue, so the lane's bound is the only one.
    void deliverDatagram(Bytes bytes);

    // Called by the owner once the session cipher is installed: from then on
    // messages up to maximumMessageSize are accepted.
    void allowFullMessageSize();

    // The hello object: "role", "room", "token" when set and not empty, and the
    // three signed members when the signer signs.
    static nlohmann::json helloPayload(Role role, const std::string& room, const std::optional<std::string>& token,
                                       const HelloSigner& signer, uint64_t timestamp);
    // "relay rejected hello: <verdict> (<message>)" plus a clock clause when the
    // rejection carries the relay's time.
    static std::string rejectionReason(const RelayHelloRejection& rejection, int64_t localTime);

    const std::shared_ptr<SerialQueue>& queue() const { return queue_; }
    const RelayURL& url() const { return url_; }

private:
    struct Backlog {
        std::mutex lock;  // guards datagramsReady
        bool datagramsReady = false;
        SendBacklog sending;
    };

    RelayTransport(Scheduler& scheduler, RelayURL url, Role role, std::string room, std::optional<std::string> token,
                   Options options);

    void openOnQueue();
    void sendHello();
    void helloDelivered();
    void handleMessage(Bytes message, bool binary);
    // Gives a message back to the socket, which reads ahead of this queue
    // only up to RelayWebSocket::readAheadBytes.
    void consumed(size_t messageBytes);
    void handleReceiveError(const RelayWebSocketError& error);
    void handleEvent(const Bytes& text);
    void flushPending();
    void pingTick();
    void pongArrived(uint64_t seq, const std::optional<RelayWebSocketError>& error);
    void pongCheck(uint64_t seq, double sentAt);
    // Looks at the backlog's spell above the limit while it goes on, and fails
    // the transport once nothing has been written out for the grace. Any thread.
    void watchBacklog(uint64_t spell);
    void fail(const std::string& reason);
    void end(const TransportState& state);
    void report(const TransportState& state);
    int64_t unixTime() const;

    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<const Clock> clock_;
    const RelayURL url_;
    const Role role_;
    const std::string room_;
    const std::optional<std::string> token_;
    Options options_;

    // Handlers: written from any thread, called on the queue.
    mutable std::mutex handlerLock_;
    BytesHandler onReliableBytes_;
    BytesHandler onDatagramBytes_;
    StateHandler onState_;
    HelloSigner helloSigner_;
    HelloRejectedHandler onHelloRejected_;
    std::function<void()> onHelloDelivered_;

    // The datagram flag and the backlog count; shared with send completions.
    std::shared_ptr<Backlog> backlog_ = std::make_shared<Backlog>();

    // Touched only on the queue.
    DatagramSend udpSend_;
    std::deque<Bytes> pendingReliable_;
    std::shared_ptr<RelayWebSocket> socket_;
    bool connected_ = false;
    bool stopped_ = false;
    bool receiveHeld_ = false;  // queue only: the owner holds the socket's reading
    std::unique_ptr<RepeatingTimer> pingTimer_;
    uint64_t pingSeq_ = 0;
    std::optional<uint64_t> awaitingPong_;
    double lastInboundUptime_ = 0;
    uint64_t maximumMessage_ = preKeyMessageSize;
};

}  // namespace tavelo
