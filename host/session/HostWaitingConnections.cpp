// Connections waiting before they pair: kept by progress, given up at random.
#include "host/session/HostWaitingConnections.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "host/session/DetachAndStop.h"
#include "host/session/HostUnpairedLine.h"

namespace tavelo {

// Keeps unpaired connections in one vector and decides which stay, which give way and which
// addresses are refused for a while. `hold` takes a newcomer in, first clearing silent ones from
// its address and then asking `makeRoom` for a place; from there a time limit, a terminal channel
// state or a random pick ends the wait through `drop`, which is `take` followed by `close`. A
// connection that said Hello either comes back through `waitInLine` after being taken out, or is
// answered in place, where `noteStep` renews its limit. Timers and channel callbacks carry weak
// references and look the entry up again by channel on the main queue, so one that fires after the
// entry has gone does nothing.
std::shared_ptr<HostWaitingConnections> HostWaitingConnections::create(std::shared_ptr<Scheduler> scheduler,
                                                                       std::shared_ptr<RandomSource> random,
                                                                       std::shared_ptr<platform::DiagnosticSink> log,
                                                                       Hooks hooks) {
    return std::shared_ptr<HostWaitingConnections>(
        new HostWaitingConnections(std::move(scheduler), std::move(random), std::move(log), std::move(hooks)));
}

// `mainQueue_` is read from the member `scheduler_`, since the parameter has been moved from by
// then; this relies on `scheduler_` being declared before `mainQueue_`.
HostWaitingConnections::HostWaitingConnections(std::shared_ptr<Scheduler> scheduler,
                                               std::shared_ptr<RandomSource> random,
                                               std::shared_ptr<platform::DiagnosticSink> log, Hooks hooks)
    : scheduler_(std::move(scheduler)),
      mainQueue_(scheduler_->mainQueue()),
      random_(std::move(random)),
      log_(std::move(log)),
      hooks_(std::move(hooks)) {}

double HostWaitingConnections::now() const { return scheduler_->clock()->uptime(); }

// Each failure remembered doubles the refusal: the first gives 1 s, the second 2 s, the ninth 256
// s, and the tenth would give 512 s but is cut to 300 s.
void HostWaitingConnections::noteNoProgress(const std::string& peer) {
    if (peer.empty() || peer == "relay" || isPairedAddress(peer)) return;
    const double time = now();
    // Expired entries go first, so they take up no room below, and an address whose memory has
    // ended starts again at one failure.
    std::erase_if(refusals_, [&](const auto& noted) { return noted.second.forgetAt <= time; });
    // An address already noted only updates its entry, so nothing has to be evicted for it even
    // when the map is full.
    if (refusals_.size() >= refusedAddressLimit && !refusals_.count(peer)) {
        auto first = std::min_element(refusals_.begin(), refusals_.end(), [](const auto& a, const auto& b) {
            return a.second.forgetAt < b.second.forgetAt;
        });
        refusals_.erase(first);
    }
    Refusal& refusal = refusals_[peer];
    // The count stops at 32, which keeps the power finite; the delay has long since reached its
    // cap by then.
    refusal.times = std::min(refusal.times + 1, 32);
    const double seconds = std::min(refusalBase * std::pow(2.0, refusal.times - 1), refusalCap);
    // Taking the later of the two ends means a new failure can lengthen a running refusal but
    // never shorten it.
    refusal.refusedUntil = std::max(refusal.refusedUntil, time + seconds);
    // The memory outlasts the refusal by 300 s: after a first failure at time 0 the address is
    // admitted again from 1 s, yet a second failure before 301 s still counts as the second.
    refusal.forgetAt = refusal.refusedUntil + refusalCap;
}

bool HostWaitingConnections::isRefused(const std::string& peer) const {
    auto noted = refusals_.find(peer);
    return noted != refusals_.end() && noted->second.refusedUntil > now();
}

// Forgets any refusal, then moves the address to the recent end of the list. Removing the old
// mention before the size check keeps a repeated address from pushing out another one.
void HostWaitingConnections::notePaired(const std::string& peer) {
    if (peer.empty() || peer == "relay") return;
    refusals_.erase(peer);
    std::erase(pairedAddresses_, peer);
    if (pairedAddresses_.size() >= pairedAddressLimit) pairedAddresses_.erase(pairedAddresses_.begin());
    pairedAddresses_.push_back(peer);
}

bool HostWaitingConnections::isPairedAddress(const std::string& peer) const {
    return std::find(pairedAddresses_.begin(), pairedAddresses_.end(), peer) != pairedAddresses_.end();
}

bool HostWaitingConnections::hasOwnPlace(const std::string& peer) const {
    return std::any_of(waiting_.begin(), waiting_.end(),
                       [&](const Entry& waiting) { return waiting.ownPlace && waiting.connection.peer == peer; });
}

// Shares the const search; casting const away is sound because this overload runs on a non-const
// object. The pointer leads into `waiting_`, so it must not be kept across an insertion or
// removal.
HostWaitingConnections::Entry* HostWaitingConnections::find(const std::shared_ptr<MessageChannel>& channel) {
    return const_cast<Entry*>(std::as_const(*this).find(channel));
}

const HostWaitingConnections::Entry* HostWaitingConnections::find(const std::shared_ptr<MessageChannel>& channel) const {
    auto found = std::find_if(waiting_.begin(), waiting_.end(),
                              [&](const Entry& waiting) { return waiting.connection.channel == channel; });
    return found == waiting_.end() ? nullptr : &*found;
}

// An address that cannot be read becomes an empty string, which `noteNoProgress` and `notePaired`
// both ignore.
std::string HostWaitingConnections::peerOf(const std::shared_ptr<NWConnectionTransport>& transport, bool isRelay) {
    if (isRelay) return "relay";
    return transport ? transport->remoteHost().value_or("") : "";
}

// LAN and relay connections are counted apart, so a crowd of one kind never takes the other's
// places. Entries with a place of their own count towards the total but are never candidates.
// Giving way is not held against the address: `drop` notes no failure.
bool HostWaitingConnections::makeRoom(bool isRelay) {
    const size_t places = isRelay ? relayLimit : limit;
    const double graceSeconds = isRelay ? relayGrace : grace;
    const double time = now();
    std::vector<std::shared_ptr<MessageChannel>> held;
    std::vector<std::shared_ptr<MessageChannel>> older;
    for (const auto& waiting : waiting_) {
        if (waiting.connection.isRelay != isRelay) continue;
        held.push_back(waiting.connection.channel);
        if (!waiting.ownPlace && time - waiting.sinceUptime >= graceSeconds) older.push_back(waiting.connection.channel);
    }
    if (held.size() < places) return true;
    if (!older.empty()) {
        drop(older[random_->uniform(static_cast<uint32_t>(older.size()))], "gave way to a newer connection");
        return true;
    }
    // Every place is younger than its grace: the newcomer is one of the lot.
    std::vector<std::shared_ptr<MessageChannel>> any;
    for (const auto& waiting : waiting_) {
        if (waiting.connection.isRelay == isRelay && !waiting.ownPlace) any.push_back(waiting.connection.channel);
    }
    // The extra number stands for the newcomer. With 32 young relay connections the pick is among
    // 33, so the newcomer is turned away one time in 33; with no candidates at all it is the only
    // choice.
    const uint32_t pick = random_->uniform(static_cast<uint32_t>(any.size() + 1));
    if (pick == any.size()) return false;
    drop(any[pick], "gave way to a newer connection");
    return true;
}

void HostWaitingConnections::hold(Connection connection) {
    // One silent connection per address: a newer connection from the same
    // place replaces an older one that has sent nothing, and the address has
    // held a place without progress. One whose peer has sent something (its
    // Hello on the way) keeps its place, so a stream of bare connections from
    // a deck's own address cannot push the deck out.
    if (!connection.isRelay) {
        // Collected first and dropped afterwards, because `drop` erases from `waiting_` and would
        // invalidate the loop.
        std::vector<std::shared_ptr<MessageChannel>> replaced;
        for (const auto& waiting : waiting_) {
            if (waiting.connection.isRelay || waiting.connection.peer != connection.peer || waiting.connection.hello)
                continue;
            const auto& transport = waiting.connection.transport;
            if (!transport || !transport->peerHasSent()) replaced.push_back(waiting.connection.channel);
        }
        for (const auto& channel : replaced) drop(channel, "replaced by a newer connection from its address");
        // One failure is noted however many were replaced. The newcomer itself goes on to be held;
        // the refusal matters to whoever asks `isRefused` next.
        if (!replaced.empty()) noteNoProgress(connection.peer);
    }
    // Runs after the replacements, so the places they freed count. The newcomer is not in
    // `waiting_` yet, hence `close` and not `drop`.
    if (!makeRoom(connection.isRelay)) {
        close(connection, "too many waiting connections");
        return;
    }

    std::weak_ptr<HostWaitingConnections> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = connection.channel;
    const std::shared_ptr<SerialQueue> main = mainQueue_;
    // The channel keeps this handler while the entry keeps the channel, so a strong reference here
    // would form a cycle. The removal is posted to the main queue instead of changing `waiting_`
    // inside the channel's callback.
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
    // Worked out before the connection is moved from and before the entry is added; otherwise the
    // entry could find itself and lose the place of its own.
    const bool own = !connection.isRelay && isPairedAddress(connection.peer) && !hasOwnPlace(connection.peer);
    Entry entry{std::move(connection), nullptr, now()};
    entry.ownPlace = own;
    waiting_.push_back(std::move(entry));
    armTimeout(waiting_.back(), helloTimeout, "no Hello in time");
}

// Replaces the limit still running, so an entry has one at a time. `reason` is kept as a bare
// pointer until the timer fires, so it must outlive the wait, as a string literal does.
void HostWaitingConnections::armTimeout(Entry& entry, double seconds, const char* reason) {
    if (entry.timeout) entry.timeout->cancel();
    std::weak_ptr<HostWaitingConnections> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = entry.connection.channel;
    entry.timeout = mainQueue_->asyncAfter(seconds, [weak, weakChannel, reason] {
        auto self = weak.lock();
        auto live = weakChannel.lock();
        if (!self || !live) return;
        // It held a place and let its time pass without its step.
        if (const Entry* found = self->find(live)) self->noteNoProgress(found->connection.peer);
        self->drop(live, reason);
    });
}

// Moves the entry out before erasing it and cancels its timer, leaving the channel running for the
// caller. A second call for the same channel finds nothing, so competing reasons to drop it close
// it once.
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
    // Called last, when the channel is already stopped and, on the way through `drop`, the entry
    // is already out of `waiting_`.
    if (hooks_.closed) hooks_.closed(connection);
}

bool HostWaitingConnections::contains(const std::shared_ptr<MessageChannel>& channel) const {
    return find(channel) != nullptr;
}

// Expects a connection already taken out, and adds it without asking `makeRoom`. Its age starts
// anew here, so its grace does too.
void HostWaitingConnections::waitInLine(Connection connection, const FrameHeader& header, const ByteReader& hello) {
    connection.hello.emplace(header, hello);
    std::weak_ptr<HostWaitingConnections> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = connection.channel;
    auto timeout = mainQueue_->asyncAfter(turnTimeout, [weak, weakChannel] {
        auto self = weak.lock();
        auto live = weakChannel.lock();
        // Unlike the limits set by `armTimeout`, this one notes no failure against the address:
        // the deck was waiting for others, not missing a step of its own.
        if (self && live) self->drop(live, "no turn in time");
    });
    log_->record("session", "deck said Hello while another is asking or pairing; waiting for its turn");
    const bool own = !connection.isRelay && isPairedAddress(connection.peer) && !hasOwnPlace(connection.peer);
    Entry entry{std::move(connection), std::move(timeout), now()};
    entry.ownPlace = own;
    entry.order = ++nextOrder_;
    waiting_.push_back(std::move(entry));
}

std::vector<std::shared_ptr<MessageChannel>> HostWaitingConnections::decksInLine() const {
    std::vector<const Entry*> line;
    for (const auto& waiting : waiting_) {
        if (waiting.connection.hello && !waiting.answered) line.push_back(&waiting);
    }
    // The Hello counter decides the order, and its values differ for each entry put in line, so
    // the sort has no ties.
    std::sort(line.begin(), line.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
    std::vector<std::shared_ptr<MessageChannel>> decks;
    for (const Entry* waiting : line) decks.push_back(waiting->connection.channel);
    return decks;
}

void HostWaitingConnections::answer(const std::shared_ptr<MessageChannel>& channel) {
    Entry* entry = find(channel);
    // A repeated answer is ignored, so it cannot extend the 90 s already running.
    if (!entry || entry->answered) return;
    entry->answered = true;
    armTimeout(*entry, pairingTimeout, "pairing not begun in time");
}

bool HostWaitingConnections::isAnswered(const std::shared_ptr<MessageChannel>& channel) const {
    const Entry* entry = find(channel);
    return entry && entry->answered;
}

// The new limit counts from this step and replaces the old one: a first step 3 s after the answer
// moves the end from 90 s to 8 s after it.
void HostWaitingConnections::noteStep(const std::shared_ptr<MessageChannel>& channel) {
    Entry* entry = find(channel);
    if (!entry || !entry->answered) return;
    armTimeout(*entry, exchangeTimeout, "pairing exchange not continued in time");
}

// The pointer leads into `waiting_` and holds only until an entry is added or removed.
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
    const auto line = decksInLine();
    if (line.empty()) return std::nullopt;
    return take(line.front());
}

// Stops channels directly instead of through `close`, so the `closed` hook is not called during
// teardown and `waiting_` does not change under the loop.
void HostWaitingConnections::shutdown() {
    for (const auto& waiting : waiting_) {
        if (waiting.timeout) waiting.timeout->cancel();
        detachAndStop(waiting.connection.channel);
    }
}

}  // namespace tavelo
