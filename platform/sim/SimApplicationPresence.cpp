/*
 * Tracks installed identifiers apart from running instances and tells handlers about launches and
 * quits. Both change the instance table before announcing, so a handler that calls isRunning sees
 * the new state. No lock is taken, so calls must not overlap across threads.
 */
#include "platform/sim/SimApplicationPresence.h"

#include <vector>

namespace tavelo::platform {

// Ties a handler's registration to this object's lifetime. The weak pointer neither keeps the
// owner alive nor reaches it once it is gone.
class SimApplicationPresence::Observing final : public Observation {
public:
    Observing(std::weak_ptr<SimApplicationPresence> owner, uint64_t key) : owner_(std::move(owner)), key_(key) {}
    ~Observing() override {
        if (auto owner = owner_.lock()) owner->handlers_.erase(key_);
    }

private:
    std::weak_ptr<SimApplicationPresence> owner_;
    uint64_t key_;
};

std::shared_ptr<SimApplicationPresence> SimApplicationPresence::create() {
    // The constructor is private, which rules out make_shared; shared ownership is what makes
    // weak_from_this() work for observers.
    return std::shared_ptr<SimApplicationPresence>(new SimApplicationPresence());
}

int32_t SimApplicationPresence::launch(const std::string& bundleIdentifier) {
    const int32_t pid = nextPid_++;
    instances_[pid] = Instance{bundleIdentifier, false};
    announce(bundleIdentifier);
    return pid;
}

void SimApplicationPresence::beginTerminating(int32_t pid) {
    if (auto it = instances_.find(pid); it != instances_.end()) it->second.terminated = true;
}

void SimApplicationPresence::quit(int32_t pid) {
    const auto it = instances_.find(pid);
    if (it == instances_.end()) return;
    // Copied because erasing the instance destroys the original before the announcement needs it.
    const std::string identifier = it->second.bundleIdentifier;
    instances_.erase(it);
    announce(identifier);
}

bool SimApplicationPresence::isInstalled(std::string_view bundleIdentifier) {
    return installed_.find(bundleIdentifier) != installed_.end();
}

bool SimApplicationPresence::isRunning(std::string_view bundleIdentifier) {
    for (const auto& [pid, instance] : instances_) {
        // With instances 500 and 501 of one application, terminating 500 still leaves it running.
        if (instance.bundleIdentifier == bundleIdentifier && !instance.terminated) return true;
    }
    return false;
}

std::unique_ptr<ApplicationPresence::Observation> SimApplicationPresence::observeLaunchesAndQuits(
    std::function<void(const std::string&)> handler) {
    const uint64_t key = nextHandler_++;
    handlers_[key] = std::move(handler);
    return std::make_unique<Observing>(weak_from_this(), key);
}

void SimApplicationPresence::announce(const std::string& bundleIdentifier) {
    // Works on a copy so that a handler may add or drop observations during the call. One dropped
    // midway still gets this announcement.
    std::vector<std::function<void(const std::string&)>> handlers;
    for (const auto& [key, handler] : handlers_) handlers.push_back(handler);
    for (const auto& handler : handlers) handler(bundleIdentifier);
}

}  // namespace tavelo::platform
