#pragma once

// Connections kept aside until they say Hello: one that arrived while the
// pending candidate was asking or pairing, or a silent pending candidate that a
// connection from another address stepped in front of. At most `limit` in all
// and `perAddressLimit` from one remote address, so no address holds every
// place; each for `helloTimeout`; one whose peer closes it goes at once. A
// newer connection from an address replaces an older one of that address that
// has sent nothing, or that has said no Hello when the address is at its
// share (one that said Hello keeps its place: the newcomer is turned away).
// When every place is taken, a newcomer takes the place of, in this order:
// a connection that has said no Hello within `helloGrace` (from the address
// holding the most places, the oldest first); one that has said no Hello yet
// from an address holding more than one place; one in line from an address
// that has held a place without pairing lately (see noteIdle), when the
// newcomer's address has not. Otherwise the newcomer is turned away: a
// connection just accepted, whose Hello may be on its way, is never the one
// closed for a later one. A connection that said Hello while the pending place
// was taken, while a deck is live, waits in line for it, with its Hello, for
// `turnTimeout`; decks from addresses not noted idle go first. While no deck
// is live a Hello is answered where the connection waits and the deck pairs
// there (`answer`): within `pairingTimeout` of its Hello, and within
// `exchangeTimeout` of its PairBegin, as a deck finishes the exchange in a few
// round trips. Such a deck gives its place to a newcomer first when it began a
// PIN pairing, or has begun none `claimGrace` after its Hello: a deck that
// claims a stored pairing keeps its place until it has proved it or its short
// time is up. At most `relayLimit` waiting places go to relay connections; a
// relay newcomer past that takes the place of the oldest relay connection
// that claims no stored pairing. Uses no other part: admission decides where
// a waiting connection's Hello admits it and hears of every connection
// turned away.

#include <cstddef>
#include <functional>
#include <map>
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
    // Places for decks that said Hello (in line, or pairing where they wait),
    // and for connections that have said nothing yet: these are cheap (a
    // descriptor, within the listener's own bounds) and a deck's Hello follows
    // its connection at once, so there is room for many while a crowd churns.
    static constexpr size_t limit = 8;
    static constexpr size_t greetingLimit = 32;
    static constexpr size_t perAddressLimit = 2;
    static constexpr double helloTimeout = 15.0;
    static constexpr double turnTimeout = 45.0;
    // A deck answered where it waits: its pairing from its Hello, the exchange
    // from its PairBegin, and how long after its Hello a deck that has begun
    // no pairing keeps its place against a newcomer.
    static constexpr double pairingTimeout = 90.0;
    static constexpr double exchangeTimeout = 5.0;
    static constexpr double claimGrace = 1.0;
    static constexpr size_t relayLimit = 4;
    // A deck's Hello follows its connection within this time.
    static constexpr double helloGrace = 3.0;
    // An address whose connection held a place and did not pair is remembered
    // this long, and at most this many addresses (the oldest forgotten first).
    static constexpr double idleMemorySeconds = 120.0;
    static constexpr size_t idleAddressLimit = 64;

    struct Connection {
        std::shared_ptr<MessageChannel> channel;
        std::shared_ptr<NWConnectionTransport> transport;
        std::shared_ptr<RelayTransport> relayTransport;
        bool isRelay = false;
        std::string peer;  // the remote address, or "relay"
        // Its Hello, once it waits in line.
        std::optional<std::pair<FrameHeader, ByteReader>> hello;
    };

    // What a deck answered where it waits has asked for.
    enum class Claim {
        none,           // no pairing begun
        pin,            // a pairing by PIN or connection code
        storedPairing,  // trust of a stored identity: it must prove it soon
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
    // A connection there is no place for is turned away (closed at once).
    void hold(Connection connection);
    // A connection from `peer` held the active or pending place, or a waiting
    // one, and neither said Hello nor paired in time: the address's decks go
    // after the others' for a while. Relay connections share the relay's
    // address and are not noted.
    void noteIdle(const std::string& peer);
    bool isIdle(const std::string& peer) const;
    // Takes the connection out (its time limit ends); none when it is not waiting.
    std::optional<Connection> take(const std::shared_ptr<MessageChannel>& channel);
    // Turns a waiting connection away.
    void drop(const std::shared_ptr<MessageChannel>& channel, const char* reason);
    // Turns a connection already taken out away.
    void close(const Connection& connection, const char* reason);
    bool contains(const std::shared_ptr<MessageChannel>& channel) const;
    // The waiting connection of `channel`; null when it is not waiting.
    const Connection* connection(const std::shared_ptr<MessageChannel>& channel) const;
    // Puts a connection taken out back in line with the Hello it said. When
    // every place for decks that said Hello is taken it takes the place of a
    // deck answered here that claims no stored pairing, else of a deck in
    // line from an address noted idle (when its own is not); otherwise it is
    // turned away (false).
    bool waitInLine(Connection connection, const FrameHeader& header, const ByteReader& hello);
    bool isInLine(const std::shared_ptr<MessageChannel>& channel) const;
    bool hasDeckInLine() const;
    // Takes the oldest connection in line out; none when the line is empty.
    std::optional<Connection> takeNextInLine();
    // The decks in line, oldest first.
    std::vector<std::shared_ptr<MessageChannel>> decksInLine() const;
    // Its Hello was answered where it waits: it pairs there, is no longer in
    // line, and has `pairingTimeout` from now.
    void answer(const std::shared_ptr<MessageChannel>& channel);
    bool isAnswered(const std::shared_ptr<MessageChannel>& channel) const;
    // An answered deck began pairing: `exchangeTimeout` from now.
    void noteClaim(const std::shared_ptr<MessageChannel>& channel, Claim claim);

    size_t count() const { return waiting_.size(); }

    // The teardown: no time limit runs on and no channel reports any more.
    void shutdown();

private:
    struct Entry {
        Connection connection;
        std::shared_ptr<WorkItem> timeout;
        double sinceUptime = 0;
        bool answered = false;
        double helloUptime = 0;
        Claim claim = Claim::none;
        double claimUptime = 0;
    };
    HostWaitingConnections(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<platform::DiagnosticSink> log,
                           Hooks hooks);

    // The place a newcomer takes when every place for connections without a
    // Hello is taken; none when it is turned away.
    std::optional<std::shared_ptr<MessageChannel>> placeFor() const;
    size_t placesOf(const std::string& peer) const;
    size_t saidHello() const;
    double now() const;
    Entry* find(const std::shared_ptr<MessageChannel>& channel);
    const Entry* find(const std::shared_ptr<MessageChannel>& channel) const;
    // (Re)arms the entry's time limit: at its end it is closed and its address noted idle.
    void armTimeout(Entry& entry, double seconds, const char* reason);
    // A relay newcomer past `relayLimit`: the place it takes; none when it is turned away.
    std::optional<std::shared_ptr<MessageChannel>> relayPlaceFor() const;

    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<SerialQueue> mainQueue_;
    std::shared_ptr<platform::DiagnosticSink> log_;
    Hooks hooks_;
    std::vector<Entry> waiting_;  // oldest first
    std::map<std::string, double> idleUntil_;  // address -> uptime until which it counts as idle
};

}  // namespace tavelo
