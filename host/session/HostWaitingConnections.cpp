// Connections waiting for their Hello: one per address, few, and never for long.
#include "host/session/HostWaitingConnections.h"

#include <algorithm>

#include "host/session/DetachAndStop.h"

namespace tavelo {

std::shared_ptr<HostWaitingConnections> HostWaitingConnections::create(std::shared_ptr<Scheduler> scheduler,
                                                                       std::shared_ptr<platform::DiagnosticSink> log,
                                                                       Hooks hooks) {
    return std::shared_ptr<HostWaitingConnections>(
        new HostWaitingConnections(std::move(scheduler), std::move(log), std::move(hooks)));
}

HostWaitingConnections::HostWaitingConnections(std::shared_ptr<Scheduler> scheduler,
                                               std::shared_ptr<platform::DiagnosticSink> log, Hooks hooks)
    : mainQueue_(scheduler->mainQueue()), log_(std::move(log)), hooks_(std::move(hooks)) {}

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
    if (waiting_.size() >= limit) {
        // The oldest silent one goes first; the oldest of all when every one has sent.
        auto silent = std::find_if(waiting_.begin(), waiting_.end(), [&](const Entry& waiting) { return !hasSent(waiting); });
        drop((silent != waiting_.end() ? *silent : waiting_.front()).connection.channel, "too many waiting connections");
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
    connection.channel->setOnMessage([weak, weakChannel, main](const FrameHeader& header, ByteReader& reader) {
        main->async([weak, weakChannel, header, reader]() mutable {
            auto self = weak.lock();
            auto live = weakChannel.lock();
            if (self && live && self->hooks_.message) self->hooks_.message(header, reader, live);
        });
    });
    auto timeout = mainQueue_->asyncAfter(helloTimeout, [weak, weakChannel] {
        auto self = weak.lock();
        auto live = weakChannel.lock();
        if (self && live) self->drop(live, "no Hello in time");
    });
    log_->record("session",
                 "connection waiting until it says Hello route=" + std::string(connection.isRelay ? "relay" : "LAN") +
                     " waiting=" + std::to_string(waiting_.size() + 1));
    waiting_.push_back({std::move(connection), std::move(timeout)});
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
    waiting_.push_back({std::move(connection), std::move(timeout)});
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
    const auto next = std::find_if(waiting_.begin(), waiting_.end(),
                                   [](const Entry& waiting) { return waiting.connection.hello.has_value(); });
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
