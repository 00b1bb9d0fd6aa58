#pragma once

#include <map>
#include <mutex>
#include <thread>

#include "platform/NetworkPathMonitor.h"

namespace tavelo::platform {

// Follows link and address changes through a NETLINK_ROUTE socket. A path is
// usable while its local address sits on an interface that is up and running.
// One thread waits for the kernel's notices; handlers are called from it.
class NetlinkPathMonitor : public NetworkPathMonitor, public std::enable_shared_from_this<NetlinkPathMonitor> {
public:
    // Empty when the netlink socket cannot be opened.
    static std::shared_ptr<NetlinkPathMonitor> create();
    ~NetlinkPathMonitor() override;

    std::unique_ptr<Watch> watch(const std::string& localAddress,
                                 std::function<void(bool viable)> onViability) override;
    InterfaceKind interfaceKind(const std::string& localAddress) const override;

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

    int netlinkFd_;
    int wakeFd_;
    std::thread thread_;
    std::mutex lock_;
    std::map<uint64_t, Entry> watches_;
    uint64_t nextID_ = 0;
};

}  // namespace tavelo::platform
