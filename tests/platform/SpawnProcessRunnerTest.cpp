#include "platform/linux/SpawnProcessRunner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/TestEnvironment.h"

namespace tavelo::platform {
namespace {

namespace fs = std::filesystem;
using Status = ProcessOutcome::Status;

fs::path script(const fs::path& folder, const std::string& name, const std::string& body) {
    const fs::path path = folder / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

ProcessOutcome run(const fs::path& program, std::vector<std::string> arguments = {}, double timeout = test::patience,
                   size_t limit = 64 * 1024) {
    SpawnProcessRunner runner;
    return runner.run({program, std::move(arguments), timeout, limit});
}

TEST(SpawnProcessRunnerTest, PassesArgumentsVerbatimWithoutAShell) {
    test::TempDir temp;
    const fs::path marker = temp.path() / "marker";
    const std::string tricky = "$(touch " + marker.string() + "); `id` * ; | >x";
    const auto outcome = run("/bin/echo", {"status", tricky});
    EXPECT_EQ(outcome.status, Status::exited);
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.output, "status " + tricky + "\n");
    EXPECT_FALSE(fs::exists(marker));
}

TEST(SpawnProcessRunnerTest, ReportsExitCodesAndKeepsStandardErrorOut) {
    test::TempDir temp;
    const auto outcome = run(script(temp.path(), "t", "echo out; echo err >&2; exit 7"));
    EXPECT_EQ(outcome.status, Status::exited);
    EXPECT_EQ(outcome.exitCode, 7);
    EXPECT_EQ(outcome.output, "out\n");
    const auto killed = run(script(temp.path(), "k", "kill -9 $$"));
    EXPECT_EQ(killed.status, Status::signalled);
}

TEST(SpawnProcessRunnerTest, ReadsLargeOutputWhileWaitingAndCapsIt) {
    test::TempDir temp;
    // Far more than a pipe holds: a reader that waited for the exit first would hang.
    const auto outcome =
        run(script(temp.path(), "big", "head -c 1000000 /dev/zero | tr '\\0' a"), {}, test::patience, 4096);
    EXPECT_EQ(outcome.status, Status::exited);
    EXPECT_EQ(outcome.output, std::string(4096, 'a'));
}

TEST(SpawnProcessRunnerTest, UnstartableProgramsAreUnavailable) {
    test::TempDir temp;
    std::ofstream(temp.path() / "plain") << "echo hi";
    EXPECT_EQ(run(temp.path() / "missing").status, Status::unavailable);
    EXPECT_EQ(run(temp.path() / "plain").status, Status::unavailable);
    EXPECT_EQ(run("echo").status, Status::unavailable) << "no search path";
    EXPECT_EQ(run(temp.path()).status, Status::unavailable) << "a folder";
}

TEST(SpawnProcessRunnerTest, KillsTheToolAndWhatItStartedAtTheTimeout) {
    test::TempDir temp;
    const fs::path pidFile = temp.path() / "child.pid";
    // The timeout leaves the script ample time to start and write what it must
    // (a few milliseconds on a quiet machine).
    const auto outcome =
        run(script(temp.path(), "hang", "echo started; sleep 30 & echo $! > " + pidFile.string() + "; wait"), {}, 3.0);
    EXPECT_EQ(outcome.status, Status::timedOut);
    EXPECT_EQ(outcome.output, "started\n");
    std::ifstream in(pidFile);
    pid_t child = 0;
    in >> child;
    ASSERT_GT(child, 0);
    // The sleeping helper was killed with its group (it may linger briefly as a
    // zombie of init, which kill(0) still finds; its state tells).
    // SIGKILL is delivered asynchronously: a busy machine may show the helper
    // still running for a while, so wait until it has died.
    std::string state;
    test::eventually([&] {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string pidText, name;
        if (!(stat >> pidText >> name >> state) || state == "Z" || state == "X") state = "gone";
        return state == "gone";
    });
    EXPECT_EQ(state, "gone");
}

}  // namespace
}  // namespace tavelo::platform

namespace tavelo::platform {
namespace {

TEST(SpawnProcessRunnerInput, StandardInputReachesTheToolAndAToolThatIgnoresItDoesNotHang) {
    const std::string large(3 << 20, 'z');
    const struct Case {
        const char* program;
        std::string input;
        bool echoed;
    } cases[] = {
        {"/bin/cat", "line one\nline two", true},
        {"/bin/cat", large, true},
        {"/bin/cat", "", true},
        {"/bin/true", large, false},  // never reads: no SIGPIPE here, and not everything was taken
    };
    for (const auto& c : cases) {
        ProcessRequest request;
        request.program = c.program;
        request.timeoutSeconds = 20;
        request.maximumOutputBytes = 8u << 20;
        request.standardInput = c.input;
        const ProcessOutcome outcome = SpawnProcessRunner().run(request);
        EXPECT_EQ(outcome.status, ProcessOutcome::Status::exited) << c.program << " " << c.input.size();
        EXPECT_EQ(outcome.exitCode, 0);
        if (c.echoed) {
            EXPECT_EQ(outcome.output, c.input);
            EXPECT_EQ(outcome.inputBytesWritten, c.input.size());
        } else {
            EXPECT_LT(outcome.inputBytesWritten, c.input.size());
        }
    }
}

}  // namespace
}  // namespace tavelo::platform
