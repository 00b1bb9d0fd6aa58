// Connections waiting for their Hello: one per address, few, and never for long.
#include "host/session/HostWaitingConnections.h"

#include <algorithm>
#include <utility>

#include "host/session/DetachAndStop.h"
#include "host/session/HostUnpairedLine.h"

namespace tavelo {

std::shared_ptr<HostWaitingConnections> HostWaitingConnections::create(std::shared_ptr<Scheduler> scheduler,
                                                                       std::shared_ptr<platform::DiagnosticSink> log,
                                                                       Hooks hooks) {
    return std::shared_ptr<HostWaitingConnections>(
        new HostWaitingConnections(std::move(scheduler), std::move(log), std::move(hooks)));
}

HostWaitingConnections::HostWaitingConnections(std::shared_ptr<Scheduler> scheduler,
                                               std::shared_ptr<platform::DiagnosticSink> log, Hooks hooks)
    : scheduler_(std::move(scheduler)),
      mainQueue_(scheduler_->mainQueue()),
      log_(std::move(log)),
      hooks_(std::move(hooks)) {}

double HostWaitingConnections::now() const { return scheduler_->clock()->uptime(); }

size_t HostWaitingConnections::placesOf(const std::string& peer) const {
    return static_cast<size_t>(std::count_if(waiting_.begin(), waiting_.end(),
                                             [&](const Entry& waiting) { return waiting.connection.peer == peer; }));
}

void HostWaitingConnections::noteIdle(const std::string& peer) {
    if (peer.empty() || peer == "relay") return;
    const double time = now();
    std::erase_if(idleUntil_, [&](const auto& noted) { return noted.second <= time; });
    if (idleUntil_.size() >= idleAddressLimit && !idleUntil_.count(peer)) {
        auto oldest = std::min_element(idleUntil_.begin(), idleUntil_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        idleUntil_.erase(oldest);
    }
    idleUntil_[peer] = time + idleMemorySeconds;
}

bool HostWaitingConnections::isIdle(const std::string& peer) const {
    auto noted = idleUntil_.find(peer);
    return noted != idleUntil_.end() && noted->second > now();
}

HostWaitingConnections::Entry* HostWaitingConnections::find(const std::shared_ptr<MessageChannel>& channel) {
    return const_cast<Entry*>(std::as_const(*this).find(channel));
}

const HostWaitingConnections::Entry* HostWaitingConnections::find(const std::shared_ptr<MessageChannel>& channel) const {
    auto found = std::find_if(waiting_.begin(), waiting_.end(),
                              [&](const Entry& waiting) { return waiting.connection.channel == channel; });
    return found == waiting_.end() ? nullptr : &*found;
}

// A deck answered where it waits, among those `among` picks, that has shown
// it is no deck of a stored pairing: one that began a PIN pairing (the oldest
// first), else one that has begun nothing since its Hello a while ago.
namespace {
template <class Entries, class Among>
auto unclaimedAnswered(const Entries& waiting, double time, double claimGrace, Among among) {
    using Entry = typename Entries::value_type;
    const Entry* chosen = nullptr;
    for (const auto& entry : waiting) {
        if (!entry.answered || entry.claim != decltype(entry.claim)::pin || !among(entry)) continue;
        if (!chosen || entry.claimUptime < chosen->claimUptime) chosen = &entry;
    }
    if (chosen) return chosen;
    for (const auto& entry : waiting) {
        if (!entry.answered || entry.claim != decltype(entry.claim)::none || time - entry.helloUptime < claimGrace ||
            !among(entry))
            continue;
        if (!chosen || entry.helloUptime < chosen->helloUptime) chosen = &entry;
    }
    return chosen;
}
}  // namespace

std::optional<std::shared_ptr<MessageChannel>> HostWaitingConnections::relayPlaceFor() const {
    auto relay = [](const Entry& waiting) { return waiting.connection.isRelay; };
    if (const Entry* chosen = unclaimedAnswered(waiting_, now(), claimGrace, relay)) return chosen->connection.channel;
    // Else the oldest relay connection that has said no Hello within its
    // grace, else the oldest that claims no stored pairing.
    for (const auto& waiting : waiting_) {
        if (waiting.connection.isRelay && !waiting.connection.hello && now() - waiting.sinceUptime >= helloGrace)
            return waiting.connection.channel;
    }
    for (const auto& waiting : waiting_) {
        if (waiting.connection.isRelay && waiting.claim != Claim::storedPairing) return waiting.connection.channel;
    }
    return std::nullopt;
}

std::optional<std::shared_ptr<MessageChannel>> HostWaitingConnections::placeFor() const {
    const double time = now();
    const Entry* chosen = nullptr;
    // A connection that has said no Hello within its grace, from the address
    // holding the most places; the oldest first.
    for (const auto& waiting : waiting_) {
        if (waiting.connection.hello || time - waiting.sinceUptime < helloGrace) continue;
        if (!chosen || placesOf(waiting.connection.peer) > placesOf(chosen->connection.peer)) chosen = &waiting;
    }
    // One whose Hello may still come, from an address holding more than one place.
    if (!chosen) {
        for (const auto& waiting : waiting_) {
            if (!waiting.connection.hello && placesOf(waiting.connection.peer) > 1) {
                chosen = &waiting;
                break;
            }
        }
    }
    if (!chosen) return std::nullopt;
    return chosen->connection.channel;
}

size_t HostWaitingConnections::saidHello() const {
    return static_cast<size_t>(
        std::count_if(waiting_.begin(), waiting_.end(), [](const Entry& waiting) { return waiting.connection.hello; }));
}

std::string HostWaitingConnections::peerOf(const std::shared_ptr<NWConnectionTransport>& transport, bool isRelay) {
    if (isRelay) return "relay";
    return transport ? transport->remoteHost().value_or("") : "";
}

void HostWaitingConnections::hold(Connection connection) {
    // One silent connection per address: a newer connection from the same
    // place replaces an older one that has sent nothing. One whose peer has
    // sent something (its Hello on the way) keeps its place, so a stream of
    // bare connections from a deck's own address cannot push the deck out.
    // A relay connection's bytes cannot be seen before its frames: one that
    // joined within a Hello's grace counts as sending.
    const double time = now();
    auto hasSent = [time](const Entry& waiting) {
        return waiting.connection.hello || (waiting.connection.transport && waiting.connection.transport->peerHasSent()) ||
               (waiting.connection.isRelay && time - waiting.sinceUptime < helloGrace);
    };
    std::vector<std::shared_ptr<MessageChannel>> replaced;
    for (const auto& waiting : waiting_) {
        if (waiting.connection.peer == connection.peer && !hasSent(waiting)) replaced.push_back(waiting.connection.channel);
    }
    for (const auto& channel : replaced) drop(channel, "replaced by a newer connection from its address");
    // Its address's share: the oldest of its connections that said no Hello
    // makes room; when all of them did, the newcomer is turned away.
    if (!connection.isRelay && placesOf(connection.peer) >= perAddressLimit) {
        auto older = std::find_if(waiting_.begin(), waiting_.end(), [&](const Entry& waiting) {
            return waiting.connection.peer == connection.peer && !waiting.connection.hello;
        });
        std::shared_ptr<MessageChannel> room;
        if (older != waiting_.end()) {
            room = older->connection.channel;
        } else if (const Entry* unclaimed = unclaimedAnswered(
                       waiting_, time, claimGrace,
                       [&](const Entry& waiting) { return waiting.connection.peer == connection.peer; })) {
            // Else a deck of that address answered here that claims no stored pairing.
            room = unclaimed->connection.channel;
        }
        if (!room) {
            close(connection, "its address holds its share of waiting places");
            return;
        }
        drop(room, "replaced by a newer connection from its address");
    }
    // The relay's share: its connections all come from the relay's address.
    if (connection.isRelay &&
        static_cast<size_t>(std::count_if(waiting_.begin(), waiting_.end(), [](const Entry& waiting) {
            return waiting.connection.isRelay;
        })) >= relayLimit) {
        auto place = relayPlaceFor();
        if (!place) {
            close(connection, "the relay holds its share of waiting places");
            return;
        }
        drop(*place, "replaced by a newer relay connection");
    }
    if (waiting_.size() - saidHello() >= greetingLimit) {
        auto place = placeFor();
        if (!place) {
            close(connection, "too many waiting connections");
            return;
        }
        drop(*place, "too many waiting connections");
    }

    std::weak_ptr<HostWaitingConnections> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = connection.channel;
    const std::shared_ptr<SerialQueue> main = mainQueue_;
    connection.channel->setOnState([weak, weakChannel, main](const TransportState& state) {
        if (!state.isTerminal()) return;
        main->async([weak, weakChannel] {
            auto self = weak.lock();
            auto live = weakChannel.lock();
            if (self && live) self->drop(live, "closed");
        });
    });
    // Its frames reach the main thread a few at a time (see HostUnpairedLine).
    HostUnpairedLine::attach(main, connection.channel, [weak, weakChannel](const FrameHeader& header, ByteReader& reader) {
        auto self = weak.lock();
        auto live = weakChannel.lock();
        if (self && live && self->hooks_.message) self->hooks_.message(header, reader, live);
    });
    log_->record("session",
                 "connection waiting until it says Hello route=" + std::string(connection.isRelay ? "relay" : "LAN") +
                     " waiting=" + std::to_string(waiting_.size() + 1));
    waiting_.push_back({std::move(connection), nullptr, now()});
    armTimeout(waiting_.back(), helloTimeout, "no Hello in time");
}

void HostWaitingConnections::armTimeout(Entry& entry, double seconds, const char* reason) {
    if (entry.timeout) entry.timeout->cancel();
    std::weak_ptr<HostWaitingConnections> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = entry.connection.channel;
    entry.timeout = mainQueue_->asyncAfter(seconds, [weak, weakChannel, reason] {
        auto self = weak.lock();
        auto live = weakChannel.lock();
        if (!self || !live) return;
        // It held a place and neither said Hello nor paired in time.
        if (const Entry* found = self->find(live)) self->noteIdle(found->connection.peer);
        self->drop(live, reason);
    });
}

std::optional<HostWaitingConnections::Connection> HostWaitingConnections::take(
    const std::shared_ptr<MessageChannel>& channel) {
    auto found = std::find_if(waiting_.begin(), waiting_.end(),
                              [&](const Entry& waiting) { return waiting.connection.channel == channel; });
    if (found == waiting_.end()) return std::nullopt;
    Entry taken = std::move(*found);
    waiting_.erase(found);
    if (taken.timeout) taken.timeout->cancel();
    return std::move(taken.connection);
}

void HostWaitingConnections::drop(const std::shared_ptr<MessageChannel>& channel, const char* reason) {
    if (auto taken = take(channel)) close(*taken, reason);
}

void HostWaitingConnections::close(const Connection& connection, const char* reason) {
    detachAndStop(connection.channel);
    log_->record("session", std::string("waiting connection closed: ") + reason);
    if (hooks_.closed) hooks_.closed(connection);
}

bool HostWaitingConnections::contains(const std::shared_ptr<MessageChannel>& channel) const {
    return find(channel) != nullptr;
}

bool HostWaitingConnections::waitInLine(Connection connection, const FrameHeader& header, const ByteReader& hello) {
    if (saidHello() >= limit) {
        std::shared_ptr<MessageChannel> place;
        auto any = [](const Entry&) { return true; };
        if (const Entry* unclaimed = unclaimedAnswered(waiting_, now(), claimGrace, any)) {
            place = unclaimed->connection.channel;
        } else if (!isIdle(connection.peer)) {
            for (const auto& waiting : waiting_) {
                if (waiting.connection.hello && waiting.claim != Claim::storedPairing &&
                    isIdle(waiting.connection.peer)) {
                    place = waiting.connection.channel;
                    break;
                }
            }
        }
        if (!place) {
            close(connection, "too many decks waiting");
            return false;
        }
        drop(place, "too many decks waiting");
    }
    connection.hello.emplace(header, hello);
    std::weak_ptr<HostWaitingConnections> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = connection.channel;
    auto timeout = mainQueue_->asyncAfter(turnTimeout, [weak, weakChannel] {
        auto self = weak.lock();
        auto live = weakChannel.lock();
        if (self && live) self->drop(live, "no turn in time");
    });
    log_->record("session", "deck said Hello while another is asking or pairing; waiting for its turn");
    Entry entry{std::move(connection), std::move(timeout), now()};
    entry.helloUptime = entry.sinceUptime;
    waiting_.push_back(std::move(entry));
    return true;
}

std::vector<std::shared_ptr<MessageChannel>> HostWaitingConnections::decksInLine() const {
    std::vector<std::shared_ptr<MessageChannel>> decks;
    for (const auto& waiting : waiting_) {
        if (waiting.connection.hello && !waiting.answered) decks.push_back(waiting.connection.channel);
    }
    return decks;
}

void HostWaitingConnections::answer(const std::shared_ptr<MessageChannel>& channel) {
    Entry* entry = find(channel);
    if (!entry || entry->answered) return;
    entry->answered = true;
    entry->claim = Claim::none;
    armTimeout(*entry, pairingTimeout, "pairing not finished in time");
}

bool HostWaitingConnections::isAnswered(const std::shared_ptr<MessageChannel>& channel) const {
    const Entry* entry = find(channel);
    return entry && entry->answered;
}

void HostWaitingConnections::noteClaim(const std::shared_ptr<MessageChannel>& channel, Claim claim) {
    Entry* entry = find(channel);
    if (!entry || !entry->answered || entry->claim != Claim::none || claim == Claim::none) return;
    entry->claim = claim;
    entry->claimUptime = now();
    armTimeout(*entry, exchangeTimeout, "pairing exchange not finished in time");
}

const HostWaitingConnections::Connection* HostWaitingConnections::connection(
    const std::shared_ptr<MessageChannel>& channel) const {
    const Entry* entry = find(channel);
    return entry ? &entry->connection : nullptr;
}

bool HostWaitingConnections::isInLine(const std::shared_ptr<MessageChannel>& channel) const {
    const Entry* entry = find(channel);
    return entry && entry->connection.hello && !entry->answered;
}

bool HostWaitingConnections::hasDeckInLine() const {
    return std::any_of(waiting_.begin(), waiting_.end(),
                       [](const Entry& waiting) { return waiting.connection.hello.has_value() && !waiting.answered; });
}

std::optional<HostWaitingConnections::Connection> HostWaitingConnections::takeNextInLine() {
    // Decks from addresses not noted idle go first.
    auto next = std::find_if(waiting_.begin(), waiting_.end(), [&](const Entry& waiting) {
        return waiting.connection.hello.has_value() && !waiting.answered && !isIdle(waiting.connection.peer);
    });
    if (next == waiting_.end()) {
        next = std::find_if(waiting_.begin(), waiting_.end(), [](const Entry& waiting) {
            return waiting.connection.hello.has_value() && !waiting.answered;
        });
    }
    if (next == waiting_.end()) return std::nullopt;
    return take(next->connection.channel);
}

void HostWaitingConnections::shutdown() {
    for (const auto& waiting : waiting_) {
        if (waiting.timeout) waiting.timeout->cancel();
        detachAndStop(waiting.connection.channel);
    }
}

}  // namespace tavelo
