#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/ApplicationPresence.h"

namespace tavelo::platform {

// The simulated Mac's applications: a test installs, launches and quits them;
// launches and quits are announced on the calling thread.
class SimApplicationPresence final : public ApplicationPresence,
                                     public std::enable_shared_from_this<SimApplicationPresence> {
public:
    static std::shared_ptr<SimApplicationPresence> create();

    void install(const std::string& bundleIdentifier) { installed_.insert(bundleIdentifier); }
    void remove(const std::string& bundleIdentifier) { installed_.erase(bundleIdentifier); }
    // A new instance; its process id.
    int32_t launch(const std::string& bundleIdentifier);
    // The instance is terminating: it no longer counts as running, nothing is announced yet.
    void beginTerminating(int32_t pid);
    void quit(int32_t pid);

    bool isInstalled(std::string_view bundleIdentifier) override;
    bool isRunning(std::string_view bundleIdentifier) override;
    std::unique_ptr<Observation> observeLaunchesAndQuits(std::function<void(const std::string&)> handler) override;

private:
    struct Instance {
        std::string bundleIdentifier;
        bool terminated = false;
    };
    class Observing;
    SimApplicationPresence() = default;
    void announce(const std::string& bundleIdentifier);

    std::set<std::string, std::less<>> installed_;
    std::map<int32_t, Instance> instances_;
    int32_t nextPid_ = 500;
    std::map<uint64_t, std::function<void(const std::string&)>> handlers_;
    uint64_t nextHandler_ = 1;
};

}  // namespace tavelo::platform
