#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/relay/RelayConfig.h"
#include "base/coding/ByteCoding.h"

namespace tavelo {

// An error from the WebSocket layer: a readable description plus the error's
// domain (category) and numeric code for diagnostics.
struct RelayWebSocketError {
    std::string description;
    std::string domain;
    int code = 0;
    bool operator==(const RelayWebSocketError&) const = default;
};

using RelayWebSocketCompletion = std::function<void(std::optional<RelayWebSocketError>)>;

// The events of one WebSocket connection. They are called on the socket's own
// I/O thread, one at a time; receivers hop to their queue themselves.
struct RelayWebSocketHandlers {
    // One whole message: binary, or text (UTF-8 as sent). The receiver gives
    // each back with RelayWebSocket::consumed() once it is done with it.
    std::function<void(Bytes message, bool binary)> onMessage;
    // The receive side ended: the connection failed, was refused or closed.
    // Called at most once; no message follows it.
    std::function<void(const RelayWebSocketError&)> onReceiveError;
    // Bytes of the message being sent that have gone out, told as each part of
    // it is written, before its send completes: a large message's progress
    // shows while a slow peer takes it. Optional.
    std::function<void(size_t bytes)> onBytesWritten;
};

// One client WebSocket connection to the relay, with the behaviour the relay
// transport relies on: messages arrive whole and in order; messages sent before
// the connection is open are held and go out in order once it is; every send and
// every ping completes exactly once, with or without an error; a failed
// connection ends the receive side with an error.
class RelayWebSocket {
public:
    // What the connection reads ahead of its receiver: while the messages it
    // has handed to onMessage and that the receiver has not yet given back
    // with consumed() hold this much or more (each counted with
    // messageOverheadBytes beside its bytes: its buffer and the task that
    // carries it), it reads nothing further, so the relay's sends wait in the
    // network's buffers; it reads on once they hold less. Whatever the
    // receiver does with a message, dropping it or keeping it, it gives it
    // back. A single message larger than the bound is still read whole.
    static constexpr int64_t readAheadBytes = 1 << 20;
    static constexpr int64_t messageOverheadBytes = 256;
    static constexpr int64_t readAheadCost(size_t messageBytes) {
        return static_cast<int64_t>(messageBytes) + messageOverheadBytes;
    }

    virtual ~RelayWebSocket() = default;

    // Resolves, connects, runs TLS (for wss) and the WebSocket handshake, then
    // receives until the connection ends. Called once.
    virtual void open() = 0;
    virtual void send(Bytes message, bool binary, RelayWebSocketCompletion done) = 0;
    // Sends a ping; `done` runs once: on the pong, or with the error that ended it.
    virtual void ping(RelayWebSocketCompletion done) = 0;
    // The largest incoming message accepted; a larger one ends the connection
    // (close code 1009) without being read into memory.
    virtual void setMaximumMessageSize(uint64_t bytes) = 0;
    // Closes with the code and no reason, and drops the connection. Message and
    // receive-error handlers are not called once close() has run on the I/O
    // thread; pending sends and pings still complete once, with an error.
    virtual void close(uint16_t code) = 0;
    // Reading, for a receiver that falls behind. holdReading() takes no
    // further message once the one being read has arrived, so the relay's
    // sends wait in the network's buffers (its control frames too);
    // resumeReading() reads on. Any thread. holdReading() is false when this
    // connection cannot hold its reading.
    virtual bool holdReading() { return false; }
    virtual void resumeReading() {}
    // The receiver is done with one message of `messageBytes` bytes that
    // onMessage handed it (see readAheadBytes). Any thread.
    virtual void consumed(size_t /*messageBytes*/) {}
    // The close code and reason the peer sent, 0 and empty when none arrived.
    virtual uint16_t closeCode() const = 0;
    virtual std::string closeReason() const = 0;
};

struct RelayWebSocketOptions {
    RelayURL url;
    // PEM file of extra trust anchors beside the system's store.
    std::optional<std::string> extraCAFile;
    uint64_t maximumMessageSize = 0;
};

using RelayWebSocketFactory =
    std::function<std::shared_ptr<RelayWebSocket>(const RelayWebSocketOptions&, RelayWebSocketHandlers)>;

// The production connection on Boost.Beast with its own I/O thread. For wss it
// checks the certificate chain against the system's trust store (plus the extra
// file), sends SNI and verifies the host name.
std::shared_ptr<RelayWebSocket> makeBeastRelayWebSocket(const RelayWebSocketOptions& options,
                                                        RelayWebSocketHandlers handlers);

}  // namespace tavelo
