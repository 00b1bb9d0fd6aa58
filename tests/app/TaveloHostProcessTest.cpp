// Runs the real tavelo-host program as a user would: in a private home, until
// SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "app/HostProgram.h"
#include "support/PrivatePulseAudio.h"
#include "support/PrivateXvfb.h"
#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

namespace fs = std::filesystem;

using test::eventually;
using test::hostProgram;
using test::modeOf;
using test::readFile;
using test::waitForExit;

// Starts the host with only HOME set (plus PATH), output to files in `dir`.
pid_t spawnHost(const fs::path& dir, const std::vector<std::string>& args, std::vector<std::string> extraEnv = {}) {
    // A private runtime folder: each test's host holds its own single-instance lock.
    const fs::path runtime = dir / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    std::vector<std::string> environment{"HOME=" + (dir / "home").string(), "PATH=/usr/bin:/bin",
                                         "ASAN_OPTIONS=detect_leaks=1", "XDG_RUNTIME_DIR=" + runtime.string(),
                                         // The relay registration reaches for loopback only (nothing listens there).
                                         "TAVELO_RELAY_HOST=127.0.0.1:9"};
    environment.insert(environment.end(), extraEnv.begin(), extraEnv.end());
    return test::spawnHostProgram(args, std::move(environment), dir / "out.txt", dir / "err.txt");
}

TEST(TaveloHostProcess, HelpPrintsUsageAndExits) {
    ASSERT_TRUE(fs::exists(hostProgram)) << hostProgram;
    test::TempDir dir;
    const pid_t pid = spawnHost(dir.path(), {"--help"});
    auto status = waitForExit(pid, test::patience);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(readFile(dir.path() / "out.txt").rfind("usage: tavelo-host", 0), 0u);
    EXPECT_FALSE(fs::exists(dir.path() / "home")) << "--help touches no file";

    const pid_t bad = spawnHost(dir.path(), {"--bogus"});
    status = waitForExit(bad, test::patience);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2);
}

TEST(TaveloHostProcess, RunsLogsPrivatelyAndStopsCleanlyOnSigterm) {
    ASSERT_TRUE(fs::exists(hostProgram)) << hostProgram;
    test::TempDir dir;
    fs::create_directories(dir.path() / "home");
    const pid_t pid = spawnHost(dir.path(), {"--headless", "--login-item"});
    const fs::path logFolder = dir.path() / "home" / ".local" / "share" / "TaveloHost";
    const fs::path log = logFolder / "host.log";
    // Up once "host started" is in the log.
    eventually([&] { return readFile(log).find("[lifecycle] host started") != std::string::npos; });
    ASSERT_NE(readFile(log).find("[lifecycle] host started"), std::string::npos) << readFile(dir.path() / "err.txt");
    EXPECT_FALSE(waitForExit(pid, 0.5).has_value()) << "the host stays up";
    EXPECT_EQ(modeOf(logFolder), 0700u);
    EXPECT_EQ(modeOf(log), 0600u);
    // A launch at login; run from the build tree, so no autostart entry is made.
    // The shell's start-up writes these lines alongside the controller's: wait for them.
    for (const std::string line : {"[lifecycle] launched at login",
                                   "[lifecycle] login item default skipped: development build"}) {
        EXPECT_TRUE(eventually([&] { return readFile(log).find(line) != std::string::npos; })) << line;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "home" / ".config" / "autostart" / "tavelo-host.desktop"));

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    auto status = waitForExit(pid, test::patience);
    if (!status) ::kill(pid, SIGKILL);
    ASSERT_TRUE(status.has_value()) << "no exit after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(dir.path() / "err.txt");

    const std::string out = readFile(dir.path() / "out.txt");
    EXPECT_NE(out.find("status: Starting\u2026\n"), std::string::npos) << out;
    EXPECT_NE(out.find("pairing PIN: new PIN in the main window\n"), std::string::npos) << out;
    // Neither a PIN nor a connection code appears anywhere it writes.
    for (const std::string& text : {out, readFile(dir.path() / "err.txt"), readFile(log)}) {
        EXPECT_FALSE(std::regex_search(text, std::regex("(^|[^0-9])[0-9]{6}([^0-9]|$)"))) << text;
        EXPECT_FALSE(std::regex_search(text, std::regex("[0-9A-Z]{5}-[0-9A-Z]{5}"))) << text;
    }
    EXPECT_NE(readFile(dir.path() / "err.txt").find("SIGTERM received, quitting"), std::string::npos);
}

// Input goes to the X display named by $DISPLAY when it opens, else to the
// simulated event tap; the log says which, and the host stops cleanly either way.
TEST(TaveloHostProcess, InjectsIntoTheXDisplayWhenOneOpens) {
    ASSERT_TRUE(fs::exists(hostProgram)) << hostProgram;
    // Private servers take the lowest free numbers; nothing answers this one.
    const std::string goneDisplay = ":65000";
    test::PrivateXvfb server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    struct Case {
        std::vector<std::string> env;
        std::string inputLine;
    };
    const Case cases[] = {
        {{"DISPLAY=" + server.display()}, "[lifecycle] input: X11 display " + server.display() + " through XTEST\n"},
        {{"DISPLAY=" + goneDisplay}, "[lifecycle] input: simulated event tap (X display " + goneDisplay +
                                         " does not open)\n"},
        {{}, "[lifecycle] input: simulated event tap (no X display)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inputLine);
        test::TempDir dir;
        fs::create_directories(dir.path() / "home");
        const pid_t pid = spawnHost(dir.path(), {"--headless"}, c.env);
        const fs::path log = dir.path() / "home" / ".local" / "share" / "TaveloHost" / "host.log";
        eventually([&] { return readFile(log).find("[lifecycle] host started") != std::string::npos; });
        EXPECT_NE(readFile(log).find(c.inputLine), std::string::npos) << readFile(log);
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        auto status = waitForExit(pid, test::patience);
        if (!status) ::kill(pid, SIGKILL);
        ASSERT_TRUE(status.has_value()) << "no exit after SIGTERM";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(dir.path() / "err.txt");
    }
}

// A sound server stopped with SIGSTOP (its socket open, nothing answered)
// does not hold the host: SIGTERM still ends it, in order.
TEST(TaveloHostProcess, StopsOnSigtermWhileTheSoundServerIsStopped) {
    ASSERT_TRUE(fs::exists(hostProgram)) << hostProgram;
    if (!test::PrivatePulseAudio::installed()) GTEST_SKIP() << "pulseaudio or pactl not installed";
    test::PrivatePulseAudio server;
    ASSERT_TRUE(server.ready()) << "the private pulseaudio did not come up";
    test::TempDir dir;
    fs::create_directories(dir.path() / "home");
    const pid_t pid = spawnHost(dir.path(), {"--headless"}, {"PULSE_SERVER=" + server.server()});
    const fs::path log = dir.path() / "home" / ".local" / "share" / "TaveloHost" / "host.log";
    const bool up = eventually([&] {
        const std::string text = readFile(log);
        return text.find("[lifecycle] host started") != std::string::npos &&
               std::regex_search(text, std::regex(R"(\[audio\] sound server \S+ connected)"));
    });
    server.pause();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    auto status = waitForExit(pid, test::patience);
    server.resume();
    if (!status) ::kill(pid, SIGKILL);
    ASSERT_TRUE(up) << readFile(log);
    ASSERT_TRUE(status.has_value()) << "no exit after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(dir.path() / "err.txt");
}

}  // namespace
}  // namespace tavelo
