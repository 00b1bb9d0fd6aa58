// The host's presence on the local network: the TCP listener with its Bonjour
// advertisement and restart backoff, and the LAN datagram lane whose bound
// flow is plugged into the active LAN connection.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "host/session/DetachAndStop.h"
#include "host/session/HostLanPresence.h"

namespace tavelo {

namespace {

// "2.0", "12.0": a delay as a decimal number with its fraction.
std::string decimalSeconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

std::string printf1(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string advertisedWaitingStatus(const std::string& hostName) {
    return "Advertising as \u201C" + hostName + "\u201D \u2014 waiting for an iPad";
}

}  // namespace

std::shared_ptr<HostLanPresence> HostLanPresence::create(std::shared_ptr<Scheduler> scheduler,
                                                         std::shared_ptr<HostLanNetwork> lanNetwork,
                                                         std::shared_ptr<SerialQueue> udpQueue, std::string hostName,
                                                         std::shared_ptr<HostDiagnosticLog> diagnosticLog,
                                                         std::function<void(const std::string&)> systemLog,
                                                         Hooks hooks) {
    return std::shared_ptr<HostLanPresence>(new HostLanPresence(std::move(scheduler), std::move(lanNetwork),
                                                                std::move(udpQueue), std::move(hostName),
                                                                std::move(diagnosticLog), std::move(systemLog),
                                                                std::move(hooks)));
}

HostLanPresence::HostLanPresence(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<HostLanNetwork> lanNetwork,
                                 std::shared_ptr<SerialQueue> udpQueue, std::string hostName,
                                 std::shared_ptr<HostDiagnosticLog> diagnosticLog,
                                 std::function<void(const std::string&)> systemLog, Hooks hooks)
    : scheduler_(std::move(scheduler)),
      mainQueue_(scheduler_->mainQueue()),
      lanNetwork_(std::move(lanNetwork)),
      udpQueue_(std::move(udpQueue)),
      hostName_(std::move(hostName)),
      diagnosticLog_(std::move(diagnosticLog)),
      systemLog_(std::move(systemLog)),
      hooks_(std::move(hooks)) {}

void HostLanPresence::startListener() {
    listenerRestartWorkItem_.cancel();
    const uint64_t generation = ++listenerGeneration_;
    if (!lanNetwork_) return;  // built without LAN presence

    std::shared_ptr<TCPServer> server;
    try {
        server = lanNetwork_->makeListener(TCPServer::lanPort, scheduler_->makeQueue(serverQueueLabel));
    } catch (const std::exception&) {
        // 52525 is taken or refused: a system-chosen port on a queue of its own.
    }
    if (!server) {
        try {
            server = lanNetwork_->makeListener(std::nullopt, scheduler_->makeQueue(serverQueueLabel));
        } catch (const std::exception& error) {
            diagnosticLog_->record("listener", std::string("TCP listener creation failed error=") + error.what());
            systemLog(std::string("TCP listener creation failed: ") + error.what());
            scheduleListenerRestart(error.what());
            return;
        }
    }
    server_ = server;
    server->advertise(hooks_.advertisement(), hostName_);
    // Each connection on a queue of its own: while the accept below waits for
    // the main thread (busy, say, answering a flood of requests), the end of a
    // connection that closed meanwhile must still reach its channel, which then
    // drops the requests still waiting instead of answering them all first.
    std::weak_ptr<Scheduler> weakScheduler = scheduler_;
    server->setConnectionQueues([weakScheduler]() -> std::shared_ptr<SerialQueue> {
        auto scheduler = weakScheduler.lock();
        return scheduler ? scheduler->makeQueue(connectionQueueLabel) : nullptr;
    });

    std::weak_ptr<HostLanPresence> weak = weak_from_this();
    std::weak_ptr<TCPServer> weakServer = server;
    const std::shared_ptr<SerialQueue> main = mainQueue_;
    // Admission runs on the main thread while the listener's queue waits, so the
    // channel's callbacks are in place before the connection delivers a byte.
    // The admission owns copies of what it uses: the handler may be cleared or
    // the listener rebuilt on the main thread while this waits, and then the
    // admission, running after that, finds its generation gone and closes the
    // connection.
    server->setOnAccept([weak, weakServer, generation, main](std::shared_ptr<NWConnectionTransport> connection) {
        auto admit = [weak, weakServer, generation, connection] {
            auto self = weak.lock();
            if (!self) {
                connection->stop();
                return;
            }
            self->acceptConnection(connection, generation, weakServer.lock());
        };
        if (main->isCurrent()) {
            admit();
        } else {
            main->sync(admit);
        }
    });
    server->setOnState([weak, weakServer, generation, main](const TransportState& state) {
        main->async([weak, weakServer, generation, state] {
            if (auto self = weak.lock()) self->listenerStateChanged(state, generation, weakServer.lock());
        });
    });
    server->setOnAdvertisingStatus([weak, generation, main](const platform::AdvertisingStatus& status) {
        main->async([weak, generation, status] {
            if (auto self = weak.lock()) self->advertisingStatusChanged(status, generation);
        });
    });
    server->start();

    diagnosticLog_->record("listener", "TCP listener starting generation=" + std::to_string(generation));
    systemLog("TCP listener starting generation=" + std::to_string(generation));
    if (auto status = server->advertisingStatus()) advertisingStatusChanged(*status, generation);
    hooks_.setStatus(waitingStatus());
}

void HostLanPresence::acceptConnection(const std::shared_ptr<NWConnectionTransport>& connection, uint64_t generation,
                                      const std::shared_ptr<TCPServer>& server) {
    if (!hooks_.started() || generation != listenerGeneration_ || !server || server != server_) {
        connection->stop();
        return;
    }
    hooks_.admit(connection);
}

void HostLanPresence::listenerStateChanged(const TransportState& state, uint64_t generation,
                                          const std::shared_ptr<TCPServer>& server) {
    if (!hooks_.started() || generation != listenerGeneration_ || !server || server != server_) return;
    const std::string g = std::to_string(generation);
    switch (state.kind()) {
        case TransportState::Kind::setup:
            return;
        case TransportState::Kind::ready:
            listenerRestartAttempts_ = 0;
            diagnosticLog_->record("listener", "TCP listener ready generation=" + g);
            systemLog("TCP listener ready generation=" + g);
            if (!hooks_.deckConnected()) {
                hooks_.setStatus(waitingStatus());
            }
            return;
        case TransportState::Kind::cancelled:
            if (listenerRestartWorkItem_.isPending()) return;
            diagnosticLog_->record("listener", "TCP listener cancelled generation=" + g);
            scheduleListenerRestart("listener cancelled");
            return;
        case TransportState::Kind::failed:
            diagnosticLog_->record("listener", "TCP listener failed generation=" + g + " error=" + state.reason());
            systemLog("TCP listener failed generation=" + g + ": " + state.reason());
            scheduleListenerRestart(state.reason());
            return;
    }
}

void HostLanPresence::advertisingStatusChanged(const platform::AdvertisingStatus& status, uint64_t generation) {
    if (generation != listenerGeneration_) return;
    diagnosticLog_->record("listener", "Bonjour " + status.text);
    systemLog("Bonjour: " + status.text);
    // After any status line queued before this report.
    std::weak_ptr<HostLanPresence> weak = weak_from_this();
    mainQueue_->async([weak] {
        if (auto self = weak.lock()) self->hooks_.advertisingChanged();
    });
}

std::string HostLanPresence::waitingStatus() const {
    using Kind = platform::AdvertisingStatus::Kind;
    const auto status = server_ ? server_->advertisingStatus() : std::nullopt;
    // Nothing announces the host while the responder is missing, refused the
    // service or the publication is gone: the line claims no advertising then.
    if (status && (status->kind == Kind::unavailable || status->kind == Kind::failed ||
                   status->kind == Kind::withdrawn)) {
        return "Waiting for iPad";
    }
    return advertisedWaitingStatus(hostName_);
}

bool HostLanPresence::isWaitingStatus(const std::string& status, const std::string& hostName) {
    return status == advertisedWaitingStatus(hostName) || status == "Waiting for iPad";
}

void HostLanPresence::scheduleListenerRestart(const std::string& reason) {
    if (!hooks_.started()) return;
    listenerRestartWorkItem_.cancel();
    ++listenerGeneration_;
    detachAndStop(std::exchange(server_, nullptr));
    const int attempt = ++listenerRestartAttempts_;
    const double delay = std::min(std::pow(2.0, std::min(attempt, 4)), 12.0);
    diagnosticLog_->record("listener", "TCP listener restart scheduled attempt=" + std::to_string(attempt) +
                                           " delay=" + decimalSeconds(delay) + " reason=" + reason);
    systemLog("TCP listener restart attempt=" + std::to_string(attempt) + " delay=" + printf1("%f", delay) + "s");
    hooks_.setStatus("Listener interrupted (" + reason + "); restarting in " + printf1("%.0f", delay) + "s\u2026");
    std::weak_ptr<HostLanPresence> weak = weak_from_this();
    listenerRestartWorkItem_.schedule(*mainQueue_, delay, [weak] {
        auto self = weak.lock();
        if (self && self->hooks_.started()) self->startListener();
    });
}

void HostLanPresence::stopListenerForRebuild() {
    listenerRestartWorkItem_.cancel();
    ++listenerGeneration_;
    detachAndStop(std::exchange(server_, nullptr));
    listenerRestartAttempts_ = 0;
}

void HostLanPresence::startDatagramLane() {
    if (udpLane_) return;
    const uint64_t generation = ++udpLaneGeneration_;
    const std::string g = std::to_string(generation);
    if (!lanNetwork_) return;  // built without LAN presence
    std::shared_ptr<UDPHostLane> lane;
    try {
        lane = lanNetwork_->makeDatagramLane({}, udpQueue_);
    } catch (const std::exception& error) {
        udpLane_.reset();
        diagnosticLog_->record("udp", std::string("LAN UDP lane creation failed error=") + error.what());
        systemLog(std::string("LAN UDP lane creation failed: ") + error.what());
        return;
    }
    udpLane_ = lane;

    std::weak_ptr<HostLanPresence> weak = weak_from_this();
    std::weak_ptr<UDPHostLane> weakLane = lane;
    const std::shared_ptr<SerialQueue> main = mainQueue_;
    lane->setOnReady([weak, weakLane, generation, main](uint16_t port) {
        main->async([weak, weakLane, generation, port] {
            auto self = weak.lock();
            auto current = weakLane.lock();
            if (!self || !current || self->udpLaneGeneration_ != generation || current != self->udpLane_) return;
            self->udpPort_ = port;
            self->diagnosticLog_->record("udp", "LAN UDP lane ready generation=" + std::to_string(generation) +
                                                    " port=" + std::to_string(port));
            self->systemLog("LAN UDP lane ready generation=" + std::to_string(generation) +
                            " port=" + std::to_string(port));
        });
    });
    // Datagrams go straight to the session's transport, without the main thread.
    lane->setOnReceive([weak](Bytes bytes) {
        std::shared_ptr<NWConnectionTransport> sink;
        if (auto self = weak.lock()) {
            std::lock_guard guard(self->sinkLock_);
            sink = self->datagramSink_.lock();
        }
        if (sink) sink->deliverDatagram(std::move(bytes));
    });
    lane->setOnBound([weak, weakLane, generation, main](UDPFlowID flow) {
        main->async([weak, weakLane, generation, flow] {
            auto self = weak.lock();
            auto current = weakLane.lock();
            if (!self || !current || self->udpLaneGeneration_ != generation || current != self->udpLane_) return;
            self->attachUDPLane(current, generation, flow);
        });
    });
    lane->start();
    diagnosticLog_->record("udp", "LAN UDP lane starting generation=" + g);
}

void HostLanPresence::attachUDPLane(const std::shared_ptr<UDPHostLane>& lane, uint64_t generation, UDPFlowID flow) {
    if (udpLaneGeneration_ != generation || lane != udpLane_) return;
    udpBoundFlow_ = flow;
    // During a relay session there is no LAN connection to carry the flow.
    const std::shared_ptr<NWConnectionTransport> transport = hooks_.sessionTransport();
    if (!transport) return;
    {
        std::lock_guard guard(sinkLock_);
        datagramSink_ = transport;
    }
    std::weak_ptr<HostLanPresence> weak = weak_from_this();
    std::weak_ptr<UDPHostLane> weakLane = lane;
    const std::shared_ptr<SerialQueue> udpQueue = udpQueue_;
    transport->attachDatagramLane(
        [weak, weakLane, udpQueue](Bytes bytes) {
            // The sender never waits for the socket.
            udpQueue->async([weak, weakLane, bytes = std::move(bytes)]() mutable {
                if (weak.expired()) return;
                if (auto live = weakLane.lock()) live->send(std::move(bytes));
            });
        },
        [weakLane, flow] {
            if (auto live = weakLane.lock()) live->resetFlow(flow);
        });
    // The deck stops repeating its bind token at the first non-empty datagram.
    udpQueue_->async([weakLane] {
        if (auto live = weakLane.lock()) live->send(Bytes{0x00});
    });
    diagnosticLog_->record("udp", "LAN UDP flow bound generation=" + std::to_string(generation));
    systemLog("LAN UDP flow bound generation=" + std::to_string(generation));
    // The stream goes on over the new path with a key frame.
    hooks_.flowBound();
}

void HostLanPresence::resetDatagramLane() {
    if (udpLane_) {
        if (udpBoundFlow_) udpLane_->resetFlow(*udpBoundFlow_);
        // The ended session's token must not bind a flow to the next connection.
        udpLane_->forgetExpectedToken();
    }
    udpBoundFlow_.reset();
    std::lock_guard guard(sinkLock_);
    datagramSink_.reset();
}

void HostLanPresence::stopDatagramLaneForRebuild() {
    ++udpLaneGeneration_;
    auto old = std::exchange(udpLane_, nullptr);
    udpPort_ = 0;
    udpBoundFlow_.reset();
    if (old) old->stop();
}

void HostLanPresence::dropDatagramSink() {
    std::lock_guard guard(sinkLock_);
    datagramSink_.reset();
}

void HostLanPresence::expectToken(const Bytes& token, const std::string& remoteHost) {
    if (udpLane_) udpLane_->setExpectedToken(token, remoteHost);
}

void HostLanPresence::shutdown() {
    listenerRestartWorkItem_.cancel();
    // A handler already under way (an admission waiting for the main thread)
    // finds its generation gone and closes its connection.
    ++listenerGeneration_;
    ++udpLaneGeneration_;
    if (server_) {
        server_->setOnAccept(nullptr);
        server_->setOnState(nullptr);
        server_->stop();
    }
    if (udpLane_) {
        udpLane_->setOnReady(nullptr);
        udpLane_->setOnReceive(nullptr);
        udpLane_->setOnBound(nullptr);
        udpLane_->stop();
    }
}

}  // namespace tavelo
