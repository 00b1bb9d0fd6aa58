#pragma once

// The host's presence on the local network: the TCP listener with its Bonjour
// advertisement and its restart backoff (2, 4, 8, 12 s), and the LAN datagram
// lane whose bound flow is plugged into the active LAN connection. Uses no
// other part: the controller answers whether the host has started, whether a
// deck is connected, the advertisement and the active LAN connection, and
// takes every accepted connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/runtime/Scheduler.h"
#include "base/runtime/WorkItemSlot.h"
#include "core/net/BonjourTXT.h"
#include "core/net/NetworkTransport.h"
#include "core/net/UDPLane.h"
#include "host/session/HostDiagnosticLog.h"
#include "host/session/HostLanNetwork.h"

namespace tavelo {

class HostLanPresence : public std::enable_shared_from_this<HostLanPresence> {
public:
    static constexpr const char* serverQueueLabel = "tavelo.server";
    static constexpr const char* connectionQueueLabel = "tavelo.connection";

    struct Hooks {
        std::function<bool()> started;
        std::function<bool()> deckConnected;
        std::function<HostAdvertisement()> advertisement;
        // A connection the current listener accepted (main thread, while the
        // listener's queue waits).
        std::function<void(const std::shared_ptr<NWConnectionTransport>&)> admit;
        std::function<void(std::string)> setStatus;
        // The active session's LAN connection, if any.
        std::function<std::shared_ptr<NWConnectionTransport>()> sessionTransport;
        // A datagram flow was plugged into the session: the stream goes on
        // over the new path.
        std::function<void()> flowBound;
        // The advertising changed (queued after any status set before the
        // report): the idle status line may need to follow.
        std::function<void()> advertisingChanged;
    };

    // Without a LAN network the host has no LAN presence.
    static std::shared_ptr<HostLanPresence> create(std::shared_ptr<Scheduler> scheduler,
                                                   std::shared_ptr<HostLanNetwork> lanNetwork,
                                                   std::shared_ptr<SerialQueue> udpQueue, std::string hostName,
                                                   std::shared_ptr<HostDiagnosticLog> diagnosticLog,
                                                   std::function<void(const std::string&)> systemLog, Hooks hooks);
    HostLanPresence(const HostLanPresence&) = delete;
    HostLanPresence& operator=(const HostLanPresence&) = delete;

    void startListener();
    // The listener goes without a restart; the backoff starts afresh.
    void stopListenerForRebuild();
    void startDatagramLane();
    void stopDatagramLaneForRebuild();
    // A session's end: the bound flow dropped, the bind token forgotten, no sink.
    void resetDatagramLane();
    // The deck asked for reliable video: datagrams no longer reach the session.
    void dropDatagramSink();
    // Only the connection's own address may bind a datagram flow with `token`.
    void expectToken(const Bytes& token, const std::string& remoteHost);

    // The status line of an idle host: it names the advertised instance only
    // while the listener's Bonjour publication has not been refused or lost.
    std::string waitingStatus() const;
    static bool isWaitingStatus(const std::string& status, const std::string& hostName);

    const std::shared_ptr<TCPServer>& listener() const { return server_; }
    const std::shared_ptr<UDPHostLane>& udpLane() const { return udpLane_; }
    uint16_t udpPort() const { return udpPort_; }
    uint64_t listenerGeneration() const { return listenerGeneration_; }
    int listenerRestartAttempts() const { return listenerRestartAttempts_; }
    bool listenerRestartPending() const { return listenerRestartWorkItem_.isPending(); }

    // The teardown: the restart cancelled, the listener and the lane stopped
    // without reports; a handler under way does nothing more.
    void cancelRestart() { listenerRestartWorkItem_.cancel(); }
    void shutdown();

private:
    HostLanPresence(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<HostLanNetwork> lanNetwork,
                    std::shared_ptr<SerialQueue> udpQueue, std::string hostName,
                    std::shared_ptr<HostDiagnosticLog> diagnosticLog, std::function<void(const std::string&)> systemLog,
                    Hooks hooks);
    void acceptConnection(const std::shared_ptr<NWConnectionTransport>& connection, uint64_t generation,
                          const std::shared_ptr<TCPServer>& server);
    void listenerStateChanged(const TransportState& state, uint64_t generation,
                              const std::shared_ptr<TCPServer>& server);
    void scheduleListenerRestart(const std::string& reason);
    void advertisingStatusChanged(const platform::AdvertisingStatus& status, uint64_t generation);
    void attachUDPLane(const std::shared_ptr<UDPHostLane>& lane, uint64_t generation, UDPFlowID flow);
    void systemLog(const std::string& line) const {
        if (systemLog_) systemLog_(line);
    }

    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<SerialQueue> mainQueue_;
    std::shared_ptr<HostLanNetwork> lanNetwork_;
    std::shared_ptr<SerialQueue> udpQueue_;
    std::string hostName_;
    std::shared_ptr<HostDiagnosticLog> diagnosticLog_;
    std::function<void(const std::string&)> systemLog_;
    Hooks hooks_;

    std::shared_ptr<TCPServer> server_;
    uint64_t listenerGeneration_ = 0;
    std::shared_ptr<UDPHostLane> udpLane_;
    uint64_t udpLaneGeneration_ = 0;
    uint16_t udpPort_ = 0;
    WorkItemSlot listenerRestartWorkItem_;
    int listenerRestartAttempts_ = 0;
    // The flow the LAN datagram lane bound last (main thread).
    std::optional<UDPFlowID> udpBoundFlow_;
    // Read on the lane's queue, written on the main thread.
    mutable std::mutex sinkLock_;
    std::weak_ptr<NWConnectionTransport> datagramSink_;
};

}  // namespace tavelo
