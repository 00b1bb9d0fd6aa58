// Network-path snapshots and the coalesced recovery after a path change or a wake.
#include "host/session/HostTransportRecovery.h"

#include <utility>

namespace tavelo {

// Shared ownership is needed because the path watch and the delayed recovery reach the object
// through weak_from_this().
std::shared_ptr<HostTransportRecovery> HostTransportRecovery::create(
    Scheduler& scheduler, std::shared_ptr<platform::NetworkPathMonitor> networkPaths,
    std::shared_ptr<HostDiagnosticLog> diagnosticLog, std::function<void(const std::string&)> systemLog, Hooks hooks) {
    return std::shared_ptr<HostTransportRecovery>(new HostTransportRecovery(
        scheduler, std::move(networkPaths), std::move(diagnosticLog), std::move(systemLog), std::move(hooks)));
}

HostTransportRecovery::HostTransportRecovery(Scheduler& scheduler,
                                             std::shared_ptr<platform::NetworkPathMonitor> networkPaths,
                                             std::shared_ptr<HostDiagnosticLog> diagnosticLog,
                                             std::function<void(const std::string&)> systemLog, Hooks hooks)
    : mainQueue_(scheduler.mainQueue()),
      pathQueue_(scheduler.makeQueue(networkPathQueueLabel)),
      networkPaths_(std::move(networkPaths)),
      diagnosticLog_(std::move(diagnosticLog)),
      systemLog_(std::move(systemLog)),
      hooks_(std::move(hooks)) {}

void HostTransportRecovery::startMonitoring() {
    // A second call does nothing, even when the first found no path monitor.
    if (monitoring_) return;
    monitoring_ = true;
    if (!networkPaths_) return;
    std::weak_ptr<HostTransportRecovery> weak = weak_from_this();
    // The queues are captured by value, so the callback can hop between them without touching this
    // object. The snapshot is built on the path queue, and the object is locked only on the main
    // queue, where its state is used.
    const std::shared_ptr<SerialQueue> pathQueue = pathQueue_;
    const std::shared_ptr<SerialQueue> main = mainQueue_;
    watch_ = networkPaths_->watchPath([weak, pathQueue, main](const platform::NetworkPath& path) {
        pathQueue->async([weak, main, path] {
            const NetworkPathSnapshot snapshot = NetworkPathSnapshot::from(path);
            main->async([weak, snapshot] {
                if (auto self = weak.lock()) self->networkPathChanged(snapshot);
            });
        });
    });
}

void HostTransportRecovery::networkPathChanged(const NetworkPathSnapshot& snapshot) {
    // A report that comes before the start is dropped without being stored, so the next one still
    // counts as the first.
    if (!hooks_.started()) return;
    // The new snapshot is stored before the comparison. Reports A, A, B with B unsatisfied log A,
    // skip the repeat, then log B and call networkUnavailable.
    const std::optional<NetworkPathSnapshot> previous = std::exchange(lastSnapshot_, snapshot);
    if (previous && *previous == snapshot) return;
    const std::string description = snapshot.diagnosticDescription();
    diagnosticLog_->record("network", description);
    systemLog("Network path changed: " + description);
    if (!previous) return;  // the first report after start
    if (snapshot.satisfied) {
        schedule(pathChangeRecoveryReason, pathChangeRecoveryDelay);
    } else {
        // Nothing is rebuilt while the network is unavailable; the next satisfied path does it.
        hooks_.networkUnavailable();
    }
}

void HostTransportRecovery::schedule(const std::string& reason, double delay) {
    if (!hooks_.started()) return;
    // A set, so a reason given twice before the recovery runs is named once.
    reasons_.insert(reason);
    std::weak_ptr<HostTransportRecovery> weak = weak_from_this();
    workItem_.schedule(*mainQueue_, delay, [weak] {
        if (auto self = weak.lock()) self->perform();
    });
}

void HostTransportRecovery::cancel() {
    workItem_.cancel();
    // Cleared together with the work item; otherwise the next recovery would also name the
    // cancelled reasons.
    reasons_.clear();
}

void HostTransportRecovery::perform() {
    // Checked again, because the host may have stopped during the delay.
    if (!hooks_.started()) return;
    workItem_.cancel();
    std::string reason;
    // The reasons "wake", "path" and "wake" are joined as "path, wake".
    for (const auto& item : reasons_) {  // a std::set: ascending order
        if (!reason.empty()) reason += ", ";
        reason += item;
    }
    // Emptied before the hook runs, so that a reason scheduled from inside recover() is kept for
    // the next round.
    reasons_.clear();
    hooks_.recover(reason);
}

}  // namespace tavelo
