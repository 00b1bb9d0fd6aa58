#pragma once

// Connections kept aside until they say Hello: one that arrived while the
// pending candidate was asking or pairing, or a silent pending candidate that a
// connection from another address stepped in front of. One silent one per
// remote address (a newer one replaces an older one whose peer has sent
// nothing; one that has sent keeps its place), at most `limit` (the oldest
// silent one goes first), each for `helloTimeout`; one whose peer closes it
// goes at once. A connection that said Hello while the pending place was taken
// waits in line for it, with its Hello, for `turnTimeout`. Uses no other
// part: admission decides where a waiting connection's Hello admits it and
// hears of every connection turned away.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/Scheduler.h"
#include "core/channel/MessageChannel.h"
#include "core/net/NetworkTransport.h"
#include "core/relay/RelayTransport.h"
#include "platform/DiagnosticSink.h"

namespace tavelo {

class HostWaitingConnections : public std::enable_shared_from_this<HostWaitingConnections> {
public:
    static constexpr size_t limit = 8;
    static constexpr double helloTimeout = 15.0;
    static constexpr double turnTimeout = 45.0;

    struct Connection {
        std::shared_ptr<MessageChannel> channel;
        std::shared_ptr<NWConnectionTransport> transport;
        std::shared_ptr<RelayTransport> relayTransport;
        bool isRelay = false;
        std::string peer;  // the remote address, or "relay"
        // Its Hello, once it waits in line.
        std::optional<std::pair<FrameHeader, ByteReader>> hello;
    };

    struct Hooks {
        // A frame of a waiting connection, on the main thread.
        std::function<void(const FrameHeader&, ByteReader&, const std::shared_ptr<MessageChannel>&)> message;
        // A waiting connection was turned away and its channel stopped.
        std::function<void(const Connection&)> closed;
    };

    // Main queue of `scheduler`; `log` takes the lines (a peer causes them
    // before it authenticates).
    static std::shared_ptr<HostWaitingConnections> create(std::shared_ptr<Scheduler> scheduler,
                                                          std::shared_ptr<platform::DiagnosticSink> log, Hooks hooks);
    HostWaitingConnections(const HostWaitingConnections&) = delete;
    HostWaitingConnections& operator=(const HostWaitingConnections&) = delete;

    // The remote address of a LAN connection, "relay" for a relay one.
    static std::string peerOf(const std::shared_ptr<NWConnectionTransport>& transport, bool isRelay);

    // Keeps the connection aside; its channel's handlers are now this part's.
    void hold(Connection connection);
    // Takes the connection out (its time limit ends); none when it is not waiting.
    std::optional<Connection> take(const std::shared_ptr<MessageChannel>& channel);
    // Turns a waiting connection away.
    void drop(const std::shared_ptr<MessageChannel>& channel, const char* reason);
    // Turns a connection already taken out away.
    void close(const Connection& connection, const char* reason);
    bool contains(const std::shared_ptr<MessageChannel>& channel) const;
    // Puts a connection taken out back in line with the Hello it said.
    void waitInLine(Connection connection, const FrameHeader& header, const ByteReader& hello);
    bool isInLine(const std::shared_ptr<MessageChannel>& channel) const;
    bool hasDeckInLine() const;
    // Takes the oldest connection in line out; none when the line is empty.
    std::optional<Connection> takeNextInLine();
    size_t count() const { return waiting_.size(); }

    // The teardown: no time limit runs on and no channel reports any more.
    void shutdown();

private:
    struct Entry {
        Connection connection;
        std::shared_ptr<WorkItem> timeout;
    };
    HostWaitingConnections(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<platform::DiagnosticSink> log,
                           Hooks hooks);

    std::shared_ptr<SerialQueue> mainQueue_;
    std::shared_ptr<platform::DiagnosticSink> log_;
    Hooks hooks_;
    std::vector<Entry> waiting_;  // oldest first
};

}  // namespace tavelo
