#pragma once

// Transport recovery: the network path watched and reduced to snapshots, and
// the recovery after a path change (0.55 s) or a wake (0.9 s), coalesced into
// one run that names every reason; a LAN datagram lane rebuild deferred while a
// live session uses it. Uses no other part: what a recovery rebuilds is the
// controller's to do.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/runtime/Scheduler.h"
#include "base/runtime/WorkItemSlot.h"
#include "host/session/HostDiagnosticLog.h"
#include "host/session/NetworkPathSnapshot.h"
#include "platform/NetworkPathMonitor.h"

namespace tavelo {

class HostTransportRecovery : public std::enable_shared_from_this<HostTransportRecovery> {
public:
    static constexpr double pathChangeRecoveryDelay = 0.55;
    static constexpr double wakeRecoveryDelay = 0.9;
    static constexpr const char* networkPathQueueLabel = "tavelo.host.network-path";
    static constexpr const char* pathChangeRecoveryReason = "network path restored or changed";
    static constexpr const char* wakeRecoveryReason = "system wake";

    struct Hooks {
        std::function<bool()> started;
        // The network went away: nothing is rebuilt until it is back.
        std::function<void()> networkUnavailable;
        // Runs the recovery; `reason` lists every reason gathered, ", "-separated.
        std::function<void(const std::string& reason)> recover;
    };

    // Makes the path queue; watches nothing yet. Without a path monitor only
    // waking from sleep starts a recovery.
    static std::shared_ptr<HostTransportRecovery> create(Scheduler& scheduler,
                                                         std::shared_ptr<platform::NetworkPathMonitor> networkPaths,
                                                         std::shared_ptr<HostDiagnosticLog> diagnosticLog,
                                                         std::function<void(const std::string&)> systemLog, Hooks hooks);
    HostTransportRecovery(const HostTransportRecovery&) = delete;
    HostTransportRecovery& operator=(const HostTransportRecovery&) = delete;

    // Once; later calls do nothing.
    void startMonitoring();
    // Adds `reason` and (re)arms the recovery `delay` seconds from now.
    void schedule(const std::string& reason, double delay);
    // No recovery scheduled so far runs (the system goes to sleep).
    void cancel();
    bool pending() const { return workItem_.isPending(); }
    const std::set<std::string>& reasons() const { return reasons_; }
    const std::optional<NetworkPathSnapshot>& lastNetworkPathSnapshot() const { return lastSnapshot_; }
    // The LAN datagram lane is rebuilt once the live session it carries ends.
    void setLaneRebuildDeferred(bool deferred) { laneRebuildDeferred_ = deferred; }
    bool laneRebuildDeferred() const { return laneRebuildDeferred_; }

    // The teardown.
    void stopMonitoring() { watch_.reset(); }

private:
    HostTransportRecovery(Scheduler& scheduler, std::shared_ptr<platform::NetworkPathMonitor> networkPaths,
                          std::shared_ptr<HostDiagnosticLog> diagnosticLog,
                          std::function<void(const std::string&)> systemLog, Hooks hooks);
    void networkPathChanged(const NetworkPathSnapshot& snapshot);
    void perform();
    void systemLog(const std::string& line) const {
        if (systemLog_) systemLog_(line);
    }

    std::shared_ptr<SerialQueue> mainQueue_;
    std::shared_ptr<SerialQueue> pathQueue_;
    std::shared_ptr<platform::NetworkPathMonitor> networkPaths_;
    std::shared_ptr<HostDiagnosticLog> diagnosticLog_;
    std::function<void(const std::string&)> systemLog_;
    Hooks hooks_;

    std::unique_ptr<platform::NetworkPathMonitor::Watch> watch_;
    bool monitoring_ = false;
    std::optional<NetworkPathSnapshot> lastSnapshot_;
    WorkItemSlot workItem_;
    std::set<std::string> reasons_;
    bool laneRebuildDeferred_ = false;
};

}  // namespace tavelo
