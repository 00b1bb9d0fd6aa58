/*
 * Tracks which local addresses are unusable and what the machine's path is, and tells registered
 * handlers when a test changes either. Address watches and path watches live in separate maps but
 * draw ids from one counter, so a single handle type can end both kinds. State is guarded by one
 * lock, and handlers are called after it is released, since a handler may call back into the
 * monitor or drop its watch.
 */
#include "platform/sim/SimNetworkPathMonitor.h"

#include <vector>

namespace tavelo::platform {

// The handle a caller holds for a watch; destroying it ends the watch. The weak reference lets the
// handle outlive the monitor, in which case there is nothing left to remove.
class SimNetworkPathMonitor::SimWatch : public NetworkPathMonitor::Watch {
public:
    SimWatch(std::weak_ptr<SimNetworkPathMonitor> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}
    ~SimWatch() override {
        if (auto owner = owner_.lock()) owner->remove(id_);
    }

private:
    std::weak_ptr<SimNetworkPathMonitor> owner_;
    uint64_t id_;
};

std::unique_ptr<NetworkPathMonitor::Watch> SimNetworkPathMonitor::watch(const std::string& localAddress,
                                                                        std::function<void(bool)> onViability) {
    uint64_t id;
    bool usable;
    {
        std::lock_guard guard(lock_);
        id = ++nextID_;
        watches_[id] = Entry{localAddress, onViability};
        usable = !unusable_.count(localAddress);
    }
    // A new watch hears at once only if the address is already unusable; silence means usable. An
    // address nobody has marked counts as usable.
    if (!usable && onViability) onViability(false);
    return std::make_unique<SimWatch>(weak_from_this(), id);
}

InterfaceKind SimNetworkPathMonitor::interfaceKind(const std::string& localAddress) const {
    std::lock_guard guard(lock_);
    auto it = kinds_.find(localAddress);
    return it == kinds_.end() ? InterfaceKind::other : it->second;
}

void SimNetworkPathMonitor::setViable(const std::string& localAddress, bool viable) {
    std::vector<std::function<void(bool)>> handlers;
    {
        std::lock_guard guard(lock_);
        const bool was = !unusable_.count(localAddress);
        // Setting the same state twice notifies nobody: after false, false, true the handlers hear
        // false once and true once.
        if (was == viable) return;
        if (viable) {
            unusable_.erase(localAddress);
        } else {
            unusable_.insert(localAddress);
        }
        // Handlers are copied so that they can run without the lock; remove() takes the same
        // non-recursive mutex and would deadlock if a handler ended its watch while it was held.
        for (auto& [id, entry] : watches_) {
            if (entry.address == localAddress) handlers.push_back(entry.handler);
        }
    }
    for (auto& handler : handlers) {
        if (handler) handler(viable);
    }
}

void SimNetworkPathMonitor::setInterfaceKind(const std::string& localAddress, InterfaceKind kind) {
    std::lock_guard guard(lock_);
    kinds_[localAddress] = kind;
}

size_t SimNetworkPathMonitor::watchCount() const {
    std::lock_guard guard(lock_);
    return watches_.size();
}

void SimNetworkPathMonitor::remove(uint64_t id) {
    std::lock_guard guard(lock_);
    // Ids are never shared between the two maps, so at most one of these erases finds something.
    watches_.erase(id);
    pathWatches_.erase(id);
}

std::unique_ptr<NetworkPathMonitor::Watch> SimNetworkPathMonitor::watchPath(
    std::function<void(const NetworkPath&)> onPath) {
    uint64_t id;
    NetworkPath current;
    {
        std::lock_guard guard(lock_);
        id = ++nextID_;
        pathWatches_[id] = onPath;
        current = path_;
    }
    // Unlike an address watch, a path watch always gets the current path on registration, before
    // the caller has the handle.
    if (onPath) onPath(current);
    return std::make_unique<SimWatch>(weak_from_this(), id);
}

void SimNetworkPathMonitor::setPath(NetworkPath path) {
    std::vector<std::function<void(const NetworkPath&)>> handlers;
    {
        std::lock_guard guard(lock_);
        path_ = path;
        for (auto& [id, handler] : pathWatches_) handlers.push_back(handler);
    }
    for (auto& handler : handlers) {
        if (handler) handler(path);
    }
}

size_t SimNetworkPathMonitor::pathWatchCount() const {
    std::lock_guard guard(lock_);
    return pathWatches_.size();
}

}  // namespace tavelo::platform
