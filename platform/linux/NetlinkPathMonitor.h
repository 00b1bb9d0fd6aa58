#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/NetworkPathMonitor.h"

namespace tavelo::platform {

// Follows link and address changes through a NETLINK_ROUTE socket. A path is
// usable while its local address sits on an interface that is up and running.
// The machine's path is satisfied while an interface other than loopback is up
// and running with an IPv4 or a routable IPv6 address; it uses the kinds of
// those interfaces. One thread waits for the kernel's notices; handlers are
// called from it.
class NetlinkPathMonitor : public NetworkPathMonitor, public std::enable_shared_from_this<NetlinkPathMonitor> {
public:
    // Empty when the netlink socket cannot be opened.
    static std::shared_ptr<NetlinkPathMonitor> create();
    ~NetlinkPathMonitor() override;

    std::unique_ptr<Watch> watch(const std::string& localAddress,
                                 std::function<void(bool viable)> onViability) override;
    InterfaceKind interfaceKind(const std::string& localAddress) const override;
    std::unique_ptr<Watch> watchPath(std::function<void(const NetworkPath&)> onPath) override;

    // The kind of the interface `name` as its sysfs folder under `netClassDir`
    // describes it (`type`, `wireless`, `phy80211`, the DEVTYPE of `uevent`),
    // with `flags` its interface flags: loopback; Wi-Fi; cellular (a WWAN modem
    // or a raw-IP link); wired for Ethernet, including a virtual cable (veth)
    // into a container; other for bridges, overlays, taps, tunnels and the rest.
    static InterfaceKind classifyInterface(const std::filesystem::path& netClassDir, const std::string& name,
                                           unsigned flags);
    // The machine's path now, its interfaces classified under `netClassDir`.
    static NetworkPath currentPath(const std::filesystem::path& netClassDir = "/sys/class/net");

    // Whether `localAddress` is on an interface that is up and running now.
    static bool isUsable(const std::string& localAddress);

private:
    struct Entry {
        std::string address;
        std::function<void(bool)> handler;
        bool viable = true;
    };
    class NetlinkWatch;

    NetlinkPathMonitor(int netlinkFd, int wakeFd);
    void run();
    void reevaluate();
    void remove(uint64_t id);

    struct PathEntry {
        std::function<void(const NetworkPath&)> handler;
        std::optional<NetworkPath> last;
    };

    int netlinkFd_;
    int wakeFd_;
    std::thread thread_;
    std::mutex lock_;
    std::map<uint64_t, Entry> watches_;
    std::map<uint64_t, PathEntry> pathWatches_;
    uint64_t nextID_ = 0;
};

}  // namespace tavelo::platform
