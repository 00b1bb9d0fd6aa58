/*
 * Checks how the status probe turns a tool's output into one of three row texts: on, off, or
 * "check in System Settings" for whatever it cannot read as either. The first test writes small
 * shell scripts to a temporary folder and runs them as real processes through probeNow, each with
 * its own deadline. The other two use a simulated process runner and the asynchronous start, whose
 * answer is read after the virtual scheduler has run until idle. Together they cover the parsing,
 * the exact request sent to the system and the answer when no tool can be run.
 */
#include "host/recovery/FileVaultProbe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/runtime/VirtualScheduler.h"
#include "platform/linux/SpawnProcessRunner.h"
#include "platform/sim/SimProcessRunner.h"
#include "support/TestEnvironment.h"

namespace tavelo::host {
namespace {

namespace fs = std::filesystem;

// A stand-in for the status tool: a small script at an absolute path.
fs::path standIn(const fs::path& folder, const std::string& name, const std::string& body) {
    const fs::path path = folder / name;
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is run. Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(FileVaultProbeTest, StandInToolsGiveTheRowTexts) {
    test::TempDir temp;
    platform::SpawnProcessRunner runner;
    // A tool that ends is never waited for to the deadline, so it gets one far
    // beyond a loaded machine's start-up time; the hung ones get one that is
    // still many times what it takes a shell to start and print.
    constexpr double ends = 60;
    constexpr double hangs = 3;
    struct Case {
        const char* name;
        std::string body;
        double timeout;
        const char* expected;
    };
    // Only standard output counts, and the exit code does not: "on-more" ends with 3 and still
    // reads as on, while the same sentence on stderr does not. Text printed before the deadline is
    // used even if the tool then hangs, and the stray byte 0xFF after "On" does not spoil the
    // match.
    const std::vector<Case> cases = {
        {"on", "echo 'FileVault is On.'", ends, "已开启"},
        {"on-more", "echo 'FileVault is On, and more text on the line'; exit 3", ends, "已开启"},
        {"off", "echo 'FileVault is Off.'", ends, "未开启"},
        {"other", "echo 'Encryption in progress: Percent completed = 40'", ends, "请在系统设置中检查"},
        {"stderr-only", "echo 'FileVault is On.' >&2", ends, "请在系统设置中检查"},
        {"silent", "exit 0", ends, "请在系统设置中检查"},
        {"hung", "sleep 30", hangs, "请在系统设置中检查"},
        {"hung-after-saying-off", "echo 'FileVault is Off.'; sleep 30", hangs, "未开启"},
        {"invalid-utf8", "printf 'FileVault is On\\377.'", ends, "已开启"},
    };
    for (const Case& c : cases) {
        const FileVaultStatusProbe::Tool tool{standIn(temp.path(), c.name, c.body), c.timeout};
        EXPECT_EQ(FileVaultStatusProbe::probeNow(runner, tool), c.expected) << c.name;
    }
    const FileVaultStatusProbe::Tool missing{temp.path() / "no-such-tool", ends};
    EXPECT_EQ(FileVaultStatusProbe::probeNow(runner, missing), "请在系统设置中检查");
    const FileVaultStatusProbe::Tool notExecutable{temp.path() / "plain", ends};
    // Created without an execute bit, so the tool cannot start and its text, which would otherwise
    // read as on, is not seen.
    std::ofstream(notExecutable.program) << "FileVault is On";
    EXPECT_EQ(FileVaultStatusProbe::probeNow(runner, notExecutable), "请在系统设置中检查");
}

TEST(FileVaultProbeTest, AsksTheSystemToolForItsStatus) {
    auto scheduler = VirtualScheduler::create();
    auto runner = std::make_shared<platform::SimProcessRunner>();
    platform::ProcessOutcome on;
    on.status = platform::ProcessOutcome::Status::exited;
    on.exitCode = 0;
    on.output = "FileVault is On.\n";
    runner->script("/usr/bin/fdesetup", on);
    FileVaultStatusProbe probe(scheduler, runner);
    std::vector<std::string> answers;
    probe.start([&](std::string text) { answers.push_back(std::move(text)); });
    scheduler->runUntilIdle();
    EXPECT_EQ(answers, std::vector<std::string>{"已开启"});
    ASSERT_EQ(runner->requests().size(), 1u);
    EXPECT_EQ(runner->requests()[0].program, "/usr/bin/fdesetup");
    EXPECT_EQ(runner->requests()[0].arguments, std::vector<std::string>{"status"});
    EXPECT_EQ(runner->requests()[0].timeoutSeconds, 3.0);
}

TEST(FileVaultProbeTest, ASystemWithoutTheToolSaysCheckInSettings) {
    auto scheduler = VirtualScheduler::create();
    // The runner has no script for any path here, unlike in the test above.
    FileVaultStatusProbe probe(scheduler, std::make_shared<platform::SimProcessRunner>());
    std::string answer;
    probe.start([&](std::string text) { answer = std::move(text); });
    scheduler->runUntilIdle();
    EXPECT_EQ(answer, "请在系统设置中检查");
}

}  // namespace
}  // namespace tavelo::host
