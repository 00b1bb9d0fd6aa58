#pragma once

#include <map>
#include <mutex>
#include <set>

#include "platform/NetworkPathMonitor.h"

namespace tavelo::platform {

// A scripted network: tests take addresses off their interface and put them
// back, and change the machine's path; every watch concerned hears of it at
// once, on the caller's thread. The path starts out satisfied over Wi-Fi.
class SimNetworkPathMonitor : public NetworkPathMonitor,
                              public std::enable_shared_from_this<SimNetworkPathMonitor> {
public:
    std::unique_ptr<Watch> watch(const std::string& localAddress,
                                 std::function<void(bool viable)> onViability) override;
    InterfaceKind interfaceKind(const std::string& localAddress) const override;

    std::unique_ptr<Watch> watchPath(std::function<void(const NetworkPath&)> onPath) override;

    void setViable(const std::string& localAddress, bool viable);
    // The machine's path changes: every path watch hears of it at once, also
    // when the path is the same as before (as a platform monitor may report).
    void setPath(NetworkPath path);
    size_t pathWatchCount() const;
    void setInterfaceKind(const std::string& localAddress, InterfaceKind kind);
    size_t watchCount() const;

private:
    struct Entry {
        std::string address;
        std::function<void(bool)> handler;
    };
    class SimWatch;
    void remove(uint64_t id);

    mutable std::mutex lock_;
    std::map<uint64_t, Entry> watches_;
    std::map<uint64_t, std::function<void(const NetworkPath&)>> pathWatches_;
    NetworkPath path_{true, {InterfaceKind::wifi}};
    std::set<std::string> unusable_;
    std::map<std::string, InterfaceKind> kinds_;
    uint64_t nextID_ = 0;
};

}  // namespace tavelo::platform
