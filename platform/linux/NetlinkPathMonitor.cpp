/*
 * Turns the kernel's link and address notices into viability and path reports. create() opens the
 * socket and starts a thread in run(), which drains the notices without parsing them and lets
 * reevaluate() read the interfaces afresh. The result is compared with the last state stored for
 * each watch, and handlers are called where it differs. Callers and the thread share the watch
 * maps under lock_, which is released before handlers run. A watch handle refers to the monitor
 * weakly and removes its entry when destroyed.
 */
#include "platform/linux/NetlinkPathMonitor.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <set>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavelo::platform {

namespace {

// The machine's interface addresses, as read once by getifaddrs.
class InterfaceAddresses {
public:
    InterfaceAddresses() {
        // The pointer is not to be relied on after a failure; null makes the list read as empty
        // and keeps the destructor from freeing it.
        if (getifaddrs(&list_) != 0) list_ = nullptr;
    }
    ~InterfaceAddresses() {
        if (list_) freeifaddrs(list_);
    }
    InterfaceAddresses(const InterfaceAddresses&) = delete;
    InterfaceAddresses& operator=(const InterfaceAddresses&) = delete;

    // The interface that holds `text` and its flags; empty name when none does.
    // A scoped IPv6 address ("fe80::1%eth0" or "fe80::1%2") is looked for on the
    // interface its scope names.
    const ifaddrs* list() const { return list_; }

    std::pair<std::string, unsigned> find(const std::string& text) const {
        std::string address = text;
        uint32_t scope = 0;
        if (const auto percent = text.find('%'); percent != std::string::npos) {
            address = text.substr(0, percent);
            const std::string zone = text.substr(percent + 1);
            if (zone.empty()) return {};
            // A zone is tried as an interface name first and as a number second: "eth0" gives that
            // interface's index, and "2" gives 2 unless an interface bears that name.
            scope = if_nametoindex(zone.c_str());
            if (scope == 0) {
                // Nine digits at most keep the value within 32 bits and std::stoul from throwing:
                // 999999999 fits, while ten digits may not.
                if (zone.find_first_not_of("0123456789") != std::string::npos || zone.size() > 9) return {};
                scope = static_cast<uint32_t>(std::stoul(zone));
            }
        }
        in6_addr want6{};
        in_addr want4{};
        // A nonzero scope rules out IPv4, and since the address part is then parsed as IPv6 only,
        // an IPv4 address with an interface zone is found nowhere.
        const bool isV4 = scope == 0 && inet_pton(AF_INET, address.c_str(), &want4) == 1;
        const bool isV6 = !isV4 && inet_pton(AF_INET6, address.c_str(), &want6) == 1;
        if (!isV4 && !isV6) return {};
        for (const ifaddrs* it = list_; it; it = it->ifa_next) {
            if (!it->ifa_addr) continue;
            if (isV4 && it->ifa_addr->sa_family == AF_INET) {
                const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
                if (sin->sin_addr.s_addr == want4.s_addr) return {it->ifa_name, it->ifa_flags};
            } else if (isV6 && it->ifa_addr->sa_family == AF_INET6) {
                const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
                // A zero on either side matches any scope, so a link-local address given without a
                // zone takes the first interface in the list that holds it.
                const bool sameScope = scope == 0 || sin6->sin6_scope_id == 0 || sin6->sin6_scope_id == scope;
                if (sameScope && std::memcmp(&sin6->sin6_addr, &want6, sizeof want6) == 0) {
                    return {it->ifa_name, it->ifa_flags};
                }
            }
        }
        return {};
    }

private:
    ifaddrs* list_ = nullptr;
};

bool usableOn(const InterfaceAddresses& interfaces, const std::string& localAddress) {
    auto [name, flags] = interfaces.find(localAddress);
    if (name.empty()) {
        // The wildcard and loopback need no interface of their own.
        return localAddress == "0.0.0.0" || localAddress == "::";
    }
    // IFF_UP alone is the administrative setting; IFF_RUNNING also asks for an operational link,
    // so a port with its cable out does not count.
    return (flags & IFF_UP) && (flags & IFF_RUNNING);
}

// ARPHRD_ETHER, ARPHRD_RAWIP and ARPHRD_LOOPBACK of <linux/if_arp.h>.
constexpr int arpEthernet = 1;
constexpr int arpRawIP = 519;
constexpr int arpLoopback = 772;

// Scans the KEY=value lines of the folder's uevent file: "DEVTYPE=wlan" gives "wlan". A missing
// file or key gives an empty string, which equals none of the types classifyInterface() compares
// it with.
std::string deviceType(const std::filesystem::path& dir) {
    std::ifstream uevent(dir / "uevent");
    std::string line;
    while (std::getline(uevent, line)) {
        if (line.rfind("DEVTYPE=", 0) == 0) return line.substr(8);
    }
    return {};
}

// An address the host can be reached at: IPv4, or IPv6 outside fe80::/10.
bool reachableAddress(const sockaddr* address) {
    if (!address) return false;
    if (address->sa_family == AF_INET) return true;
    if (address->sa_family != AF_INET6) return false;
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(address);
    return !IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr);
}

// Gathers the kinds in a set, so two Ethernet ports give one wired entry, and lists them in a
// fixed order. The same kinds therefore make the same list whatever order the interfaces were read
// in, which reevaluate() needs to tell a real change from a reshuffle.
NetworkPath pathOf(const InterfaceAddresses& interfaces, const std::filesystem::path& netClassDir) {
    std::set<InterfaceKind> kinds;
    std::set<std::string> seen;
    for (const ifaddrs* it = interfaces.list(); it; it = it->ifa_next) {
        if (!(it->ifa_flags & IFF_UP) || !(it->ifa_flags & IFF_RUNNING) || (it->ifa_flags & IFF_LOOPBACK)) continue;
        // getifaddrs gives one entry per address, so a name is classified once, at its first
        // reachable address. The address test must stay first: otherwise a link-local entry would
        // mark the name as seen and hide a routable address later in the list.
        if (!reachableAddress(it->ifa_addr) || !seen.insert(it->ifa_name).second) continue;
        const InterfaceKind kind = NetlinkPathMonitor::classifyInterface(netClassDir, it->ifa_name, it->ifa_flags);
        // classifyInterface() can still find loopback from the sysfs type when the flag is not
        // set, and that kind must not make the path satisfied.
        if (kind != InterfaceKind::loopback) kinds.insert(kind);
    }
    NetworkPath path;
    path.satisfied = !kinds.empty();
    for (auto kind : {InterfaceKind::wired, InterfaceKind::wifi, InterfaceKind::cellular, InterfaceKind::other}) {
        if (kinds.count(kind)) path.interfaces.push_back(kind);
    }
    return path;
}

}  // namespace

// The order of the checks decides the result. Wi-Fi devices and bridges commonly report the
// Ethernet type too, so the wireless and cellular signs are looked at before arpEthernet can lead
// to wired, and the virtual types are sorted out within that branch.
InterfaceKind NetlinkPathMonitor::classifyInterface(const std::filesystem::path& netClassDir, const std::string& name,
                                                    unsigned flags) {
    if (flags & IFF_LOOPBACK) return InterfaceKind::loopback;
    // The name becomes a path component below, so one that could lead out of netClassDir is not
    // looked up.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return InterfaceKind::other;
    }
    const std::filesystem::path dir = netClassDir / name;
    int arpType = -1;
    {
        std::ifstream type(dir / "type");
        if (!(type >> arpType)) arpType = -1;
    }
    if (arpType == arpLoopback) return InterfaceKind::loopback;
    const std::string devtype = deviceType(dir);
    // With an error code passed in, exists() answers false on a failure instead of throwing.
    std::error_code ec;
    if (std::filesystem::exists(dir / "wireless", ec) || std::filesystem::exists(dir / "phy80211", ec) ||
        devtype == "wlan") {
        return InterfaceKind::wifi;
    }
    if (devtype == "wwan" || arpType == arpRawIP) return InterfaceKind::cellular;
    if (arpType == arpEthernet) {
        // Software switches, overlays and taps carry Ethernet frames without
        // being the machine's cable.
        static const std::set<std::string> virtualTypes = {"bridge", "vxlan", "geneve", "openvswitch", "wireguard"};
        if (virtualTypes.count(devtype) || std::filesystem::exists(dir / "tun_flags", ec)) return InterfaceKind::other;
        return InterfaceKind::wired;
    }
    return InterfaceKind::other;
}

NetworkPath NetlinkPathMonitor::currentPath(const std::filesystem::path& netClassDir) {
    return pathOf(InterfaceAddresses(), netClassDir);
}

// The handle a caller keeps; destroying it ends the watch. It may outlive the monitor, in which
// case the lock yields nothing and there is no entry to remove.
class NetlinkPathMonitor::NetlinkWatch : public NetworkPathMonitor::Watch {
public:
    NetlinkWatch(std::weak_ptr<NetlinkPathMonitor> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}
    ~NetlinkWatch() override {
        if (auto owner = owner_.lock()) owner->remove(id_);
    }

private:
    std::weak_ptr<NetlinkPathMonitor> owner_;
    uint64_t id_;
};

bool NetlinkPathMonitor::isUsable(const std::string& localAddress) {
    return usableOn(InterfaceAddresses(), localAddress);
}

std::shared_ptr<NetlinkPathMonitor> NetlinkPathMonitor::create() {
    // Nonblocking, because run() reads until recv has nothing more to give and would otherwise
    // hang there, deaf to the wake descriptor.
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return nullptr;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return nullptr;
    }
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        close(fd);
        return nullptr;
    }
    std::shared_ptr<NetlinkPathMonitor> monitor(new NetlinkPathMonitor(fd, wake));
    // The thread gets a raw pointer: a shared one would keep the monitor alive for as long as the
    // thread runs, and the destructor that ends the thread would never be reached.
    monitor->thread_ = std::thread([raw = monitor.get()] { raw->run(); });
    return monitor;
}

NetlinkPathMonitor::NetlinkPathMonitor(int netlinkFd, int wakeFd) : netlinkFd_(netlinkFd), wakeFd_(wakeFd) {}

NetlinkPathMonitor::~NetlinkPathMonitor() {
    // Makes the wake descriptor readable, which run() takes as the order to return from a poll
    // that has no timeout.
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // released from one of its own handlers
        } else {
            thread_.join();
        }
    }
    close(netlinkFd_);
    close(wakeFd_);
}

void NetlinkPathMonitor::run() {
    std::array<char, 16384> buffer{};
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{netlinkFd_, POLLIN, 0}, pollfd{wakeFd_, POLLIN, 0}};
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the notices, so shutdown wins when both descriptors are ready.
        if (fds[1].revents) return;
        bool changed = false;
        // Empties the socket first, so ten notices queued together cost one reevaluate() instead
        // of ten. Their content is never used, so a message cut short by the buffer size loses
        // nothing that matters.
        for (;;) {
            const ssize_t n = recv(netlinkFd_, buffer.data(), buffer.size(), 0);
            if (n < 0) {
                // ENOBUFS: notices were lost; look at everything again.
                if (errno == ENOBUFS) changed = true;
                break;
            }
            if (n == 0) break;
            changed = true;
        }
        if (changed) reevaluate();
    }
}

void NetlinkPathMonitor::reevaluate() {
    std::vector<std::pair<std::function<void(bool)>, bool>> reports;
    std::vector<std::function<void(const NetworkPath&)>> pathReports;
    const InterfaceAddresses interfaces;  // one read serves every watch
    NetworkPath path;
    {
        std::lock_guard guard(lock_);
        for (auto& [id, entry] : watches_) {
            const bool viable = usableOn(interfaces, entry.address);
            // Changes are reported, not states: a notice that leaves the address as usable as it
            // was calls no handler.
            if (viable != entry.viable) {
                entry.viable = viable;
                reports.emplace_back(entry.handler, viable);
            }
        }
        if (!pathWatches_.empty()) {
            path = pathOf(interfaces, "/sys/class/net");
            for (auto& [id, entry] : pathWatches_) {
                if (entry.last == path) continue;
                entry.last = path;
                pathReports.push_back(entry.handler);
            }
        }
    }
    // The handlers were copied out so that they run without lock_. One that adds a watch or
    // destroys one takes lock_ itself, and a std::mutex cannot be locked twice by the same thread.
    for (auto& [handler, viable] : reports) {
        if (handler) handler(viable);
    }
    for (auto& handler : pathReports) {
        if (handler) handler(path);
    }
}

std::unique_ptr<NetworkPathMonitor::Watch> NetlinkPathMonitor::watchPath(
    std::function<void(const NetworkPath&)> onPath) {
    const NetworkPath path = currentPath();
    uint64_t id;
    {
        std::lock_guard guard(lock_);
        id = ++nextID_;
        // The path is stored as the last one known, so reevaluate() stays silent until it differs
        // from what the caller is told here.
        pathWatches_[id] = PathEntry{onPath, path};
    }
    // This first report comes on the calling thread, before the caller has its handle; reports of
    // later changes come from the monitor's thread.
    if (onPath) onPath(path);
    return std::make_unique<NetlinkWatch>(weak_from_this(), id);
}

std::unique_ptr<NetworkPathMonitor::Watch> NetlinkPathMonitor::watch(const std::string& localAddress,
                                                                     std::function<void(bool)> onViability) {
    const bool viable = isUsable(localAddress);
    uint64_t id;
    {
        std::lock_guard guard(lock_);
        id = ++nextID_;
        watches_[id] = Entry{localAddress, onViability, viable};
    }
    // Handlers may take an address to be viable until told otherwise: one that is usable now gets
    // no call here, and the first report it can get later is false.
    if (!viable && onViability) onViability(false);
    return std::make_unique<NetlinkWatch>(weak_from_this(), id);
}

// Both maps draw their ids from one counter, so an id is in at most one of them and erasing it
// from the other does nothing.
void NetlinkPathMonitor::remove(uint64_t id) {
    std::lock_guard guard(lock_);
    watches_.erase(id);
    pathWatches_.erase(id);
}

InterfaceKind NetlinkPathMonitor::interfaceKind(const std::string& localAddress) const {
    auto [name, flags] = InterfaceAddresses().find(localAddress);
    if (name.empty()) return InterfaceKind::other;
    return classifyInterface("/sys/class/net", name, flags);
}

}  // namespace tavelo::platform
