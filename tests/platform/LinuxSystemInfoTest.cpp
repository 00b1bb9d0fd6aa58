/*
 * Checks the languages, host name, hardware model and executable path that LinuxSystemInfo
 * reports. sourcesWith() swaps the process environment for a map, and the tests then point single
 * sources at files in a temporary folder or at a lambda. A new LinuxSystemInfo is built for each
 * expectation, so it meets the file as last written. Default-constructed objects read the real
 * machine, where just the presence of a host name and the program's own file name can be expected.
 */
#include "platform/linux/LinuxSystemInfo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/TestEnvironment.h"

namespace tavelo::platform {
namespace {

namespace fs = std::filesystem;

// The lambda owns a copy of the map, so the sources may outlive the argument. A name missing from
// the map gives nullopt, while one set to "" gives an empty string; the LC_ALL case below needs
// that difference.
LinuxSystemInfo::Sources sourcesWith(std::map<std::string, std::string> env) {
    LinuxSystemInfo::Sources sources;
    sources.environment = [env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    return sources;
}

TEST(LinuxSystemInfo, PreferredLanguagesFromTheLocaleVariables) {
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<std::string> expected;
    };
    // LC_ALL beats LC_MESSAGES, which beats LANG. LANGUAGE entries come first and the locale
    // follows unless already listed: "en_US::zh" with LANG en_US gives en-US, zh, without the
    // empty entry or a second en-US.
    const std::vector<Case> cases = {
        {{{"LANG", "zh_CN.UTF-8"}}, {"zh-CN"}},
        {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_TW.UTF-8"}}, {"zh-TW"}},
        {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_TW.UTF-8"}, {"LC_ALL", "de_DE.UTF-8"}}, {"de-DE"}},
        {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "zh_CN:en_GB:en"}}, {"zh-CN", "en-GB", "en", "en-US"}},
        {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "en_US::zh"}}, {"en-US", "zh"}},
        {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "zh_CN"}}, {}},  // $LANGUAGE does not count in the C locale
        {{{"LANG", "sr_RS@latin"}}, {"sr-RS"}},
        {{{"LC_ALL", ""}, {"LANG", "ja_JP.UTF-8"}}, {"ja-JP"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        LinuxSystemInfo info(sourcesWith(c.env));
        EXPECT_EQ(info.preferredLanguages(), c.expected);
    }
}

TEST(LinuxSystemInfo, HostNamePrefersThePrettyName) {
    test::TempDir dir;
    auto sources = sourcesWith({});
    sources.machineInfoFile = dir.path() / "machine-info";
    sources.kernelHostName = [] { return std::optional<std::string>("kernel-name"); };
    EXPECT_EQ(LinuxSystemInfo(sources).localizedHostName(), "kernel-name");  // no file
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next line reads it.
    std::ofstream(sources.machineInfoFile) << "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ada's \\\"Studio\\\"\"\n";
    EXPECT_EQ(LinuxSystemInfo(sources).localizedHostName(), "Ada's \"Studio\"");
    std::ofstream(sources.machineInfoFile) << "PRETTY_HOSTNAME='  '\n";
    EXPECT_EQ(LinuxSystemInfo(sources).localizedHostName(), "kernel-name");  // blank counts as none
    EXPECT_TRUE(LinuxSystemInfo().localizedHostName().has_value());          // the real machine
}

TEST(LinuxSystemInfo, ModelFromTheProductNameOrNone) {
    test::TempDir dir;
    auto sources = sourcesWith({});
    sources.productNameFile = dir.path() / "product_name";
    EXPECT_EQ(LinuxSystemInfo(sources).hardwareModel(), std::nullopt);
    std::ofstream(sources.productNameFile) << "ThinkPad X1 Carbon  \n";
    EXPECT_EQ(LinuxSystemInfo(sources).hardwareModel(), "ThinkPad X1 Carbon");
    std::ofstream(sources.productNameFile) << "To be filled by O.E.M.\n";
    EXPECT_EQ(LinuxSystemInfo(sources).hardwareModel(), std::nullopt);
}

TEST(LinuxSystemInfo, ExecutablePathIsThisTestProgram) {
    auto path = LinuxSystemInfo().executablePath();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->filename(), "test_platform");
}

}  // namespace
}  // namespace tavelo::platform
