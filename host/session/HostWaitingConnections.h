#pragma once

// Connections kept aside before they pair: one that arrived while the pending
// candidate was asking or pairing, or a silent pending candidate that a
// connection from another address stepped in front of. A place is kept only by
// progress: its Hello within `helloTimeout`; while no deck is live its Hello is
// answered where it waits and the deck pairs there (`answer`), its first
// pairing frame within `pairingTimeout` of the answer (a person may be reading
// the PIN), and each further one within `exchangeTimeout` of the last (a claim
// is one such step, never a place of its own); while a deck is live it waits in
// line, in the order of the Hellos, for `turnTimeout`. At most `limit` LAN and
// `relayLimit` relay connections wait. When a newcomer finds its kind's places
// taken, the one that gives way is picked at random (from `random`) among those
// that have held their place longer than `grace` (`relayGrace`); only when
// every one is younger is the pick among all of them and the newcomer. So a
// deck that proves itself within its grace is never picked while the crowd
// opens fewer than `limit` connections per `grace`, and rarely beyond. The
// first connection from an address where a paired deck proved itself
// (notePaired) keeps a place of its own that is never picked. An address whose
// connection let a time limit pass without its step, or sent nothing before a
// newer one from its address replaced it, is refused for a growing time
// (isRefused): 1 s, doubling to 300 s. Relay connections all share the relay's
// address: it is never refused nor replaced. Uses no other part: admission
// decides where a waiting connection's Hello admits it, asks before it takes a
// connection whether its address is refused, and hears of every connection
// turned away.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/RandomSource.h"
#include "base/runtime/Scheduler.h"
#include "core/channel/MessageChannel.h"
#include "core/net/NetworkTransport.h"
#include "core/relay/RelayTransport.h"
#include "platform/DiagnosticSink.h"

namespace tavelo {

class HostWaitingConnections : public std::enable_shared_from_this<HostWaitingConnections> {
public:
    // Places for LAN connections and for relay ones. A LAN connection costs a
    // descriptor and its read buffer (see docs/before-pairing.md); relay
    // connections come no faster than the host reopens its registration.
    static constexpr size_t limit = 128;
    static constexpr size_t relayLimit = 32;
    // How long a newcomer is not picked to give way while older ones can be:
    // a LAN deck pairs in a few round trips of its network, a relay deck in a
    // few of the relay's.
    static constexpr double grace = 0.1;
    static constexpr double relayGrace = 2.0;
    static constexpr double helloTimeout = 5.0;
    static constexpr double turnTimeout = 45.0;
    // A deck answered where it waits: its first pairing frame from the answer,
    // each further one from the last.
    static constexpr double pairingTimeout = 90.0;
    static constexpr double exchangeTimeout = 5.0;
    // Refusal of an address that held a place without progress: the first
    // time, doubling with each further time, at most; an address is forgotten
    // once it has gone this long (the cap) past its refusal. At most this many
    // addresses are remembered (the one whose memory ends first goes first),
    // and as many addresses where a paired deck proved itself.
    static constexpr double refusalBase = 1.0;
    static constexpr double refusalCap = 300.0;
    static constexpr size_t refusedAddressLimit = 1024;
    static constexpr size_t pairedAddressLimit = 16;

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

    // Main queue and clock of `scheduler`; `random` picks the place that gives
    // way; `log` takes the lines (a peer causes them before it authenticates).
    static std::shared_ptr<HostWaitingConnections> create(std::shared_ptr<Scheduler> scheduler,
                                                          std::shared_ptr<RandomSource> random,
                                                          std::shared_ptr<platform::DiagnosticSink> log, Hooks hooks);
    HostWaitingConnections(const HostWaitingConnections&) = delete;
    HostWaitingConnections& operator=(const HostWaitingConnections&) = delete;

    // The remote address of a LAN connection, "relay" for a relay one.
    static std::string peerOf(const std::shared_ptr<NWConnectionTransport>& transport, bool isRelay);

    // Keeps the connection aside; its channel's handlers are now this part's.
    // A connection picked to give way for it, or it, is turned away (closed at once).
    void hold(Connection connection);
    // A connection from `peer` held a place (the active, the pending or a
    // waiting one) and let its time limit pass without its step: the address
    // is refused for a while, longer each time. Not the relay's, nor one where
    // a paired deck proved itself.
    void noteNoProgress(const std::string& peer);
    bool isRefused(const std::string& peer) const;
    // A paired deck proved itself from `peer`: it keeps a place of its own and
    // is never refused.
    void notePaired(const std::string& peer);
    bool isPairedAddress(const std::string& peer) const;
    // Takes the connection out (its time limit ends); none when it is not waiting.
    std::optional<Connection> take(const std::shared_ptr<MessageChannel>& channel);
    // Turns a waiting connection away.
    void drop(const std::shared_ptr<MessageChannel>& channel, const char* reason);
    // Turns a connection already taken out away.
    void close(const Connection& connection, const char* reason);
    bool contains(const std::shared_ptr<MessageChannel>& channel) const;
    // The waiting connection of `channel`; null when it is not waiting.
    const Connection* connection(const std::shared_ptr<MessageChannel>& channel) const;
    // Puts a connection just taken out back with the Hello it said: it waits
    // in line (its place is the one it had).
    void waitInLine(Connection connection, const FrameHeader& header, const ByteReader& hello);
    bool isInLine(const std::shared_ptr<MessageChannel>& channel) const;
    bool hasDeckInLine() const;
    // Takes the deck first in line out; none when the line is empty.
    std::optional<Connection> takeNextInLine();
    // The decks in line, first first.
    std::vector<std::shared_ptr<MessageChannel>> decksInLine() const;
    // Its Hello was answered where it waits: it pairs there, is no longer in
    // line, and has `pairingTimeout` for its first pairing frame.
    void answer(const std::shared_ptr<MessageChannel>& channel);
    bool isAnswered(const std::shared_ptr<MessageChannel>& channel) const;
    // An answered deck took a pairing step: `exchangeTimeout` for the next.
    void noteStep(const std::shared_ptr<MessageChannel>& channel);

    size_t count() const { return waiting_.size(); }
    size_t refusedAddresses() const { return refusals_.size(); }

    // The teardown: no time limit runs on and no channel reports any more.
    void shutdown();

private:
    struct Entry {
        Connection connection;
        std::shared_ptr<WorkItem> timeout;
        double sinceUptime = 0;
        bool answered = false;
        bool ownPlace = false;  // the place of an address where a paired deck proved itself
        uint64_t order = 0;     // when it said Hello, for the line
    };
    struct Refusal {
        int times = 0;
        double refusedUntil = 0;
        double forgetAt = 0;
    };
    HostWaitingConnections(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<RandomSource> random,
                           std::shared_ptr<platform::DiagnosticSink> log, Hooks hooks);

    // Makes room for a newcomer of its kind: false when it is the one that gives way.
    bool makeRoom(bool isRelay);
    double now() const;
    Entry* find(const std::shared_ptr<MessageChannel>& channel);
    const Entry* find(const std::shared_ptr<MessageChannel>& channel) const;
    // (Re)arms the entry's time limit: at its end it is closed and its address refused a while.
    void armTimeout(Entry& entry, double seconds, const char* reason);
    bool hasOwnPlace(const std::string& peer) const;

    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<SerialQueue> mainQueue_;
    std::shared_ptr<RandomSource> random_;
    std::shared_ptr<platform::DiagnosticSink> log_;
    Hooks hooks_;
    std::vector<Entry> waiting_;
    uint64_t nextOrder_ = 0;
    std::map<std::string, Refusal> refusals_;
    std::vector<std::string> pairedAddresses_;  // most recent last
};

}  // namespace tavelo
