// The real Avahi advertiser, seen from "another host": two network namespaces
// with their own dbus-daemon and avahi-daemon (tests/scripts/avahi_netns.sh).
// The daemons never run in the machine's own network namespace.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/net/BonjourBridge.h"
#include "core/net/BonjourTXT.h"
#include "core/net/NetworkTransport.h"
#include "base/runtime/VirtualScheduler.h"
#include "platform/linux/AvahiBonjourAdvertiser.h"
#include "support/TestEnvironment.h"

namespace tavelo::platform {
namespace {

struct CommandResult {
    int status = -1;
    std::string output;
};

CommandResult run(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer{};
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string shellQuoted(const std::string& s) { return "'" + s + "'"; }

// Brings the two namespaces up and always takes them down again.
class NetnsPair {
public:
    NetnsPair() : script_((test::sourceDir() / "tests/scripts/avahi_netns.sh").string()) {
        // The daemons outlive the script that starts them; as their subreaper this
        // process can reap them after "down" instead of leaving zombies behind.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        auto up = run("bash " + shellQuoted(script_) + " up " + shellQuoted(dir_.path().string()));
        std::istringstream lines(up.output);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("BUS_A=", 0) == 0) busA_ = line.substr(6);
        }
        ok_ = up.status == 0 && !busA_.empty();
    }
    ~NetnsPair() {
        run("bash " + shellQuoted(script_) + " down " + shellQuoted(dir_.path().string()));
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    bool ok() const { return ok_; }
    const std::string& busA() const { return busA_; }
    // What the script started: the namespaces' names and the daemons' process ids.
    std::vector<std::string> namespaces() const { return listed("NAMESPACES"); }
    std::vector<std::string> daemons() const {
        auto pids = listed("DBUS_PIDS");
        for (auto& pid : listed("AVAHI_PIDS")) pids.push_back(pid);
        return pids;
    }
    bool publishFromB(const std::string& name, const std::string& type, uint16_t port) {
        return run("bash " + shellQuoted(script_) + " publish " + shellQuoted(dir_.path().string()) + " " +
                   shellQuoted(name) + " " + type + " " + std::to_string(port))
                   .status == 0;
    }
    CommandResult browse(const std::string& type) {
        return run("bash " + shellQuoted(script_) + " browse " + shellQuoted(dir_.path().string()) + " " + type);
    }

private:
    // The last value of a NAME="a b c" line of the script's state file, split.
    std::vector<std::string> listed(const std::string& name) const {
        std::ifstream in(dir_.path() / "state");
        std::string line, value;
        while (std::getline(in, line)) {
            if (line.rfind(name + "=\"", 0) == 0 && line.size() > name.size() + 2) {
                value = line.substr(name.size() + 2, line.size() - name.size() - 3);
            }
        }
        std::vector<std::string> items;
        std::istringstream words(value);
        for (std::string word; words >> word;) items.push_back(word);
        return items;
    }

    // Under /tmp, not the build tree: the daemons' unprivileged user must reach the bus sockets.
    class WorkDir {
    public:
        WorkDir() {
            std::string pattern = (std::filesystem::temp_directory_path() / "tavelo-mdns-XXXXXX").string();
            if (mkdtemp(pattern.data())) path_ = pattern;
        }
        ~WorkDir() {
            std::error_code ec;
            if (!path_.empty()) std::filesystem::remove_all(path_, ec);
        }
        const std::filesystem::path& path() const { return path_; }

    private:
        std::filesystem::path path_;
    };
    WorkDir dir_;
    std::string script_;
    std::string busA_;
    bool ok_ = false;
};

// The advertiser side runs in a child process of its own: the D-Bus library
// reads the bus address once per process, so the child's first use of the bus
// is the namespace's bus. Returns a description of what went wrong, or nothing.
std::string advertiseAndLook(NetnsPair& pair) {
    std::string problems;
    auto problem = [&problems](const std::string& text) { problems += text + "\n"; };
    if (setenv("DBUS_SYSTEM_BUS_ADDRESS", pair.busA().c_str(), 1) != 0) return "setenv failed";

    auto advertiser = AvahiBonjourAdvertiser::create();
    if (!advertiser) return "no advertiser";
    auto scheduler = VirtualScheduler::create();
    boost::asio::io_context io;
    auto server = TCPServer::create(std::nullopt, scheduler->makeQueue("tavelo.server"),
                                    LanPlatform{io, nullptr, advertiser});
    const HostAdvertisement ad{15, "Tavelo Test Host", "Mac14,2", HostPairState::required, "0123456789abcdef"};
    server->advertise(ad, "Tavelo Test Host");
    server->start();

    // Bounded wait for the daemon to confirm the publication.
    AdvertisingStatus status;
    test::eventually([&] {
        status = server->advertisingStatus().value_or(AdvertisingStatus{});
        return status.kind == AdvertisingStatus::Kind::advertising;
    });
    if (status.kind != AdvertisingStatus::Kind::advertising) return "not advertised: " + status.text;

    // From the other namespace, with avahi's own browser.
    const auto found = pair.browse("_tavelo._tcp");
    if (found.status != 0) problem("avahi-browse found nothing: " + found.output);
    // =;iface;IPv4;name;type;domain;host;address;port;"k=v" ...
    std::string line;
    std::istringstream lines(found.output);
    bool seen = false;
    bool atAddressAndPort = false;
    while (std::getline(lines, line)) {
        if (line.find(";_tavelo._tcp;local;") == std::string::npos) continue;
        if (line.find("Tavelo\\032Test\\032Host") == std::string::npos) continue;
        seen = true;
        // Every resolved line carries the whole TXT record; one of them the host's address and port.
        if (line.find(";10.231.77.1;" + std::to_string(*server->port()) + ";") != std::string::npos) {
            atAddressAndPort = true;
        }
        for (const auto& [key, value] : ad.txtDictionary()) {
            if (line.find("\"" + key + "=" + value + "\"") == std::string::npos) problem("no " + key + " in " + line);
        }
    }
    if (!seen) problem("service not in: " + found.output);
    if (seen && !atAddressAndPort) problem("not at 10.231.77.1 port " + std::to_string(*server->port()) + ": " + found.output);

    // The deck's browser over the real avahi client, on the advertiser's daemon.
    std::mutex lock;
    std::vector<HostBrowser::Found> hosts;
    auto browser = std::make_shared<HostBrowser>(scheduler->makeQueue("deck.browse"),
                                                 std::make_shared<AvahiBonjourBrowsing>());
    browser->setOnChange([&](std::vector<HostBrowser::Found> list) {
        std::lock_guard guard(lock);
        hosts = std::move(list);
    });
    browser->start();
    const bool listed = test::eventually([&] {
        scheduler->runUntilIdle();
        std::lock_guard guard(lock);
        for (const auto& host : hosts) {
            if (host.advertisement == ad && host.endpoint.port == *server->port()) return true;
        }
        return false;
    });
    if (!listed) problem("HostBrowser did not list the host");
    browser->stop();
    scheduler->runUntilIdle();

    server->stop();
    scheduler->runUntilIdle();
    return problems;
}

TEST(AvahiNetns, AdvertisedServiceIsFoundFromAnotherNamespace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (run("ip netns list").status != 0) GTEST_SKIP() << "ip netns is not available";

    std::vector<std::string> namespaces, daemons;
    {
        NetnsPair pair;
        ASSERT_TRUE(pair.ok()) << "the namespaces and daemons did not come up";
        namespaces = pair.namespaces();
        daemons = pair.daemons();
        EXPECT_EQ(namespaces.size(), 2u);
        EXPECT_EQ(daemons.size(), 4u);  // a dbus-daemon and an avahi-daemon on each side
        EXPECT_EXIT(
            {
                const std::string problems = advertiseAndLook(pair);
                std::fprintf(stderr, "%s", problems.c_str());
                std::_Exit(problems.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
    // Nothing is left behind: no namespace, no daemon.
    const std::string left = run("ip netns list").output;
    for (const auto& name : namespaces) EXPECT_EQ(left.find(name), std::string::npos) << name;
    for (const auto& pid : daemons) EXPECT_FALSE(std::filesystem::exists("/proc/" + pid)) << "process " << pid;
}

// In a child process, as above: publish under a name another host already holds.
std::string publishUnderATakenName(NetnsPair& pair) {
    if (setenv("DBUS_SYSTEM_BUS_ADDRESS", pair.busA().c_str(), 1) != 0) return "setenv failed";
    auto advertiser = AvahiBonjourAdvertiser::create();
    if (!advertiser) return "no advertiser";
    auto publication = advertiser->publish(
        BonjourService{"Tavelo Test Host", "_tavelo._tcp", 52525, HostAdvertisement{}.txtDictionary()},
        [](const AdvertisingStatus&) {});
    AdvertisingStatus status;
    test::eventually([&] {
        status = publication->status();
        return status.kind == AdvertisingStatus::Kind::advertising;
    });
    if (status.kind != AdvertisingStatus::Kind::advertising) return "not advertised: " + status.text;
    if (status.publishedName != "Tavelo Test Host #2") return "published as " + status.publishedName;
    // The other host's own service may resolve first: look a few times.
    std::string seen;
    for (int i = 0; i < 5; ++i) {
        seen = pair.browse("_tavelo._tcp").output;
        if (seen.find("Tavelo\\032Test\\032Host\\032\\0352;") != std::string::npos) return {};
    }
    return "renamed service not seen from B: " + seen;
}

TEST(AvahiNetns, NameTakenOnTheNetworkMovesToAnAlternative) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    if (run("ip netns list").status != 0) GTEST_SKIP() << "ip netns is not available";

    NetnsPair pair;
    ASSERT_TRUE(pair.ok()) << "the namespaces and daemons did not come up";
    ASSERT_TRUE(pair.publishFromB("Tavelo Test Host", "_tavelo._tcp", 4000));
    EXPECT_EXIT(
        {
            const std::string problem = publishUnderATakenName(pair);
            std::fprintf(stderr, "%s", problem.c_str());
            std::_Exit(problem.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavelo::platform
