// Connections waiting for their Hello: one per address, few, and never for long.
#include "host/session/HostWaitingConnections.h"

#include <algorithm>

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

std::optional<std::shared_ptr<MessageChannel>> HostWaitingConnections::placeFor(const Connection& newcomer) const {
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
    // A deck in line from an address that held a place without pairing lately.
    if (!chosen && !isIdle(newcomer.peer)) {
        for (const auto& waiting : waiting_) {
            if (waiting.connection.hello && isIdle(waiting.connection.peer)) {
                chosen = &waiting;
                break;
            }
        }
    }
    if (!chosen) return std::nullopt;
    return chosen->connection.channel;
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
    auto hasSent = [](const Entry& waiting) {
        return waiting.connection.hello || (waiting.connection.transport && waiting.connection.transport->peerHasSent());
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
        if (older == waiting_.end()) {
            close(connection, "its address holds its share of waiting places");
            return;
        }
        drop(older->connection.channel, "replaced by a newer connection from its address");
    }
    if (waiting_.size() >= limit) {
        auto place = placeFor(connection);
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
    auto timeout = mainQueue_->asyncAfter(helloTimeout, [weak, weakChannel] {
        auto self = weak.lock();
        auto live = weakChannel.lock();
        if (!self || !live) return;
        if (auto found = std::find_if(self->waiting_.begin(), self->waiting_.end(),
                                      [&](const Entry& waiting) { return waiting.connection.channel == live; });
            found != self->waiting_.end()) {
            self->noteIdle(found->connection.peer);
        }
        self->drop(live, "no Hello in time");
    });
    log_->record("session",
                 "connection waiting until it says Hello route=" + std::string(connection.isRelay ? "relay" : "LAN") +
                     " waiting=" + std::to_string(waiting_.size() + 1));
    waiting_.push_back({std::move(connection), std::move(timeout), now()});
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
    return std::any_of(waiting_.begin(), waiting_.end(),
                       [&](const Entry& waiting) { return waiting.connection.channel == channel; });
}

void HostWaitingConnections::waitInLine(Connection connection, const FrameHeader& header, const ByteReader& hello) {
    connection.hello.emplace(header, hello);
    std::weak_ptr<HostWaitingConnections> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = connection.channel;
    auto timeout = mainQueue_->asyncAfter(turnTimeout, [weak, weakChannel] {
        auto self = weak.lock();
        auto live = weakChannel.lock();
        if (self && live) self->drop(live, "no turn in time");
    });
    log_->record("session", "deck said Hello while another is asking or pairing; waiting for its turn");
    waiting_.push_back({std::move(connection), std::move(timeout), now()});
}

bool HostWaitingConnections::isInLine(const std::shared_ptr<MessageChannel>& channel) const {
    return std::any_of(waiting_.begin(), waiting_.end(), [&](const Entry& waiting) {
        return waiting.connection.channel == channel && waiting.connection.hello;
    });
}

bool HostWaitingConnections::hasDeckInLine() const {
    return std::any_of(waiting_.begin(), waiting_.end(), [](const Entry& waiting) { return waiting.connection.hello.has_value(); });
}

std::optional<HostWaitingConnections::Connection> HostWaitingConnections::takeNextInLine() {
    // Decks from addresses not noted idle go first.
    auto next = std::find_if(waiting_.begin(), waiting_.end(), [&](const Entry& waiting) {
        return waiting.connection.hello.has_value() && !isIdle(waiting.connection.peer);
    });
    if (next == waiting_.end()) {
        next = std::find_if(waiting_.begin(), waiting_.end(),
                            [](const Entry& waiting) { return waiting.connection.hello.has_value(); });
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
