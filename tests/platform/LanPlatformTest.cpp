/*
 * Exercises the Linux LAN support against real kernel and D-Bus behaviour: the hardware model
 * name, the network path monitor, and Avahi publishing and browsing when no daemon answers. Checks
 * that need their own namespaces or a changed environment live in helper functions that run inside
 * an EXPECT_EXIT child, so the test process itself stays unchanged. Each helper returns a
 * description of what went wrong; the child prints it to stderr and exits with 0 if it is empty,
 * otherwise 1. Monitor and Avahi results can arrive on other threads, so the helpers poll for them
 * with a bounded wait.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/linux/AvahiBonjourAdvertiser.h"
#include "platform/linux/LinuxHardwareModel.h"
#include "platform/linux/NetlinkPathMonitor.h"
#include "support/TestEnvironment.h"

namespace tavelo::platform {
namespace {

TEST(LinuxHardwareModel, ProductNameOrFallback) {
    test::TempDir dir;
    struct Case {
        // No value and an empty string are different cases: the first leaves the file absent, the
        // second creates it with no content. Both must give the fallback.
        std::optional<std::string> content;  // empty: no file
        std::string expected;
    };
    // Surrounding whitespace is trimmed but inner spaces and punctuation stay. Names that are
    // blank after trimming, and the firmware's filler text, count as no name.
    const std::vector<Case> cases = {
        {"ThinkPad X1 Carbon Gen 11\n", "ThinkPad X1 Carbon Gen 11"},
        {"  Standard PC (Q35 + ICH9, 2009)  \n", "Standard PC (Q35 + ICH9, 2009)"},
        {"   \n", "Linux"},
        {"", "Linux"},
        {"To be filled by O.E.M.\n", "Linux"},
        {std::nullopt, "Linux"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh file name for each case, so the case without a file cannot pick up what an
        // earlier one wrote.
        const auto path = dir.path() / ("product_name_" + std::to_string(n++));
        if (c.content) std::ofstream(path) << *c.content;
        EXPECT_EQ(LinuxHardwareModel(path).modelIdentifier(), c.expected) << c.content.value_or("<none>");
    }
}

TEST(NetlinkPathMonitor, LoopbackIsUsableAndAMissingAddressIsNot) {
    auto monitor = NetlinkPathMonitor::create();
    ASSERT_TRUE(monitor);
    EXPECT_TRUE(NetlinkPathMonitor::isUsable("127.0.0.1"));
    std::vector<bool> loopbackReports;
    // A watch on an address that is already usable reports nothing at the start; the callback is
    // for departures from that state.
    auto loopbackWatch = monitor->watch("127.0.0.1", [&](bool v) { loopbackReports.push_back(v); });
    EXPECT_TRUE(loopbackReports.empty());
    // 192.0.2.0/24 is reserved for documentation: no interface here holds it.
    std::vector<bool> reports;
    auto watch = monitor->watch("192.0.2.77", [&](bool v) { reports.push_back(v); });
    // Checked without waiting: an address that is missing from the outset is reported as false
    // before watch returns.
    EXPECT_EQ(reports, std::vector<bool>{false});
    EXPECT_EQ(monitor->interfaceKind("127.0.0.1"), InterfaceKind::loopback);
    EXPECT_EQ(monitor->interfaceKind("192.0.2.77"), InterfaceKind::other);
}

// Interfaces as their sysfs folders describe them.
TEST(NetlinkPathMonitor, InterfacesAreClassifiedFromTheirSysfsFolder) {
    test::TempDir dir;
    struct Case {
        std::string name;
        std::optional<int> type;  // empty: no type file
        std::string devtype;      // DEVTYPE of uevent; empty: none
        std::vector<std::string> entries;
        unsigned flags;
        InterfaceKind expected;
    };
    // The type number alone does not settle the kind: type 1 appears here as wired, wifi, cellular
    // and other. The folder's entries and DEVTYPE separate them, so a vlan stays wired while a
    // bridge, a vxlan or a tap is other. lo2 has no type file and is recognised by its flag alone;
    // gone0 has neither and falls back to other.
    const std::vector<Case> cases = {
        {"eth0", 1, "", {"device"}, 0, InterfaceKind::wired},
        {"veth0", 1, "", {}, 0, InterfaceKind::wired},
        {"enp0s31f6.7", 1, "vlan", {}, 0, InterfaceKind::wired},
        {"wlan0", 1, "", {"wireless"}, 0, InterfaceKind::wifi},
        {"wlp2s0", 1, "", {"phy80211"}, 0, InterfaceKind::wifi},
        {"wlx0", 1, "wlan", {}, 0, InterfaceKind::wifi},
        {"wwan0", 1, "wwan", {}, 0, InterfaceKind::cellular},
        {"rmnet_data0", 519, "", {}, 0, InterfaceKind::cellular},
        {"lo", 772, "", {}, 0, InterfaceKind::loopback},
        {"lo2", std::nullopt, "", {}, IFF_LOOPBACK, InterfaceKind::loopback},
        {"docker0", 1, "bridge", {"bridge"}, 0, InterfaceKind::other},
        {"vxlan4", 1, "vxlan", {}, 0, InterfaceKind::other},
        {"tap0", 1, "", {"tun_flags"}, 0, InterfaceKind::other},
        {"tun0", 65534, "", {"tun_flags"}, 0, InterfaceKind::other},
        {"ppp0", 512, "", {}, 0, InterfaceKind::other},
        {"gone0", std::nullopt, "", {}, 0, InterfaceKind::other},
    };
    for (const auto& c : cases) {
        const auto folder = dir.path() / c.name;
        std::filesystem::create_directories(folder);
        if (c.type) std::ofstream(folder / "type") << *c.type << "\n";
        std::ofstream uevent(folder / "uevent");
        if (!c.devtype.empty()) uevent << "DEVTYPE=" << c.devtype << "\n";
        uevent << "INTERFACE=" << c.name << "\nIFINDEX=7\n";
        // Closed explicitly because the stream would otherwise still hold its text in the buffer
        // when the classifier reads the file.
        uevent.close();
        for (const auto& entry : c.entries) {
            // tun_flags is created as a file with content, while the remaining entries are
            // folders.
            if (entry == "tun_flags") {
                std::ofstream(folder / entry) << "0x1002\n";
            } else {
                std::filesystem::create_directories(folder / entry);
            }
        }
        EXPECT_EQ(NetlinkPathMonitor::classifyInterface(dir.path(), c.name, c.flags), c.expected) << c.name;
    }
    // This path leads back to the eth0 folder made above, which classifies as wired under its
    // plain name. Getting other shows that a name with path parts is not followed.
    EXPECT_EQ(NetlinkPathMonitor::classifyInterface(dir.path(), "../" + dir.path().filename().string() + "/eth0", 0),
              InterfaceKind::other);
    EXPECT_EQ(NetlinkPathMonitor::classifyInterface(dir.path(), "", 0), InterfaceKind::other);
}

// In a child process with a network namespace of its own: a link-local IPv6
// address, written with its scope as connections report it, on one end of a veth pair.
std::string watchScopedLinkLocal() {
    // Needs root, which the calling test checks first. It must come before the monitor is created,
    // because sockets and threads belong to the namespace they are made in.
    if (unshare(CLONE_NEWNET) != 0) return "unshare failed";
    // Both ends are brought up since a veth end has carrier only while its peer is up. With nodad
    // the address skips duplicate address detection and is usable at once instead of staying
    // tentative for a while.
    if (std::system("ip link add tavelo0 type veth peer name tavelo1 && ip link set tavelo1 up && "
                    "ip link set tavelo0 up && ip addr add fe80::7a:1/64 dev tavelo0 nodad") != 0) {
        return "cannot set up the veth pair";
    }
    auto monitor = NetlinkPathMonitor::create();
    if (!monitor) return "no monitor";
    std::string problems;
    const std::string index = std::to_string(if_nametoindex("tavelo0"));
    // The scope may be an interface name, its numeric index, or be left out.
    for (const std::string& address : std::vector<std::string>{"fe80::7a:1%tavelo0", "fe80::7a:1%" + index, "fe80::7a:1"}) {
        if (!NetlinkPathMonitor::isUsable(address)) problems += address + " not usable\n";
    }
    // In turn: the right address on the wrong interface, an address nobody holds, an empty scope,
    // and an interface that does not exist.
    for (const std::string& address :
         std::vector<std::string>{"fe80::7a:1%lo", "fe80::7a:2%tavelo0", "fe80::7a:1%", "fe80::7a:1%nosuchif"}) {
        if (NetlinkPathMonitor::isUsable(address)) problems += address + " usable\n";
    }
    std::mutex lock;
    std::vector<bool> reports;
    auto watch = monitor->watch("fe80::7a:1%tavelo0", [&](bool viable) {
        std::lock_guard guard(lock);
        reports.push_back(viable);
    });
    // Nothing is expected before this point, as the address was usable when the watch began. The
    // first report must therefore come from the interface going down.
    if (std::system("ip link set tavelo0 down") != 0) return problems + "cannot take the interface down";
    test::eventually([&] {
        std::lock_guard guard(lock);
        return !reports.empty();
    });
    // Declared after the watch, so the lock is released before the watch is destroyed, and a
    // callback waiting for it at that moment can finish.
    std::lock_guard guard(lock);
    if (reports != std::vector<bool>{false}) problems += "the interface going down was not reported\n";
    return problems;
}

// In a child process with network and mount namespaces of its own (sysfs
// mounted again, so it describes this namespace's interfaces): the machine's
// path as addresses come and go on a veth pair and a bridge.
std::string followMachinePath() {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return "unshare failed";
    // Mount changes could otherwise propagate out of this namespace, and the unmount of /sys below
    // would then affect the whole machine.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make mounts private";
    // The detaching unmount also takes away whatever is mounted beneath /sys, where a plain one
    // would fail as busy.
    if (umount2("/sys", MNT_DETACH) != 0 || mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
        return "cannot mount sysfs";
    }
    if (std::system("ip link set lo up && ip link add tvp0 type veth peer name tvp1 && ip link set tvp1 up && "
                    "ip link set tvp0 up && ip link add tvb0 type bridge && ip link set tvb0 up") != 0) {
        return "cannot set up the interfaces";
    }
    auto monitor = NetlinkPathMonitor::create();
    if (!monitor) return "no monitor";
    std::mutex lock;
    std::vector<NetworkPath> reports;
    auto watch = monitor->watchPath([&](const NetworkPath& path) {
        std::lock_guard guard(lock);
        reports.push_back(path);
    });
    // Waits (bounded) until the latest report is `want`.
    auto expect = [&](const NetworkPath& want, const std::string& step) -> std::string {
        // Looks at the latest report alone, so intermediate paths on the way to the wanted one are
        // accepted.
        const bool reported = test::eventually([&] {
            std::lock_guard guard(lock);
            return !reports.empty() && reports.back() == want;
        });
        return reported ? std::string() : "no report of the path after " + step + "\n";
    };
    std::string problems;
    // Only loopback and link-local IPv6 addresses: nothing reaches another machine.
    problems += expect(NetworkPath{false, {}}, "start");
    // Each path differs from the one before it, so a report left over from the previous step
    // cannot satisfy the next wait. With tvp1 down, tvp0 still has its address but the path is
    // gone: an address without carrier is not enough.
    const std::vector<std::pair<std::string, NetworkPath>> steps = {
        {"ip addr add 10.9.0.1/24 dev tvp0", {true, {InterfaceKind::wired}}},
        {"ip addr add 10.9.1.1/24 dev tvb0", {true, {InterfaceKind::wired, InterfaceKind::other}}},
        {"ip addr del 10.9.1.1/24 dev tvb0", {true, {InterfaceKind::wired}}},
        {"ip link set tvp1 down", {false, {}}},  // the cable's other end: no carrier
        {"ip link set tvp1 up", {true, {InterfaceKind::wired}}},
        {"ip addr del 10.9.0.1/24 dev tvp0", {false, {}}},
    };
    for (const auto& [command, path] : steps) {
        // A failed command ends the run because later steps build on its result, whereas a missing
        // report is noted and the steps go on.
        if (std::system(command.c_str()) != 0) return problems + "failed: " + command;
        problems += expect(path, command);
        if (command == "ip addr add 10.9.0.1/24 dev tvp0") {
            if (monitor->interfaceKind("10.9.0.1") != InterfaceKind::wired) problems += "10.9.0.1 not wired\n";
            if (monitor->interfaceKind("127.0.0.1") != InterfaceKind::loopback) problems += "lo not loopback\n";
        }
    }
    std::lock_guard guard(lock);
    // The waits above would not notice repeats, so the full history is checked here: neighbouring
    // reports must differ.
    for (size_t i = 1; i < reports.size(); ++i) {
        if (reports[i] == reports[i - 1]) problems += "a path was reported twice in a row\n";
    }
    return problems;
}

TEST(NetlinkPathMonitor, TheMachinePathFollowsAddressesAndCarrierWithTheKindsOfItsInterfaces) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    // The namespaces are left in the forked child and vanish with it. _Exit skips static
    // destructors and exit handlers inherited from the test process, and the empty pattern accepts
    // any stderr text.
    EXPECT_EXIT(
        {
            const std::string problems = followMachinePath();
            std::fprintf(stderr, "%s", problems.c_str());
            std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(NetlinkPathMonitor, ScopedLinkLocalAddressIsFollowedOnItsInterface) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    EXPECT_EXIT(
        {
            const std::string problems = watchScopedLinkLocal();
            std::fprintf(stderr, "%s", problems.c_str());
            std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// In a child process: the D-Bus library reads the bus address once per process.
std::string publishWithoutDaemon(const std::string& bus) {
    // Set before the first use of the bus, and with overwriting on, so that an address inherited
    // from the environment does not win.
    if (setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1) != 0) return "setenv failed";
    auto advertiser = AvahiBonjourAdvertiser::create();
    if (!advertiser) return "no advertiser";
    // Publishing still yields a handle when no daemon can be reached; the failure shows up later
    // in its status.
    auto publication = advertiser->publish(BonjourService{"Studio", "_tavelo._tcp", 52525, {{"v", "15"}}},
                                           [](const AdvertisingStatus&) {});
    // The client settles on its event thread; give it a bounded while.
    AdvertisingStatus status;
    test::eventually([&] {
        status = publication->status();
        return status.kind == AdvertisingStatus::Kind::unavailable;
    });
    if (status.kind != AdvertisingStatus::Kind::unavailable) return "not unavailable: " + status.text;
    if (status.text.find("not advertised") == std::string::npos) return "unclear status: " + status.text;

    // Atomic because the state callback may run on another thread. It latches: once waiting has
    // been seen, a later state does not clear it.
    std::atomic<bool> waiting{false};
    // The browsing object is a temporary that is gone after this statement, so the session has to
    // keep working without it.
    auto session = AvahiBonjourBrowsing().browse(
        "_tavelo._tcp", [](std::vector<BonjourBrowseResult>) {},
        [&](BonjourBrowsing::State state, std::string) { waiting = waiting || state == BonjourBrowsing::State::waiting; });
    if (!test::eventually([&] { return waiting.load(); })) return "browser not waiting";
    return {};
}

TEST(AvahiBonjourAdvertiser, WithoutADaemonTheHostRunsOnUnadvertised) {
    // A bus address where nothing listens: never the machine's own bus.
    test::TempDir dir;
    // The socket path lies in a fresh folder and is never created, so connecting fails. The
    // variable is set in the child, which leaves the test process's own environment as it was.
    const std::string bus = "unix:path=" + (dir.path() / "no-bus").string();
    EXPECT_EXIT(
        {
            const std::string problem = publishWithoutDaemon(bus);
            std::fprintf(stderr, "%s", problem.c_str());
            std::_Exit(problem.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavelo::platform
