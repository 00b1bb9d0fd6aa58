// The active and the pending connection, their time limits and the marks of
// the last inbound frame.
#include "host/session/HostSessionSlots.h"

#include <chrono>
#include <utility>

#include "host/session/DetachAndStop.h"

namespace tavelo {

std::shared_ptr<HostSessionSlots> HostSessionSlots::create(std::shared_ptr<Scheduler> scheduler,
                                                           std::shared_ptr<platform::DiagnosticSink> log,
                                                           std::function<void(const std::string&)> systemLog,
                                                           Hooks hooks) {
    return std::shared_ptr<HostSessionSlots>(
        new HostSessionSlots(std::move(scheduler), std::move(log), std::move(systemLog), std::move(hooks)));
}

HostSessionSlots::HostSessionSlots(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<platform::DiagnosticSink> log,
                                   std::function<void(const std::string&)> systemLog, Hooks hooks)
    : scheduler_(std::move(scheduler)),
      mainQueue_(scheduler_->mainQueue()),
      log_(std::move(log)),
      systemLog_(std::move(systemLog)),
      hooks_(std::move(hooks)) {}

void HostSessionSlots::armHelloTimeout(uint64_t generation, const std::shared_ptr<MessageChannel>& channel) {
    std::weak_ptr<HostSessionSlots> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = channel;
    activeTimeout_.schedule(*mainQueue_, helloTimeout, [weak, weakChannel, generation] {
        auto self = weak.lock();
        auto live = weakChannel.lock();
        if (!self || !live) return;
        if (generation != self->generation_ || live != self->active_.channel) return;
        if (self->active_.pairing || self->active_.cipher) return;  // a Hello has started pairing
        const auto seconds = std::to_string(static_cast<int>(helloTimeout));
        self->log_->record("session",
                           "no Hello within " + seconds + "s; closing generation=" + std::to_string(generation));
        self->systemLog("No Hello within " + seconds + "s; closing generation=" + std::to_string(generation));
        self->hooks_.helloTimedOut(generation);
    });
}

void HostSessionSlots::armPairingTimeout(uint64_t generation, const std::shared_ptr<MessageChannel>& channel) {
    std::weak_ptr<HostSessionSlots> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = channel;
    activeTimeout_.schedule(*mainQueue_, activePairingTimeout, [weak, weakChannel, generation] {
        auto self = weak.lock();
        auto live = weakChannel.lock();
        if (!self || !live) return;
        if (generation != self->generation_ || live != self->active_.channel || self->active_.cipher) return;
        const auto seconds = std::to_string(static_cast<int>(activePairingTimeout));
        self->log_->record("session", "pairing not finished within " + seconds +
                                          "s; closing generation=" + std::to_string(generation));
        self->systemLog("Pairing not finished within " + seconds +
                        "s; closing generation=" + std::to_string(generation));
        self->active_.pairing.reset();
        self->hooks_.pairingTimedOut(generation);
    });
}

void HostSessionSlots::armPendingTimeout(double seconds, const std::shared_ptr<MessageChannel>& channel) {
    std::weak_ptr<HostSessionSlots> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = channel;
    pendingTimeout_.schedule(*mainQueue_, seconds, [weak, weakChannel] {
        auto self = weak.lock();
        auto live = weakChannel.lock();
        if (!self || !live || live != self->pending_.channel) return;
        self->log_->record("session", "pending connection timed out");
        self->hooks_.pendingTimedOut();
    });
}

bool HostSessionSlots::clearPending(bool stop) {
    pendingTimeout_.cancel();
    if (stop) detachAndStop(pending_.channel);
    pending_.channel.reset();
    pending_.transport.reset();
    pending_.relayTransport.reset();
    pending_.hello.reset();
    pending_.clientName = defaultDeckName;
    pending_.pairing.reset();
    pending_.pairingReceivedBegin = false;
    pending_.pairingUnderway = false;
    return std::exchange(pending_.isRelay, false);
}

void HostSessionSlots::noteInbound() {
    const auto clock = scheduler_->clock();
    const double uptime = clock->uptime();
    const WallTime now = clock->now();
    std::lock_guard guard(inboundLock_);
    lastInboundUptime_ = uptime;
    lastInboundDate_ = now;
}

WallTime HostSessionSlots::lastInboundDate() const {
    std::lock_guard guard(inboundLock_);
    return lastInboundDate_;
}

bool HostSessionSlots::looksStale(bool connected) const {
    if (!connected || !active_.channel) return false;
    const auto clock = scheduler_->clock();
    double lastUptime = 0;
    WallTime lastDate{};
    {
        std::lock_guard guard(inboundLock_);
        lastUptime = lastInboundUptime_;
        lastDate = lastInboundDate_;
    }
    if (clock->uptime() - lastUptime > staleSessionSeconds) return true;
    return std::chrono::duration<double>(clock->now() - lastDate).count() > staleSessionSeconds;
}

void HostSessionSlots::cancelTimeouts() {
    pendingTimeout_.cancel();
    activeTimeout_.cancel();
}

}  // namespace tavelo
