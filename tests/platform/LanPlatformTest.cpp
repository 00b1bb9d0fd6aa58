#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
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
        std::optional<std::string> content;  // empty: no file
        std::string expected;
    };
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
    auto loopbackWatch = monitor->watch("127.0.0.1", [&](bool v) { loopbackReports.push_back(v); });
    EXPECT_TRUE(loopbackReports.empty());
    // 192.0.2.0/24 is reserved for documentation: no interface here holds it.
    std::vector<bool> reports;
    auto watch = monitor->watch("192.0.2.77", [&](bool v) { reports.push_back(v); });
    EXPECT_EQ(reports, std::vector<bool>{false});
    EXPECT_EQ(monitor->interfaceKind("127.0.0.1"), InterfaceKind::other);
}

// In a child process with a network namespace of its own: a link-local IPv6
// address, written with its scope as connections report it, on one end of a veth pair.
std::string watchScopedLinkLocal() {
    if (unshare(CLONE_NEWNET) != 0) return "unshare failed";
    if (std::system("ip link add tavelo0 type veth peer name tavelo1 && ip link set tavelo1 up && "
                    "ip link set tavelo0 up && ip addr add fe80::7a:1/64 dev tavelo0 nodad") != 0) {
        return "cannot set up the veth pair";
    }
    auto monitor = NetlinkPathMonitor::create();
    if (!monitor) return "no monitor";
    std::string problems;
    const std::string index = std::to_string(if_nametoindex("tavelo0"));
    for (const std::string& address : std::vector<std::string>{"fe80::7a:1%tavelo0", "fe80::7a:1%" + index, "fe80::7a:1"}) {
        if (!NetlinkPathMonitor::isUsable(address)) problems += address + " not usable\n";
    }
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
    if (std::system("ip link set tavelo0 down") != 0) return problems + "cannot take the interface down";
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard guard(lock);
            if (!reports.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard guard(lock);
    if (reports != std::vector<bool>{false}) problems += "the interface going down was not reported\n";
    return problems;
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
    if (setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1) != 0) return "setenv failed";
    auto advertiser = AvahiBonjourAdvertiser::create();
    if (!advertiser) return "no advertiser";
    auto publication = advertiser->publish(BonjourService{"Studio", "_tavelo._tcp", 52525, {{"v", "15"}}},
                                           [](const AdvertisingStatus&) {});
    // The client settles on its event thread; give it a bounded moment.
    AdvertisingStatus status = publication->status();
    for (int i = 0; i < 200 && status.kind != AdvertisingStatus::Kind::unavailable; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        status = publication->status();
    }
    if (status.kind != AdvertisingStatus::Kind::unavailable) return "not unavailable: " + status.text;
    if (status.text.find("not advertised") == std::string::npos) return "unclear status: " + status.text;

    std::atomic<bool> waiting{false};
    auto session = AvahiBonjourBrowsing().browse(
        "_tavelo._tcp", [](std::vector<BonjourBrowseResult>) {},
        [&](BonjourBrowsing::State state, std::string) { waiting = waiting || state == BonjourBrowsing::State::waiting; });
    for (int i = 0; i < 200 && !waiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!waiting) return "browser not waiting";
    return {};
}

TEST(AvahiBonjourAdvertiser, WithoutADaemonTheHostRunsOnUnadvertised) {
    // A bus address where nothing listens: never the machine's own bus.
    test::TempDir dir;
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
