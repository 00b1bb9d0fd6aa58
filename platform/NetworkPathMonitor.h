#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavelo::platform {

// Which kind of network interface carries a connection.
enum class InterfaceKind { other, wired, wifi, cellular, loopback };

// The machine's network path as a whole: whether it can reach anything, and
// the kinds of the interfaces it would use.
struct NetworkPath {
    bool satisfied = false;
    std::vector<InterfaceKind> interfaces;  // each kind at most once

    bool usesInterfaceType(InterfaceKind kind) const {
        return std::find(interfaces.begin(), interfaces.end(), kind) != interfaces.end();
    }
    bool operator==(const NetworkPath&) const = default;
};

// Tells whether the network path of a connection is still usable: the local
// address the connection uses is still assigned to an interface that is up.
class NetworkPathMonitor {
public:
    // Watching lasts as long as this object does.
    class Watch {
    public:
        virtual ~Watch() = default;
    };

    virtual ~NetworkPathMonitor() = default;

    // Calls `onViability` (from any thread) each time the path from
    // `localAddress` (a literal IPv4 or IPv6 address) turns unusable or usable
    // again. A path starts out usable; when it is not usable at the time of the
    // call, the first report comes at once.
    virtual std::unique_ptr<Watch> watch(const std::string& localAddress,
                                         std::function<void(bool viable)> onViability) = 0;

    // The kind of interface that holds `localAddress`; `other` when none does.
    virtual InterfaceKind interfaceKind(const std::string& localAddress) const = 0;

    // Calls `onPath` with the current path of the whole machine at once, then
    // (from any thread) each time it changes, until the watch is released.
    virtual std::unique_ptr<Watch> watchPath(std::function<void(const NetworkPath&)> onPath) = 0;
};

}  // namespace tavelo::platform
