// The host program as a user meets it: one copy per user, and the terminal
// panel driven through tmux.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/HostProgram.h"
#include "host/shell/HostSingleInstance.h"
#include "platform/linux/UnixSocketShowWindowChannel.h"
#include "platform/linux/UserPrivateGroup.h"
#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

namespace fs = std::filesystem;

using test::eventually;
using test::hostProgram;
using test::readFile;

struct HostHome {
    test::TempDir dir;
    fs::path runtime = dir.path() / "run";
    explicit HostHome(std::optional<fs::path> runtimeFolder = std::nullopt, std::optional<fs::path> base = std::nullopt)
        : dir(std::move(base)) {
        if (runtimeFolder) runtime = *runtimeFolder;
        fs::create_directories(dir.path() / "home");
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
    }
    fs::path lockFile() const { return runtime / host::HostSingleInstance::lockFileName; }
    std::vector<std::string> environment() const {
        return {"HOME=" + (dir.path() / "home").string(), "PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime.string(),
                "ASAN_OPTIONS=detect_leaks=1", "LANG=C.UTF-8", "TAVELO_HOST_TEST_DIR=" + dir.path().string(),
                // The relay registration reaches for loopback only (nothing listens there).
                "TAVELO_RELAY_HOST=127.0.0.1:9"};
    }
    pid_t spawn(const std::string& name) const {
        return test::spawnHostProgram({}, environment(), dir.path() / (name + ".out"), dir.path() / (name + ".err"));
    }
};

// The exit code (128 + the signal for a process killed by one), or nothing
// when the process did not end within `seconds`.
std::optional<int> exitStatus(pid_t pid, double seconds) {
    const auto status = test::waitForExit(pid, seconds);
    if (!status) return std::nullopt;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

TEST(TaveloHostShellProcess, SecondLaunchAsksTheFirstToShowItsWindowAndExits) {
    HostHome home;
    const pid_t first = home.spawn("first");
    ASSERT_TRUE(eventually([&] { return readFile(home.lockFile()) == std::to_string(first) + "\n"; }));
    ASSERT_TRUE(eventually([&] { return fs::exists(home.runtime / "com.tavelo.host.show-window"); }));

    // The first copy's start-up line, once; the second copy must add to its log nothing.
    const fs::path log = home.dir.path() / "home/.local/share/TaveloHost/host.log";
    auto startUps = [&] {
        const std::string text = readFile(log);
        size_t n = 0;
        for (size_t at = text.find("ports: "); at != std::string::npos; at = text.find("ports: ", at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return startUps() == 1; })) << readFile(log);

    const pid_t second = home.spawn("second");
    EXPECT_EQ(exitStatus(second, test::patience), 0);
    EXPECT_EQ(readFile(home.dir.path() / "second.err"),
              "tavelo-host: another copy is running; asked it to show its window\n");
    EXPECT_EQ(startUps(), 1u) << readFile(log);
    EXPECT_TRUE(eventually([&] {
        return readFile(home.dir.path() / "first.out").find("main window: shown on request") != std::string::npos;
    }));
    EXPECT_EQ(readFile(home.lockFile()), std::to_string(first) + "\n");
    // The secondary copy ran no quit steps: only the first one's will follow.
    EXPECT_EQ(readFile(home.dir.path() / "calls.txt"), "");

    ::kill(first, SIGTERM);
    EXPECT_EQ(exitStatus(first, test::patience), 0);
    EXPECT_TRUE(fs::exists(home.lockFile())) << "the lock file is never deleted";
}

// Without a private runtime folder the lock is in the user's cache folder,
// or, when that is not the user's alone, in their state folder: a second
// launch stands down either way and the first keeps running.
TEST(TaveloHostShellProcess, WithoutARuntimeFolderASecondLaunchStandsDownWhateverTheCacheFolder) {
    const auto ownGroup = platform::userPrivateGroup(::getuid());
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<void(const fs::path& cache)> make;
        const char* lockFolder;  // under the home folder
    };
    const Case cases[] = {
        {"0775 with the user's own group", false, [&](const fs::path& cache) {
             fs::create_directory(cache);
             fs::permissions(cache, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                        fs::perms::others_exec);
             ASSERT_EQ(::chown(cache.c_str(), ::getuid(), *ownGroup), 0);
         }, ".cache/tavelo-host"},
        {"another user's", true, [](const fs::path& cache) {
             fs::create_directory(cache);
             ASSERT_EQ(::chown(cache.c_str(), 12345, 12345), 0);
         }, ".local/state/tavelo-host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        if (!c.needsRoot && !ownGroup) continue;
        // The show-window socket sits deep in the home folder: its path must
        // stay within a socket address wherever the build tree lies.
        HostHome home(std::nullopt, "/tmp");
        const fs::path userHome = home.dir.path() / "home";
        c.make(userHome / ".cache");
        auto environment = home.environment();
        std::erase_if(environment, [](const std::string& e) { return e.starts_with("XDG_RUNTIME_DIR="); });
        auto spawn = [&](const std::string& name) {
            return test::spawnHostProgram({}, environment, home.dir.path() / (name + ".out"),
                                          home.dir.path() / (name + ".err"));
        };
        const fs::path lockFile = userHome / c.lockFolder / host::HostSingleInstance::lockFileName;
        const pid_t first = spawn("first");
        ASSERT_TRUE(eventually([&] { return readFile(lockFile) == std::to_string(first) + "\n"; }))
            << readFile(home.dir.path() / "first.err");
        ASSERT_TRUE(eventually([&] { return fs::exists(lockFile.parent_path() / "com.tavelo.host.show-window"); }));
        const pid_t second = spawn("second");
        EXPECT_EQ(exitStatus(second, test::patience), 0);
        EXPECT_EQ(readFile(home.dir.path() / "second.err"),
                  "tavelo-host: another copy is running; asked it to show its window\n");
        EXPECT_FALSE(exitStatus(first, 0).has_value()) << "the first copy runs on";
        ::kill(first, SIGTERM);
        EXPECT_EQ(exitStatus(first, test::patience), 0);
    }
}

// A tmux server of the test's own, on a socket in the test's folder.
class Tmux {
public:
    explicit Tmux(fs::path socket) : socket_(std::move(socket)) {}
    ~Tmux() { run({"kill-server"}); }
    int run(const std::vector<std::string>& args) const {
        std::string cmd = "tmux -S '" + socket_.string() + "'";
        for (const auto& a : args) cmd += " '" + a + "'";
        return std::system((cmd + " >/dev/null 2>&1").c_str());
    }
    std::string capture(const std::string& session = "host") const {
        const fs::path out = socket_.parent_path() / "pane.txt";
        std::system(("tmux -S '" + socket_.string() + "' capture-pane -p -t '" + session + "' > '" + out.string() +
                     "' 2>/dev/null")
                        .c_str());
        return readFile(out);
    }
    bool shows(const std::string& text, double seconds = test::patience, const std::string& session = "host") const {
        return eventually([&] { return capture(session).find(text) != std::string::npos; }, seconds);
    }

private:
    fs::path socket_;
};

TEST(TaveloHostShellProcess, TerminalPanelPairsCopiesRevokesAndQuitsInOrder) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    HostHome home;
    // One paired deck in the registry file, as a pairing leaves it.
    const fs::path identity = home.dir.path() / "home/.local/share/Tavelo/Identity";
    fs::create_directories(identity);
    std::ofstream(identity / "host.paired-devices.json")
        << R"([{"fingerprint":"0123456789abcdef","name":"Kitchen iPad","model":"iPad13,1",)"
           R"("firstPairedAt":700000000,"lastSeenAt":700000100,"lastRoute":"relay"}])";

    Tmux tmux(home.dir.path() / "tmux.sock");
    std::string command = "env -i TERM=xterm-256color";
    for (const auto& e : home.environment()) command += " '" + e + "'";
    command += " '" + hostProgram.string() + "' 2>'" + (home.dir.path() / "panel.err").string() + "'; sleep 60";
    ASSERT_EQ(tmux.run({"new-session", "-d", "-s", "host", "-x", "120", "-y", "60", command}), 0);

    ASSERT_TRUE(tmux.shows("在设备上输入配对码")) << tmux.capture();
    // Without a display Screen Recording is missing: its prompt comes once, shortly
    // after launch, and takes the keys while it shows. Answer it before going on.
    ASSERT_TRUE(tmux.shows("== Screen Recording permission needed ==")) << tmux.capture();
    tmux.run({"send-keys", "-t", "host", "Escape"});
    ASSERT_TRUE(eventually([&] { return tmux.capture().find("permission needed ==") == std::string::npos; }))
        << tmux.capture();
    ASSERT_TRUE(eventually([&] {
        const auto screen = tmux.capture();
        return screen.find("PIN  ------") == std::string::npos && screen.find("PIN  ") != std::string::npos &&
               screen.find("正在生成") == std::string::npos;
    })) << tmux.capture();
    const std::string screen = tmux.capture();
    const auto pinAt = screen.find("PIN  ") + 5;
    const std::string pin = screen.substr(pinAt, 6);
    EXPECT_EQ(pin.find_first_not_of("0123456789"), std::string::npos) << pin;
    const auto codeAt = screen.find("互联网连接码:  ") + std::string("互联网连接码:  ").size();
    const std::string code = screen.substr(codeAt, 11);
    const auto idAt = screen.find("Mac ID:  ") + 9;
    const std::string macID = screen.substr(idAt, 16);

    // Copy: the four lines, and the green line.
    tmux.run({"send-keys", "-t", "host", "c"});
    ASSERT_TRUE(tmux.shows("已复制连接信息"));
    const std::string copied = readFile(home.dir.path() / "clipboard.txt");
    EXPECT_EQ(copied.substr(0, 13), "Tavelo\nName: ");
    EXPECT_NE(copied.find("\nHost ID: " + macID + "\nCode: " + code), std::string::npos) << copied;
    EXPECT_EQ(std::count(copied.begin(), copied.end(), '\n'), 3);

    // The sheet, the revoke confirmation, cancel, then revoke.
    tmux.run({"send-keys", "-t", "host", "p"});
    ASSERT_TRUE(tmux.shows("Kitchen iPad")) << tmux.capture();
    tmux.run({"send-keys", "-t", "host", "v"});
    ASSERT_TRUE(tmux.shows("Revoke Pairing?")) << tmux.capture();
    tmux.run({"send-keys", "-t", "host", "1"});
    ASSERT_TRUE(eventually([&] { return tmux.capture().find("Revoke Pairing?") == std::string::npos; }));
    EXPECT_TRUE(tmux.shows("Kitchen iPad"));
    tmux.run({"send-keys", "-t", "host", "v"});
    ASSERT_TRUE(tmux.shows("Revoke Pairing?"));
    tmux.run({"send-keys", "-t", "host", "2"});
    ASSERT_TRUE(tmux.shows("No Paired Devices")) << tmux.capture();
    EXPECT_EQ(readFile(identity / "host.paired-devices.json").find("0123456789abcdef"), std::string::npos);

    // Hide to the status line, show again, quit.
    tmux.run({"send-keys", "-t", "host", "Escape"});
    ASSERT_TRUE(tmux.shows("[h] hide"));
    tmux.run({"send-keys", "-t", "host", "h"});
    ASSERT_TRUE(tmux.shows("[w] show window"));
    EXPECT_EQ(tmux.capture().find("在设备上输入配对码"), std::string::npos);
    tmux.run({"send-keys", "-t", "host", "w"});
    ASSERT_TRUE(tmux.shows("在设备上输入配对码"));
    tmux.run({"send-keys", "-t", "host", "q"});
    ASSERT_TRUE(eventually([&] { return readFile(home.dir.path() / "calls.txt").find("done") != std::string::npos; }))
        << readFile(home.dir.path() / "panel.err");
    EXPECT_EQ(readFile(home.dir.path() / "calls.txt"),
              "microphone.prepareForTermination\n"
              "input.endInputSession wait\n"
              "streaming.restoreExternalDesktop quit keep\n"
              "streaming.removeDeckVirtualDisplay quit\n"
              "controller.releaseSleepPreventionForTermination done\n");
}

TEST(TaveloHostShellProcess, ThePanelClaimsNoInternetItLacksAndShowsWhyAKeyCameToNothing) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    HostHome home;
    Tmux tmux(home.dir.path() / "tmux.sock");
    std::string command = "env -i TERM=xterm-256color";
    for (const auto& e : home.environment()) command += " '" + e + "'";
    command += " '" + hostProgram.string() + "' 2>'" + (home.dir.path() / "panel.err").string() + "'; sleep 60";
    ASSERT_EQ(tmux.run({"new-session", "-d", "-s", "host", "-x", "120", "-y", "60", command}), 0);

    // The relay host reaches nothing: the waiting label names the local network only.
    ASSERT_TRUE(tmux.shows("在设备上输入配对码")) << tmux.capture();
    ASSERT_TRUE(eventually([&] { return readFile(home.dir.path() / "home/.local/share/TaveloHost/host.log")
                                            .find("registration failed") != std::string::npos; }));
    EXPECT_TRUE(tmux.shows("(o) 等待设备连接 · 局域网")) << tmux.capture();
    EXPECT_EQ(tmux.capture().find("均可用"), std::string::npos) << tmux.capture();

    // Without a display Screen Recording is missing: its prompt comes shortly after launch.
    ASSERT_TRUE(tmux.shows("== Screen Recording permission needed ==")) << tmux.capture();
    tmux.run({"send-keys", "-t", "host", "Escape"});
    ASSERT_TRUE(eventually([&] { return tmux.capture().find("permission needed ==") == std::string::npos; }));

    // The restart-recovery sheet's settings button has no page to open here, and says so.
    tmux.run({"send-keys", "-t", "host", "r"});
    ASSERT_TRUE(tmux.shows("[o] ")) << tmux.capture();
    tmux.run({"send-keys", "-t", "host", "o"});
    EXPECT_TRUE(tmux.shows("settings pane Sharing requested; this system has none")) << tmux.capture();
    tmux.run({"send-keys", "-t", "host", "Escape"});
    tmux.run({"send-keys", "-t", "host", "q"});
    EXPECT_TRUE(eventually([&] { return readFile(home.dir.path() / "calls.txt").find("done") != std::string::npos; }))
        << readFile(home.dir.path() / "panel.err");
}

// A folder another user can be let into: /tmp, never inside a private checkout.
struct ReachableTempDir {
    ReachableTempDir() {
        std::string pattern = "/tmp/tavelo-viewer-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ReachableTempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

enum class OtherUser { refusedAtConnect, closedWithoutAByte, gotBytes, failed };

// Connects to `socket` as the user nobody, asks to view the window and
// reports what the host answered.
OtherUser viewAsAnotherUser(const fs::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    // The viewer request, then a terminal size of 80 x 24.
    std::string request = platform::UnixSocketShowWindowChannel::viewerRequest;
    request += std::string("\0\0\0\5\1\0\120\0\30", 9);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(errno == EACCES ? 0 : 11);
        // The host may close the connection before the request is written.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            ::_exit(errno == EPIPE || errno == ECONNRESET ? 1 : 12);
        }
        timeval timeout{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char buffer[256];
        ssize_t n = 0, total = 0;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) total += n;
        if (n < 0 && errno == ECONNRESET && total == 0) ::_exit(1);
        ::_exit(n < 0 ? 13 : total == 0 ? 1 : 2);
    }
    const auto status = test::waitForExit(child, 120);
    if (!status || !WIFEXITED(*status)) return OtherUser::failed;
    switch (WEXITSTATUS(*status)) {
        case 0: return OtherUser::refusedAtConnect;
        case 1: return OtherUser::closedWithoutAByte;
        case 2: return OtherUser::gotBytes;
        default: return OtherUser::failed;
    }
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(TaveloHostShellProcess, HeadlessHostShowsItsWindowInTheTerminalOfASecondLaunch) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    ReachableTempDir shared;
    const fs::path runtime = shared.path() / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    HostHome home(runtime);
    const fs::path socket = runtime / platform::UnixSocketShowWindowChannel::socketName;
    // Started without a terminal, as at login: headless.
    const pid_t host = home.spawn("host");
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); }, 60)) << readFile(home.dir.path() / "host.err");
    const auto hostOut = [&] { return readFile(home.dir.path() / "host.out"); };

    Tmux tmux(home.dir.path() / "tmux.sock");
    const auto launch = [&](const std::string& name) {
        std::string command = "env -i TERM=xterm-256color LANGUAGE=en";
        for (const auto& e : home.environment()) command += " '" + e + "'";
        const std::string err = (home.dir.path() / (name + ".err")).string();
        command += " '" + hostProgram.string() + "' 2>'" + err + "'; echo \"exit $?\" >>'" + err + "'; sleep 120";
        return tmux.run({"new-session", "-d", "-s", name, "-x", "120", "-y", "60", command});
    };
    const std::regex sixDigitPIN("PIN  [0-9]{6}([^0-9]|$)");
    const auto showsPIN = [&](const std::string& session) {
        return eventually([&] { return std::regex_search(tmux.capture(session), sixDigitPIN); }, 60);
    };
    const auto viewerErr = [&](const std::string& name) { return readFile(home.dir.path() / (name + ".err")); };

    // The second launch draws the running host's panel, PIN and all.
    ASSERT_EQ(launch("view"), 0);
    ASSERT_TRUE(showsPIN("view")) << tmux.capture("view") << viewerErr("view");
    // The terminal may show part of a frame: its other lines follow.
    EXPECT_TRUE(tmux.shows("Mac ID:  ", 60, "view")) << tmux.capture("view");
    EXPECT_TRUE(eventually(
        [&] { return hostOut().find("main window: shown in another terminal\n") != std::string::npos; }, 60))
        << hostOut();

    // One viewer at a time.
    ASSERT_EQ(launch("again"), 0);
    ASSERT_TRUE(eventually([&] { return viewerErr("again").find("exit ") != std::string::npos; }, 60));
    EXPECT_EQ(viewerErr("again"),
              "tavelo-host: another copy is running; its window is shown in another terminal already\nexit 0\n");

    // Another user gets nothing: not through the socket's mode, nor past the
    // peer check when the socket is opened to everyone.
    fs::permissions(shared.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::replace);
    fs::permissions(runtime, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::replace);
    EXPECT_EQ(viewAsAnotherUser(socket), OtherUser::refusedAtConnect);
    fs::permissions(socket, fs::perms::all, fs::perm_options::replace);
    EXPECT_EQ(viewAsAnotherUser(socket), OtherUser::closedWithoutAByte);
    fs::permissions(socket, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_TRUE(showsPIN("view")) << tmux.capture("view");

    // Without a display the Screen Recording prompt comes once, shortly after
    // launch, over the window; the viewer's keys answer it.
    ASSERT_TRUE(tmux.shows("permission needed ==", 60, "view")) << tmux.capture("view");
    tmux.run({"send-keys", "-t", "view", "Escape"});
    ASSERT_TRUE(eventually([&] { return tmux.capture("view").find("permission needed ==") == std::string::npos; }, 60))
        << tmux.capture("view");

    // The close key hides the window again; the host runs on.
    tmux.run({"send-keys", "-t", "view", "h"});
    ASSERT_TRUE(eventually([&] { return viewerErr("view").find("exit ") != std::string::npos; }, 60))
        << tmux.capture("view");
    EXPECT_EQ(viewerErr("view"), "tavelo-host: the host's window is hidden again; the host keeps running\nexit 0\n");
    EXPECT_TRUE(eventually([&] { return count(hostOut(), "main window: hidden again\n") == 1; }, 60)) << hostOut();
    EXPECT_FALSE(exitStatus(host, 0).has_value()) << "the host keeps running";

    // Closing the viewer's terminal does the same.
    ASSERT_EQ(launch("closing"), 0);
    ASSERT_TRUE(showsPIN("closing")) << tmux.capture("closing") << viewerErr("closing");
    tmux.run({"kill-session", "-t", "closing"});
    EXPECT_TRUE(eventually([&] { return count(hostOut(), "main window: hidden again\n") == 2; }, 60)) << hostOut();
    EXPECT_FALSE(exitStatus(host, 0).has_value()) << "the host keeps running";

    // Quit in a viewer quits the host, in its order.
    ASSERT_EQ(launch("quitting"), 0);
    ASSERT_TRUE(showsPIN("quitting")) << tmux.capture("quitting") << viewerErr("quitting");
    tmux.run({"send-keys", "-t", "quitting", "q"});
    EXPECT_EQ(exitStatus(host, 60), 0) << readFile(home.dir.path() / "host.err");
    EXPECT_NE(readFile(home.dir.path() / "calls.txt").find("controller.releaseSleepPreventionForTermination done"),
              std::string::npos);
    EXPECT_TRUE(eventually([&] { return viewerErr("quitting").find("exit 0") != std::string::npos; }, 60))
        << viewerErr("quitting");
}

// The key of the menu row whose line holds `title` (its first character).
std::string menuKey(const std::string& screen, const std::string& title) {
    std::istringstream lines(screen);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(title) != std::string::npos && !line.empty() && line[0] != ' ') return line.substr(0, 1);
    }
    return "";
}

TEST(TaveloHostShellProcess, MenuOfTheStatusItemSetsSleepModeAndQuits) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    HostHome home;
    Tmux tmux(home.dir.path() / "tmux.sock");
    std::string command = "env -i TERM=xterm-256color LANGUAGE=en";
    for (const auto& e : home.environment()) command += " '" + e + "'";
    command += " '" + hostProgram.string() + "' --login-item 2>'" + (home.dir.path() / "panel.err").string() +
               "'; sleep 60";
    ASSERT_EQ(tmux.run({"new-session", "-d", "-s", "host", "-x", "120", "-y", "60", command}), 0);

    // A launch at login starts hidden on the status line, from its first frame on.
    const std::string pinCard = "在设备上输入配对码";
    std::string first;
    ASSERT_TRUE(eventually([&] { return (first = tmux.capture()).find("Tavelo Host") != std::string::npos; }));
    EXPECT_EQ(first.find(pinCard), std::string::npos) << first;
    ASSERT_TRUE(tmux.shows("[w] show window")) << tmux.capture();
    // Without a display Screen Recording is missing: its prompt comes once, shortly after
    // launch, over the status line; the hidden window stays hidden under it.
    ASSERT_TRUE(tmux.shows("== Screen Recording permission needed ==")) << tmux.capture();
    const std::string prompt = tmux.capture();
    EXPECT_NE(prompt.find("[w] show window"), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find(pinCard), std::string::npos) << prompt;
    tmux.run({"send-keys", "-t", "host", "Escape"});
    ASSERT_TRUE(eventually([&] { return tmux.capture().find("permission needed ==") == std::string::npos; }));
    EXPECT_TRUE(tmux.shows("[w] show window")) << tmux.capture();
    EXPECT_EQ(tmux.capture().find(pinCard), std::string::npos);
    tmux.run({"send-keys", "-t", "host", "m"});
    // The menu speaks the host's language: wait for it in either, then read which.
    std::string menu;
    ASSERT_TRUE(eventually([&] {
        menu = tmux.capture();
        return menu.find("睡眠与锁屏") != std::string::npos || menu.find("Sleep & Lock") != std::string::npos;
    })) << menu;
    const bool zh = menu.find("睡眠与锁屏") != std::string::npos;
    const std::string sleepTitle = zh ? "睡眠与锁屏" : "Sleep & Lock";
    ASSERT_TRUE(tmux.shows(sleepTitle)) << tmux.capture();
    EXPECT_TRUE(tmux.shows("LAN PIN")) << tmux.capture();
    tmux.run({"send-keys", "-t", "host", menuKey(tmux.capture(), sleepTitle)});
    const std::string lockTitle = zh ? "禁止锁屏" : "Prevent Automatic Lock";
    ASSERT_TRUE(tmux.shows(lockTitle)) << tmux.capture();
    tmux.run({"send-keys", "-t", "host", menuKey(tmux.capture(), lockTitle)});
    const fs::path settings = home.dir.path() / "home/.config/tavelo/settings.json";
    ASSERT_TRUE(eventually([&] { return readFile(settings).find("\"preventLock\"") != std::string::npos; }))
        << readFile(settings);

    // Opened again, the mode carries the check mark; Escape closes the menu.
    tmux.run({"send-keys", "-t", "host", "m"});
    ASSERT_TRUE(tmux.shows(sleepTitle));
    tmux.run({"send-keys", "-t", "host", menuKey(tmux.capture(), sleepTitle)});
    ASSERT_TRUE(tmux.shows("\u2713 " + lockTitle)) << tmux.capture();
    tmux.run({"send-keys", "-t", "host", "Escape"});
    tmux.run({"send-keys", "-t", "host", "Escape"});
    ASSERT_TRUE(eventually([&] { return tmux.capture().find(sleepTitle) == std::string::npos; })) << tmux.capture();

    // A second launch on a terminal of its own: the first, having one too, brings its window up there.
    EXPECT_EQ(tmux.capture().find("Mac ID:  "), std::string::npos);
    std::string second = "env -i TERM=xterm-256color LANGUAGE=en";
    for (const auto& e : home.environment()) second += " '" + e + "'";
    const fs::path secondErr = home.dir.path() / "second.err";
    second += " '" + hostProgram.string() + "' 2>'" + secondErr.string() + "'; echo \"exit $?\" >>'" +
              secondErr.string() + "'; sleep 120";
    ASSERT_EQ(tmux.run({"new-session", "-d", "-s", "second", "-x", "120", "-y", "60", second}), 0);
    ASSERT_TRUE(eventually([&] { return readFile(secondErr).find("exit ") != std::string::npos; }, 60));
    EXPECT_EQ(readFile(secondErr), "tavelo-host: another copy is running; asked it to show its window\nexit 0\n");
    EXPECT_TRUE(tmux.shows("Mac ID:  ", 60)) << tmux.capture();

    // Quit from the menu runs the quit steps.
    tmux.run({"send-keys", "-t", "host", "m"});
    ASSERT_TRUE(tmux.shows("Quit Tavelo Host"));
    tmux.run({"send-keys", "-t", "host", menuKey(tmux.capture(), "Quit Tavelo Host")});
    ASSERT_TRUE(eventually([&] { return readFile(home.dir.path() / "calls.txt").find("done") != std::string::npos; }))
        << readFile(home.dir.path() / "panel.err");
    EXPECT_FALSE(fs::exists(home.dir.path() / "home/.config/autostart/tavelo-host.desktop"));
}

}  // namespace
}  // namespace tavelo
