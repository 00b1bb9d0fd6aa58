// Transport recovery on a real network: the host runs in network and mount
// namespaces of its own (a child process; sysfs mounted again so that the
// netlink monitor classifies this namespace's interfaces), the deck in a second
// namespace at the other end of a veth pair. The namespaces are made here and
// removed by name; no traffic leaves them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "LanDeck.h"
#include "host/session/LoopbackHost.h"
#include "platform/linux/NetlinkPathMonitor.h"

namespace tavelo {
namespace {

constexpr const char* hostAddress = "10.233.0.1";

// The command goes through a shell and its output is thrown away. Only exit status 0 counts as
// success, so a missing tool looks the same as a failing command.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The host's side, in the child process. Returns what went wrong, or nothing.
std::string hostSide(const std::string& deckNamespace, const std::filesystem::path& dir) {
    // This must come before other threads are started: a thread made later inherits the new
    // namespaces, one made earlier would stay in the old ones.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return "unshare failed";
    // Without private propagation, the unmount and mount of /sys below could spread to the mount
    // namespace this one was copied from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make mounts private";
    // A sysfs mount shows the network devices of the namespace it was mounted in, so the inherited
    // one would list the wrong interfaces. MNT_DETACH lets the unmount succeed although /sys has
    // other mounts beneath it.
    if (umount2("/sys", MNT_DETACH) != 0 || mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
        return "cannot mount sysfs";
    }
    const std::string inDeck = "ip -n " + deckNamespace + " ";
    // The peer end is created directly inside the deck's namespace, and the veth has a carrier
    // only once both ends are up. The chain stops at the first command that fails. The bridge tvb0
    // gets no address yet.
    if (!run("ip link set lo up") || !run("ip link add tvh0 type veth peer name tvd0 netns " + deckNamespace) ||
        !run("ip addr add " + std::string(hostAddress) + "/24 dev tvh0") || !run("ip link set tvh0 up") ||
        !run(inDeck + "link set lo up") || !run(inDeck + "addr add 10.233.0.2/24 dev tvd0") ||
        !run(inDeck + "link set tvd0 up") || !run("ip link add tvb0 type bridge") || !run("ip link set tvb0 up")) {
        return "cannot set up the interfaces";
    }

    // The deck's sockets are made on a thread that lives in the deck's namespace.
    const int deckNs = open(("/run/netns/" + deckNamespace).c_str(), O_RDONLY | O_CLOEXEC);
    if (deckNs < 0) return "cannot open the deck's namespace";
    boost::asio::io_context deckIo;
    // Keeps deckIo.run() from returning while there are no sockets to wait for.
    auto deckWork = boost::asio::make_work_guard(deckIo);
    std::atomic<bool> deckInNamespace{false};
    std::thread deckThread([&] {
        // setns moves only the calling thread, so the rest of the process stays in the host's
        // namespace. If it fails the loop is never run, and the flag is checked further down.
        deckInNamespace = setns(deckNs, CLONE_NEWNET) == 0;
        if (deckInNamespace) deckIo.run();
    });
    // Runs on every early return too, where destroying a thread that is still joinable would
    // terminate the process. It is declared before the decks, so they are destroyed while their io
    // loop is still running.
    struct Join {
        std::function<void()> stop;
        ~Join() { stop(); }
    } join{[&] {
        // The descriptor is closed last, because the thread may still be about to pass it to
        // setns.
        deckWork.reset();
        deckIo.stop();
        if (deckThread.joinable()) deckThread.join();
        close(deckNs);
    }};

    boost::asio::io_context io;
    // Delays run on virtual time while sockets and netlink events are real, so each wait below has
    // to drive both the io context and the scheduler.
    auto scheduler = VirtualScheduler::create();
    auto monitor = platform::NetlinkPathMonitor::create();
    if (!monitor) return "no netlink monitor";
    auto advertiser = std::make_shared<platform::SimBonjourAdvertiser>();
    auto dataFolder = std::make_shared<platform::FixedDataFolder>(dir);
    auto log = HostDiagnosticLog::create(*dataFolder, *scheduler);
    HostEnvironment env = test::simulatedHostEnvironment(
        scheduler, 5, dataFolder, log, std::make_shared<test::RecordingHostServiceFactory>(std::make_shared<test::CallLog>()));
    // One monitor serves both the LAN network and the controller's recovery, so both follow the
    // same interfaces.
    env.lanNetwork = std::make_shared<AsioHostLanNetwork>(LanPlatform{io, monitor, advertiser});
    env.networkPaths = monitor;
    auto controller = HostController::create(env);

    std::string problems;
    // Failed checks are collected here so that later steps still run; a plain return is kept for
    // failures that leave nothing to go on with.
    auto problem = [&](const std::string& text) { problems += text + "\n"; };
    auto pump = [&](const std::function<bool()>& done) { return test::lan::pumpUntil(io, *scheduler, done); };
    auto settle = [&] { test::lan::settle(io, *scheduler); };
    // Settles first so that queued log lines reach the file, then reads the whole log again. The
    // result therefore grows over the test. The 11 is the length of "[recovery] " with its space.
    auto recoveryLines = [&] {
        settle();
        std::ifstream in(dir / "TaveloHost" / "host.log");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find("[recovery] ");
            if (at != std::string::npos) out.push_back(line.substr(at + 11));
        }
        return out;
    };
    auto path = [&] { return controller->transportRecovery().lastNetworkPathSnapshot().value_or(NetworkPathSnapshot{}); };
    // Exactly one announced service is required, so a stale advertisement left behind by a rebuild
    // fails this as surely as a missing one.
    auto listening = [&] {
        const auto services = advertiser->announced();
        return controller->lanPresence().listener() && controller->lanPresence().listener()->port() == TCPServer::lanPort &&
               services.size() == 1 && services[0].type == "_tavelo._tcp" && services[0].port == TCPServer::lanPort;
    };
    auto deckQueue = scheduler->makeQueue("deck");

    controller->start();
    if (!pump([&] { return controller->lanPresence().udpPort() != 0 && listening(); })) return "the host did not come up";
    // The bridge is up but has no address, so only the veth's wired bit is expected.
    if (!pump([&] { return path() == NetworkPathSnapshot{true, NetworkPathSnapshot::wired}; })) {
        problem("start: path is " + path().diagnosticDescription());
    }
    if (!deckInNamespace) return "the deck's thread could not enter its namespace";

    auto deck = std::make_unique<test::LanDeck>(hostAddress, TCPServer::lanPort, deckQueue, *scheduler, deckIo);
    if (!pump([&] { return deck->ready() && controller->activeChannel(); })) return "the deck did not connect";
    deck->hello("Namespace iPad");
    if (!pump([&] { return deck->helloAck().has_value() && controller->pairingInProgress(); })) return "no Hello";
    deck->pair(controller->snapshot()->pin);
    if (!pump([&] { return deck->paired() && controller->snapshot()->connectedDevice.has_value(); })) {
        return "the deck did not pair";
    }
    // Kept for an identity check: a deck that had dropped and reconnected would have a different
    // channel.
    const auto channel = controller->activeChannel();

    // An address comes and goes on another interface (a bridge: "other"): two
    // partial rebuilds, the deck stays connected.
    const std::vector<std::pair<std::string, uint8_t>> steps = {
        {"ip addr add 10.233.1.1/24 dev tvb0", NetworkPathSnapshot::wired | NetworkPathSnapshot::other},
        {"ip addr del 10.233.1.1/24 dev tvb0", NetworkPathSnapshot::wired},
    };
    for (const auto& [command, mask] : steps) {
        if (!run(command)) return "failed: " + command;
        // The recovery must be pending before the virtual clock moves, otherwise the advance would
        // pass before its timer exists.
        if (!pump([&] { return path() == NetworkPathSnapshot{true, mask} && controller->transportRecovery().pending(); })) {
            problem(command + ": no recovery scheduled; path " + path().diagnosticDescription());
        }
        scheduler->advance(HostTransportRecovery::pathChangeRecoveryDelay);
        settle();
    }
    const std::string preserved = "listener/relay rebuild reason=network path restored or changed; live session preserved";
    // The whole list is compared, so an additional recovery line since the start fails too.
    if (recoveryLines() != std::vector<std::string>{preserved, preserved}) problem("not two partial rebuilds");
    // A closing connection would show within this bounded wait.
    test::lan::pumpUntil(io, *scheduler, [&] { return deck->closed(); }, std::chrono::milliseconds(300));
    if (deck->closed() || controller->activeChannel() != channel || !controller->snapshot()->connectedDevice) {
        problem("the deck did not stay connected");
    }
    if (!listening()) problem("not listening and advertising after the partial rebuilds");

    // The address the deck reached the host at disappears: the path is
    // unavailable and the session's connection is lost. When it comes back the
    // host rebuilds everything and listens again.
    if (!run("ip addr del " + std::string(hostAddress) + "/24 dev tvh0")) return "cannot remove the address";
    // The loss has to be noticed before the clock moves, since the grace period can only run from
    // then.
    if (!pump([&] { return !path().satisfied; })) problem("the path did not become unavailable");
    // The extra 0.1 puts the clock clearly past the end of the grace period.
    scheduler->advance(NWConnectionTransport::pathLossGrace + 0.1);
    if (!pump([&] { return !controller->activeChannel() && !controller->snapshot()->connectedDevice; })) {
        problem("the session did not end with its path");
    }
    if (controller->transportRecovery().pending()) problem("a recovery was scheduled while the network was unavailable");
    deck.reset();
    if (!run("ip addr add " + std::string(hostAddress) + "/24 dev tvh0")) return "cannot restore the address";
    if (!pump([&] { return path().satisfied && controller->transportRecovery().pending(); })) {
        problem("no recovery when the path came back");
    }
    scheduler->advance(HostTransportRecovery::pathChangeRecoveryDelay);
    settle();
    // The log is cumulative: indexes 0 and 1 are the partial rebuilds, 2 is the deferred lane, and
    // 3 and 4 are the start and end of the full rebuild, which makes five.
    const auto lines = recoveryLines();
    const std::vector<std::string> full = {
        "transport rebuild started reason=network path restored or changed activeSession=false",
        "transport rebuild completed"};
    // The ended session had the datagram lane's rebuild waiting: it ran at its end.
    if (lines.size() != 5 || lines[2] != "deferred UDP lane rebuild" ||
        !std::equal(full.begin(), full.end(), lines.begin() + 3)) {
        std::string all;
        for (const auto& line : lines) all += " | " + line;
        problem("no full rebuild:" + all + " status=" + controller->snapshot()->statusText);
    }
    if (!pump([&] { return listening() && controller->lanPresence().udpPort() != 0; })) {
        problem("not listening after the rebuild: port " +
                std::to_string(controller->lanPresence().listener() ? controller->lanPresence().listener()->port().value_or(0) : 0) +
                " services " + std::to_string(advertiser->announced().size()) + " udp " +
                std::to_string(controller->lanPresence().udpPort()));
    }

    test::LanDeck again(hostAddress, TCPServer::lanPort, deckQueue, *scheduler, deckIo);
    if (!pump([&] { return again.ready() && controller->activeChannel(); })) problem("a deck cannot connect again");
    again.hello("Namespace iPad");
    if (!pump([&] { return again.helloAck().has_value(); })) problem("no HelloAck after the rebuild");
    // The rebuild may have bound another UDP port, so the acknowledgement must carry the current
    // one.
    if (again.helloAck() && again.helloAck()->udpPort != controller->lanPresence().udpPort()) problem("HelloAck has an old port");

    // Destroyed before the last settle, so that work it leaves queued runs while the io context
    // and scheduler still exist.
    controller.reset();
    settle();
    return problems;
}

TEST(HostNetnsRecovery, ADeckOverAVethPairOutlivesARecoveryAndAFullRebuildListensAgain) {
    // Skipped, not failed, because creating namespaces needs privileges an ordinary test run
    // lacks.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    test::TempDir dir;
    // The process id keeps runs at the same time from using the same name.
    const std::string deckNamespace = "tavelo-deck-" + std::to_string(getpid());
    ASSERT_TRUE(run("ip netns add " + deckNamespace));
    // The statement runs in a child process, so unshare leaves the test process where it was.
    // _Exit skips destructors, so the child does not delete the parent's temporary folder. The
    // empty pattern accepts whatever was printed; the exit code decides.
    EXPECT_EXIT(
        {
            const std::string problems = hostSide(deckNamespace, dir.path());
            std::fprintf(stderr, "%s", problems.c_str());
            std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The host's namespace went with its process, and the veth pair with it.
    EXPECT_TRUE(run("ip netns del " + deckNamespace));
}

}  // namespace
}  // namespace tavelo
