/*
 * Tests MicDriverInstaller with simulated code signing, a simulated script runner and a virtual
 * scheduler, so installs run without a password prompt. Version reading and comparison, input
 * checks, script building and error mapping are static functions and are checked directly with
 * tables. Whole installs and removals go through Rig, which lays out an application and a plug-ins
 * root in a temporary folder: a test prepares the driver and the runner's answer, starts the work,
 * and the scheduler then runs it and its completion. The runner records the AppleScript sources it
 * was given, so an empty record shows that a request was refused before any prompt.
 */
#include "host/audio/MicDriverInstaller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/runtime/VirtualScheduler.h"
#include "platform/sim/SimCodeSigning.h"
#include "platform/sim/SimPrivilegedScriptRunner.h"
#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

namespace fs = std::filesystem;
using Kind = MicDriverInstallerError::Kind;
using Answer = platform::SimPrivilegedScriptRunner::Answer;

// The version goes into the XML unescaped, so a test can pass an entity and see it decoded.
// Opening the stream truncates the file, so a second call on the same folder replaces the version.
void writeDriver(const fs::path& driver, const std::string& version) {
    fs::create_directories(driver / "Contents");
    std::ofstream(driver / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>com.tavelo.host.mic.driver</string>\n"
           "\t<key>CFBundleShortVersionString</key>\n\t<string>"
        << version << "</string>\n</dict>\n</plist>\n";
}

// Ends the property list right after the key, so the driver folder exists but no version can be
// read from it. That is a different case from a driver that is missing.
void writeUnreadableDriver(const fs::path& driver) {
    fs::create_directories(driver / "Contents");
    std::ofstream(driver / "Contents/Info.plist") << "<plist><dict><key>CFBundleShortVersionString</key>";
}

// Members are initialised in the order they are declared: the paths build on dir and app, and the
// constructor body needs the runner, signing and scheduler in place. The apostrophe in the
// application's name makes each install script built from these paths depend on correct shell
// quoting.
struct Rig {
    test::TempDir dir;
    fs::path app = dir.path() / "Tavelo's Host.app";
    fs::path root = dir.path() / "Plug-Ins";
    fs::path plugIns = app / "Contents/PlugIns" / "TaveloMicrophone.driver";
    fs::path resources = app / "Contents/Resources" / "TaveloMicrophone.driver";
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<platform::SimPrivilegedScriptRunner> runner =
        std::make_shared<platform::SimPrivilegedScriptRunner>();
    std::shared_ptr<platform::SimCodeSigning> signing = std::make_shared<platform::SimCodeSigning>();
    std::shared_ptr<MicDriverInstaller> installer;

    explicit Rig(bool chinese = false) {
        // A well-formed team by default, so an install gets past the signature check unless a test
        // replaces it with setSignature().
        signing->setTeam("ABCDE12345");
        fs::create_directories(app / "Contents/Resources");
        // The lookup knows one device UID and answers 73 for it. Passing root puts the installed
        // driver inside the temporary folder; without it the installer would use the system's
        // plug-ins folder.
        installer = MicDriverInstaller::create(
            *scheduler, {runner, signing, [](const std::string& uid) -> std::optional<uint32_t> {
                             if (uid == "com.tavelo.host.mic") return 73;
                             return std::nullopt;
                         }},
            {app, root.string()}, chinese);
    }

    fs::path installed() const { return installer->installedDriverPath(); }

    // The completion's outcome; it must run exactly once, on the main queue.
    std::optional<MicDriverInstallerError> finish(bool install) {
        int calls = 0;
        std::optional<MicDriverInstallerError> outcome;
        // The lambda refers to locals of finish(), so it must have run before finish() returns;
        // runUntilIdle() below sees to that.
        auto done = [&](std::optional<MicDriverInstallerError> error) {
            EXPECT_TRUE(scheduler->mainQueue()->isCurrent());
            ++calls;
            outcome = std::move(error);
        };
        if (install) {
            installer->install(done);
        } else {
            installer->uninstall(done);
        }
        EXPECT_EQ(calls, 0) << "the work runs later, on the installer's queue";
        scheduler->runUntilIdle();
        EXPECT_EQ(calls, 1);
        return outcome;
    }
};

TEST(MicDriverInstallerError, TextsInBothLanguages) {
    struct Case {
        MicDriverInstallerError error;
        const char* english;
        const char* chinese;
    };
    // A script failure without a message shows just its code, as in (1); with a message the text
    // follows the code after a colon, as in (-1: osascript: gone). The typographic quotes are part
    // of the expected bytes.
    const Case cases[] = {
        {MicDriverInstallerError::scriptFailed(1, ""), "Could not change the audio driver (1).", "更改音频驱动失败（1）。"},
        {MicDriverInstallerError::scriptFailed(-1, "osascript: gone"),
         "Could not change the audio driver (-1: osascript: gone).", "更改音频驱动失败（-1: osascript: gone）。"},
        {MicDriverInstallerError::of(Kind::bundledDriverMissing),
         "This copy of Tavelo Host does not include the “Tavelo Microphone” driver. Please download Tavelo Host again.",
         "此版本的 Tavelo Host 未包含“Tavelo 麦克风”驱动，请重新下载安装 Tavelo Host。"},
        {MicDriverInstallerError::of(Kind::userCancelled), "Cancelled.", "已取消。"},
        {MicDriverInstallerError::of(Kind::notAuthorized),
         "An administrator password is required to change the audio driver.", "需要管理员密码才能更改音频驱动。"},
        {MicDriverInstallerError::of(Kind::coreAudioRestartFailed),
         "The driver was updated, but the system audio service could not be restarted. Restart your Mac to finish.",
         "驱动已更新，但无法重启系统音频服务。请重启 Mac 以完成。"},
        {MicDriverInstallerError::of(Kind::verificationFailed),
         "The audio driver was not installed or removed correctly. Please try again.",
         "音频驱动未能正确安装或移除，请重试。"},
        {MicDriverInstallerError::of(Kind::signatureInvalid),
         "The “Tavelo Microphone” driver in this copy of Tavelo Host could not be verified, so it was not installed. "
         "Quit Tavelo Host, download it again, and try again.",
         "无法验证此 Tavelo Host 附带的“Tavelo 麦克风”驱动，因此未安装。请退出 Tavelo Host，重新下载后再试。"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(false), c.english);
        EXPECT_EQ(c.error.description(true), c.chinese);
    }
    const auto cancelled = MicDriverInstallerError::of(Kind::userCancelled);
    // Only the first preferred language counts: zh-Hans-CN in front gives Chinese, zh-Hans behind
    // en-GB gives English, and an empty list falls back to English.
    EXPECT_EQ(cancelled.errorDescription({"zh-Hans-CN", "en"}), "已取消。");
    EXPECT_EQ(cancelled.errorDescription({"en-GB", "zh-Hans"}), "Cancelled.");
    EXPECT_EQ(cancelled.errorDescription({}), "Cancelled.");
}

TEST(MicDriverInstaller, ConstantsAndSystemEnvironment) {
    EXPECT_EQ(MicDriverInstaller::queueLabel, "tavelo.mic-driver.installer");
    const ScriptEnvironment system = ScriptEnvironment::system();
    EXPECT_EQ(system.pluginsRoot, "/Library/Audio/Plug-Ins");
    EXPECT_EQ(system.owner, "root:wheel");
    EXPECT_EQ(system.moveCommand, "/bin/mv");
    // exit 70 is reached only when both launchctl and killall fail. MicDriverInstaller::error()
    // turns that number into coreAudioRestartFailed, so the command and the mapping have to change
    // together.
    EXPECT_EQ(system.audioRestartCommand,
              "{ /bin/launchctl kickstart -k system/com.apple.audio.coreaudiod || /usr/bin/killall coreaudiod || exit 70; }");
    auto scheduler = VirtualScheduler::create();
    // With no plug-ins root given, the installer takes the system environment. With no device
    // lookup given, deviceID() answers nothing instead of calling an empty function.
    auto installer = MicDriverInstaller::create(*scheduler, {}, {"/Applications/Tavelo Host.app"}, false);
    EXPECT_EQ(installer->installedDriverPath(), "/Library/Audio/Plug-Ins/HAL/TaveloMicrophone.driver");
    EXPECT_EQ(installer->environment(), system);
    EXPECT_EQ(installer->deviceID("com.tavelo.host.mic"), std::nullopt);
}

TEST(MicDriverInstaller, DeviceLookupIsTheInjectedOne) {
    Rig rig;
    EXPECT_EQ(rig.installer->deviceID("com.tavelo.host.mic"), 73u);
    EXPECT_EQ(rig.installer->deviceID("com.tavelo.host.speaker"), std::nullopt);
}

TEST(MicDriverInstaller, BundledDriverPrefersPlugInsThenResources) {
    Rig rig;
    EXPECT_EQ(rig.installer->bundledDriverURL(), std::nullopt);
    writeDriver(rig.resources, "1.0");
    EXPECT_EQ(rig.installer->bundledDriverURL(), rig.resources);
    // The preferred place now holds a folder without a readable version. It stays in the candidate
    // list, which depends on the application path alone, but the choice falls through to
    // Resources.
    writeUnreadableDriver(rig.plugIns);
    EXPECT_EQ(MicDriverInstaller::bundledDriverCandidates(rig.app), (std::vector<fs::path>{rig.plugIns, rig.resources}));
    EXPECT_EQ(rig.installer->bundledDriverURL(), rig.resources) << "a copy without a readable version is skipped";
    writeDriver(rig.plugIns, "2.0");
    EXPECT_EQ(rig.installer->bundledDriverURL(), rig.plugIns);
}

TEST(MicDriverInstaller, VersionComesFromTheInfoPlistOnly) {
    test::TempDir dir;
    const fs::path driver = dir.path() / "TaveloMicrophone.driver";
    EXPECT_EQ(MicDriverInstaller::version(driver), std::nullopt);
    // The file holds the XML entity for an ampersand, and the reader has to return the decoded
    // character: 1.2&3.
    writeDriver(driver, "1.2&amp;3");
    EXPECT_EQ(MicDriverInstaller::version(driver), "1.2&3");
    std::ofstream(driver / "Contents/Info.plist") << "<plist><dict><key>CFBundleShortVersionString</key><integer>3</integer></dict></plist>";
    EXPECT_EQ(MicDriverInstaller::version(driver), std::nullopt) << "not a string";
    // The start of a binary property list yields no version and no exception, just like a missing
    // file.
    std::ofstream(driver / "Contents/Info.plist") << "bplist00\x01\x02";
    EXPECT_EQ(MicDriverInstaller::version(driver), std::nullopt);
}

TEST(MicDriverInstaller, NeedsUpdate) {
    struct Case {
        const char* installed;  // nullptr: nothing installed; "?": no readable version
        const char* bundled;    // nullptr: no bundled driver; "?": no readable version
        bool expected;
    };
    // Versions compare piece by piece as numbers, so 1.10 is newer than 1.9 although it sorts
    // first as text. An older bundled driver is no update. An installed copy without a readable
    // version counts as outdated, while a bundled one that is missing or unreadable offers nothing
    // to update to. With nothing installed the answer is false too, because that is an install and
    // not an update.
    const Case cases[] = {
        {"1.2", "1.10", true}, {"1.2", "1.2", false}, {"1.10", "1.9", false}, {"1.9", "1.10", true},
        {"1.2", "1.2.1", true}, {"?", "1.0", true},   {nullptr, "1.0", false}, {"1.0", nullptr, false},
        {"1.0", "?", false},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const fs::path installed = dir.path() / "installed" / "TaveloMicrophone.driver";
        const fs::path bundled = dir.path() / "bundled" / "TaveloMicrophone.driver";
        for (const auto& [path, version] : {std::pair{installed, c.installed}, std::pair{bundled, c.bundled}}) {
            if (!version) continue;
            // The std::string makes this a comparison of characters; == on two const char pointers
            // would compare addresses.
            if (std::string(version) == "?") {
                writeUnreadableDriver(path);
            } else {
                writeDriver(path, version);
            }
        }
        // A missing bundled driver is an empty optional, as bundledDriverURL() would return it,
        // while the installed side is passed as a path whether or not anything is there.
        const std::optional<fs::path> bundledURL = c.bundled ? std::optional(bundled) : std::nullopt;
        EXPECT_EQ(MicDriverInstaller::needsUpdate(installed, bundledURL), c.expected)
            << (c.installed ? c.installed : "none") << " -> " << (c.bundled ? c.bundled : "none");
    }
}

TEST(MicDriverInstaller, NumericComparison) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // Leading zeros carry no weight, so 1.02 equals 1.2, yet 1.2 sorts before 1.2.0 because it
    // ends first. Letters compare as text. The twenty nines exceed what 64 bits hold (about
    // 1.8e19) and must still come out larger than 1.
    const Case cases[] = {
        {"1.10", "1.9", 1}, {"1.2", "1.2", 0}, {"1.2", "1.2.0", -1}, {"2", "10", -1},
        {"1.02", "1.2", 0}, {"1.a", "1.b", -1}, {"", "0", -1},       {"99999999999999999999", "1", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MicDriverInstaller::compareNumeric(c.a, c.b), c.order) << c.a << " vs " << c.b;
        // The swapped call must give the opposite sign, which catches a comparison that treats its
        // two sides differently.
        EXPECT_EQ(MicDriverInstaller::compareNumeric(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

TEST(MicDriverInstaller, InputChecks) {
    // The longest accepted version has 32 bytes; the table adds one more digit to it to show the
    // limit from the other side.
    const std::string longest(32, '1');
    const std::vector<std::pair<std::string, bool>> versions = {
        {"1.2.3", true}, {"10", true}, {longest, true}, {longest + "1", false}, {"1.a", false},
        {"1..2", false}, {"", false},  {".1", false},   {"1.", false},          {"1.2 ", false},
        {"١", false},  // a digit, but not an ASCII one
    };
    for (const auto& [version, plain] : versions) EXPECT_EQ(MicDriverInstaller::isPlainVersion(version), plain) << version;

    // Spaces, quotes, backslashes and shell characters are accepted, since quoting takes care of
    // them. Refused are relative and empty paths, control and format characters, and bytes that
    // are not UTF-8. The length of 4 given for the NUL case matters: built from the literal alone,
    // the string would end after /a and the NUL would never be tested.
    const std::vector<std::pair<std::string, bool>> paths = {
        {"/Applications/Tavelo Host.app", true},
        {"/Users/o'brien/Tavelo $(id) `x` \"q\" \\ ; * é.app", true},
        {"relative/path", false},
        {"", false},
        {"/a\nb", false},
        {"/a\tb", false},
        {std::string("/a\0b", 4), false},
        {"/a\u200Eb", false},  // a format character
        {"/a\xFF", false},     // not UTF-8
    };
    for (const auto& [path, plain] : paths) EXPECT_EQ(MicDriverInstaller::isPlainAbsolutePath(path), plain) << path;

    // A team identifier is ten capital letters or digits. É takes two bytes in UTF-8, so ABCDÉ1234
    // has nine characters but ten bytes, and a check of the byte length alone would accept it.
    const std::vector<std::pair<std::string, bool>> teams = {
        {"ABCDE12345", true}, {"abcde12345", false}, {"ABCDE1234", false}, {"ABCDE123456", false},
        {"ABCDE 1234", false}, {"ABCDÉ1234", false},
    };
    for (const auto& [team, valid] : teams) EXPECT_EQ(MicDriverInstaller::isValidTeamIdentifier(team), valid) << team;
}

TEST(MicDriverInstaller, RequirementNamesTheHostTeamOrNothing) {
    EXPECT_EQ(MicDriverInstaller::driverRequirement("ABCDE12345"),
              "anchor apple generic and identifier \"com.tavelo.host.mic.driver\" and certificate leaf[subject.OU] = "
              "\"ABCDE12345\"");
    EXPECT_EQ(MicDriverInstaller::driverRequirement(std::nullopt), std::nullopt);
    // The quote would close the string inside the requirement and turn the rest into a second
    // condition, so a malformed team gives no requirement at all.
    EXPECT_EQ(MicDriverInstaller::driverRequirement("ABCDE\" or 1"), std::nullopt);
    // Without a requirement there is nothing to check the copy's signature against, so no install
    // script is built either.
    EXPECT_EQ(MicDriverInstaller::installShellScript("/a", "1.0", std::nullopt, ScriptEnvironment::system()),
              std::nullopt);
}

// Pins the whole script text, so a change to the wording, the quoting or the order of the steps
// fails here. What the script does when run is a matter for the shell tests.
TEST(MicDriverInstaller, InstallScriptLineForLine) {
    ScriptEnvironment environment = ScriptEnvironment::system();
    // The apostrophe in the path is the interesting part: inside single quotes it becomes '\'',
    // which closes the quotes, adds an escaped apostrophe and opens them again.
    const auto script = MicDriverInstaller::installShellScript(
        "/Applications/Tavelo's Host.app/Contents/PlugIns/TaveloMicrophone.driver", "1.10", "ABCDE12345", environment);
    ASSERT_TRUE(script);
    // The order of the steps matters. The exit trap is set before the first change, and finish()
    // does nothing while tmp is empty. The driver is copied into a private folder of mode 700, and
    // signature and version are checked on that copy, so the files checked are the files moved
    // into place. The old driver is moved aside only after both checks. If the last move fails,
    // dst is cleared and finish() puts the old driver back; if that fails too, it returns before
    // deleting the folder that holds it.
    const std::string expected =
        "src='/Applications/Tavelo'\\''s Host.app/Contents/PlugIns/TaveloMicrophone.driver'\n"
        "dst='/Library/Audio/Plug-Ins/HAL/TaveloMicrophone.driver'\n"
        "tmp=''\n"
        "old=''\n"
        "finish() {\n"
        "  [ -n \"$tmp\" ] || return 0\n"
        "  if { [ -e \"$old\" ] || [ -L \"$old\" ]; } && [ ! -e \"$dst\" ] && [ ! -L \"$dst\" ]; then\n"
        "    '/bin/mv' \"$old\" \"$dst\" || return 0\n"
        "  fi\n"
        "  /bin/rm -rf \"$tmp\"\n"
        "}\n"
        "trap finish EXIT\n"
        "trap 'exit 1' HUP INT TERM\n"
        "/bin/mkdir -p '/Library/Audio/Plug-Ins/HAL' || exit 1\n"
        "/bin/rm -rf '/Library/Audio/Plug-Ins/HAL/TaveloMicrophone.driver.installing' || exit 1\n"
        "tmp=$(/usr/bin/mktemp -d '/Library/Audio/Plug-Ins/.TaveloMicrophone.XXXXXXXX') || exit 1\n"
        "/usr/sbin/chown 'root:wheel' \"$tmp\" && /bin/chmod 700 \"$tmp\" || exit 1\n"
        "new=\"$tmp/TaveloMicrophone.driver\"\n"
        "old=\"$tmp/Previous.driver\"\n"
        "/usr/bin/ditto --noclone --norsrc --noextattr --noacl --noqtn \"$src\" \"$new\" || exit 1\n"
        "/usr/sbin/chown -R 'root:wheel' \"$new\" && /bin/chmod -R u=rwX,go=rX \"$new\" || exit 1\n"
        "/usr/bin/codesign --verify --strict --deep --test-requirement '=anchor apple generic and identifier "
        "\"com.tavelo.host.mic.driver\" and certificate leaf[subject.OU] = \"ABCDE12345\"' \"$new\" || exit 71\n"
        "[ \"$(/usr/libexec/PlistBuddy -c 'Print :CFBundleShortVersionString' \"$new/Contents/Info.plist\")\" = '1.10' ] "
        "|| exit 71\n"
        "if [ -e \"$dst\" ] || [ -L \"$dst\" ]; then '/bin/mv' \"$dst\" \"$old\" || exit 1; fi\n"
        "if ! '/bin/mv' \"$new\" \"$dst\"; then /bin/rm -rf \"$dst\"; exit 1; fi\n"
        "{ /bin/launchctl kickstart -k system/com.apple.audio.coreaudiod || /usr/bin/killall coreaudiod || exit 70; }";
    // The exit numbers tell the failures apart: 71 for a refused signature or a wrong version, 70
    // for an audio service that did not restart, 1 for the file steps. Because the restart comes
    // last, status 70 means the new driver is already in place.
    EXPECT_EQ(*script, expected);
    // The root is quoted but .TaveloMicrophone.* stands outside the quotes, because the shell has
    // to expand it to find leftover private folders. With -f, rm also succeeds when nothing
    // matches.
    EXPECT_EQ(MicDriverInstaller::uninstallShellScript(environment),
              "/bin/rm -rf '/Library/Audio/Plug-Ins/HAL/TaveloMicrophone.driver' "
              "'/Library/Audio/Plug-Ins/HAL/TaveloMicrophone.driver.installing' '/Library/Audio/Plug-Ins/'"
              ".TaveloMicrophone.* && { /bin/launchctl kickstart -k system/com.apple.audio.coreaudiod || "
              "/usr/bin/killall coreaudiod || exit 70; }");
    // Two layers of text meet here: each quote and backslash of the shell command gets a backslash
    // in front, so that AppleScript reads the original command back.
    EXPECT_EQ(MicDriverInstaller::appleScriptSource("echo \"a\\b\"", "Why?"),
              "do shell script \"echo \\\"a\\\\b\\\"\" with prompt \"Why?\" with administrator privileges");
}

TEST(MicDriverInstaller, OsascriptErrors) {
    struct Case {
        int status;
        std::string standardError;
        MicDriverInstallerError expected;
    };
    // A number in parentheses at the end decides first: -128 and -60006 count as cancelled, -60005
    // and -60007 as not authorized, 70 and 71 are the script's own statuses. Otherwise the text is
    // searched for "canceled" in any letter case. What remains becomes scriptFailed with the
    // trimmed message, without the part up to "execution error:". 99999999999 does not fit in a
    // 32-bit int, so that text stays whole and the process status 2 is kept.
    const Case cases[] = {
        {1, "0:42: execution error: User canceled. (-128)\n", MicDriverInstallerError::of(Kind::userCancelled)},
        {1, "0:42: execution error: The administrator user name or password was incorrect. (-60006)",
         MicDriverInstallerError::of(Kind::userCancelled)},
        {1, "0:42: execution error: not allowed (-60005)", MicDriverInstallerError::of(Kind::notAuthorized)},
        {1, "0:42: execution error: not possible (-60007)", MicDriverInstallerError::of(Kind::notAuthorized)},
        {1, "0:1029: execution error:  (70)", MicDriverInstallerError::of(Kind::coreAudioRestartFailed)},
        {1, "0:1029: execution error: codesign said no (71)", MicDriverInstallerError::of(Kind::signatureInvalid)},
        {1, "execution error: cp: failed\rsecond line (1)", MicDriverInstallerError::scriptFailed(1, "cp: failed\nsecond line")},
        {1, "  user CANCELED by someone  ", MicDriverInstallerError::of(Kind::userCancelled)},
        {1, "\r\n  something else broke\r\n", MicDriverInstallerError::scriptFailed(1, "something else broke")},
        {2, "code too large (99999999999)", MicDriverInstallerError::scriptFailed(2, "code too large (99999999999)")},
        {1, "", MicDriverInstallerError::scriptFailed(1, "")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MicDriverInstaller::error(c.status, c.standardError), c.expected) << c.standardError;
    }
    // Each carriage return becomes a newline by itself, so the pair \r\n ends up as two newlines.
    EXPECT_EQ(MicDriverInstaller::error(1, "execution error: a\r\nb (12)").message, "a\n\nb");
    // A pathological text ends the match attempt instead of running on.
    const std::string spaces = "x" + std::string(200'000, ' ') + "y";
    // Only the kind is compared; what the message holds for such a text is left open.
    EXPECT_EQ(MicDriverInstaller::error(1, spaces).kind, Kind::scriptFailed);
}

TEST(MicDriverInstaller, InstallPutsTheBundledDriverInPlace) {
    for (bool chinese : {false, true}) {
        Rig rig(chinese);
        writeDriver(rig.plugIns, "1.10");
        // A second, older copy in Resources, so the test would notice if the installer took the
        // wrong one: it would then build a script for 1.0.
        writeDriver(rig.resources, "1.0");
        // The answer itself copies the PlugIns driver into place. That the installer chose this
        // copy is shown further down, where the recorded source must equal one built from its path
        // and version.
        rig.runner->script(Answer::placing(rig.installed(), rig.plugIns));
        EXPECT_EQ(rig.finish(true), std::nullopt);
        EXPECT_EQ(MicDriverInstaller::version(rig.installed()), "1.10");
        const auto script = MicDriverInstaller::installShellScript(rig.plugIns.string(), "1.10", "ABCDE12345",
                                                                   rig.installer->environment());
        ASSERT_TRUE(script);
        EXPECT_NE(script->find("src='" + rig.dir.path().string() + "/Tavelo'\\''s Host.app/Contents/PlugIns/"),
                  std::string::npos);
        const std::string prompt = chinese ? "Tavelo Host 需要安装“Tavelo 麦克风”音频驱动。"
                                           : "Tavelo Host needs to install the “Tavelo Microphone” audio driver.";
        // Comparing with a list of one element also proves that a single prompt was shown for the
        // whole install.
        EXPECT_EQ(rig.runner->sources(), std::vector<std::string>{MicDriverInstaller::appleScriptSource(*script, prompt)});
        // Installed and bundled driver are both 1.10 now, so a finished install must not offer
        // itself again.
        EXPECT_FALSE(rig.installer->needsUpdate());
    }
}

TEST(MicDriverInstaller, InstallRefusesBeforeAnyPrompt) {
    struct Case {
        const char* name;
        std::string version;  // empty: no bundled driver
        platform::HostSignature signature;
        Kind expected;
    };
    using Sig = platform::HostSignature;
    const Sig team{Sig::Kind::team, "ABCDE12345", {}};
    // The expected kind depends on which check fails. A bundled driver whose version is not plain
    // counts as missing, since that text would go into the shell script. A host signature without
    // a usable team gives signatureInvalid, because no requirement can be built from it.
    const Case cases[] = {
        {"no bundled driver", "", team, Kind::bundledDriverMissing},
        {"letter", "1.a", team, Kind::bundledDriverMissing},
        {"empty piece", "1..2", team, Kind::bundledDriverMissing},
        {"33 bytes", std::string(33, '1'), team, Kind::bundledDriverMissing},
        {"quote", "1'2", team, Kind::bundledDriverMissing},
        {"no team", "1.0", {Sig::Kind::none, {}, {}}, Kind::signatureInvalid},
        {"unreadable signature", "1.0", {Sig::Kind::failure, {}, "no code"}, Kind::signatureInvalid},
        {"lower-case team", "1.0", {Sig::Kind::team, "abcde12345", {}}, Kind::signatureInvalid},
        {"nine characters", "1.0", {Sig::Kind::team, "ABCDE1234", {}}, Kind::signatureInvalid},
        {"eleven characters", "1.0", {Sig::Kind::team, "ABCDE123456", {}}, Kind::signatureInvalid},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.signing->setSignature(c.signature);
        if (!c.version.empty()) writeDriver(rig.plugIns, c.version);
        EXPECT_EQ(rig.finish(true), MicDriverInstallerError::of(c.expected)) << c.name;
        // An empty record means the runner was never called, so the user saw no password prompt
        // for an install that could not succeed.
        EXPECT_TRUE(rig.runner->sources().empty()) << c.name;
    }
    {
        // An application folder whose path carries a control character.
        Rig rig;
        // The hex escape ends before the H, which is not a hex digit, so the name contains the
        // single byte 1 followed by Host.
        const fs::path app = rig.dir.path() / "Tavelo\x01Host.app";
        writeDriver(app / "Contents/PlugIns/TaveloMicrophone.driver", "1.0");
        // Rig fixes its own application path, so this case builds a second installer on the same
        // scheduler, runner and signing. The signature and version are fine, which leaves the path
        // as the only reason to refuse.
        auto installer = MicDriverInstaller::create(*rig.scheduler, {rig.runner, rig.signing, {}},
                                                    {app, rig.root.string()}, false);
        std::optional<MicDriverInstallerError> outcome;
        installer->install([&](std::optional<MicDriverInstallerError> error) { outcome = error; });
        rig.scheduler->runUntilIdle();
        EXPECT_EQ(outcome, MicDriverInstallerError::of(Kind::bundledDriverMissing));
        EXPECT_TRUE(rig.runner->sources().empty());
    }
    // An empty version reads as a version and is refused the same way.
    Rig rig;
    writeDriver(rig.plugIns, "");
    EXPECT_EQ(rig.finish(true), MicDriverInstallerError::of(Kind::bundledDriverMissing));
    EXPECT_TRUE(rig.runner->sources().empty());
}

TEST(MicDriverInstaller, InstallOutcomes) {
    struct Case {
        const char* name;
        Answer answer;  // target filled in below when it places or removes
        const char* placedVersion;
        std::optional<MicDriverInstallerError> expected;
    };
    // Exit status 0 alone is not enough: the installer then reads the installed version and
    // compares it with the bundled 2.0, so an empty place and a 1.9 both give verificationFailed.
    // Status 70 is reported as a failed restart even though 2.0 is in place. A tool that never
    // started has no exit status and is reported with -1.
    const Case cases[] = {
        {"cancelled", Answer::exiting(1, "0:42: execution error: User canceled. (-128)"), nullptr,
         MicDriverInstallerError::of(Kind::userCancelled)},
        {"not started", Answer::notStarted("no such tool"), nullptr,
         MicDriverInstallerError::scriptFailed(-1, "osascript: no such tool")},
        {"restart failed, driver in place", Answer::placing({}).withOutcome(1, "0:9: execution error:  (70)"), "2.0",
         MicDriverInstallerError::of(Kind::coreAudioRestartFailed)},
        {"signature refused", Answer::exiting(1, "0:9: execution error:  (71)"), nullptr,
         MicDriverInstallerError::of(Kind::signatureInvalid)},
        {"script said yes, nothing installed", Answer::exiting(0), nullptr,
         MicDriverInstallerError::of(Kind::verificationFailed)},
        {"another version installed", Answer::placing({}), "1.9", MicDriverInstallerError::of(Kind::verificationFailed)},
    };
    for (const auto& c : cases) {
        Rig rig;
        writeDriver(rig.plugIns, "2.0");
        // A copy, because the table is const and the target path is known only once this case's
        // Rig has made its temporary folder.
        Answer answer = c.answer;
        // Only the placing answers carry a placedVersion. For the others it is null, and building
        // a std::string from it inside writeDriver() would be undefined behaviour.
        if (answer.effect == Answer::Effect::placeFolder) {
            const fs::path source = rig.dir.path() / "placed" / "TaveloMicrophone.driver";
            writeDriver(source, c.placedVersion);
            answer.target = rig.installed();
            answer.copyFrom = source;
        }
        rig.runner->script(answer);
        EXPECT_EQ(rig.finish(true), c.expected) << c.name;
        // One script per install even after a failure: the installer reports the error and does
        // not prompt a second time.
        EXPECT_EQ(rig.runner->sources().size(), 1u) << c.name;
    }
}

TEST(MicDriverInstaller, UninstallAndItsCheck) {
    {
        // No answer is scripted here; the simulated runner then reports success and changes
        // nothing on disk.
        Rig rig;  // never installed: the script still runs and succeeds
        EXPECT_EQ(rig.finish(false), std::nullopt);
        ASSERT_EQ(rig.runner->sources().size(), 1u);
        EXPECT_EQ(rig.runner->sources()[0],
                  MicDriverInstaller::appleScriptSource(
                      MicDriverInstaller::uninstallShellScript(rig.installer->environment()),
                      "Tavelo Host needs to remove the “Tavelo Microphone” audio driver."));
    }
    {
        Rig rig(true);
        writeDriver(rig.installed(), "1.0");
        // The answer deletes the folder as the real script would, which lets the check after the
        // script find it gone.
        rig.runner->script(Answer::removing(rig.installed()));
        EXPECT_EQ(rig.finish(false), std::nullopt);
        EXPECT_FALSE(fs::exists(rig.installed()));
        EXPECT_NE(rig.runner->sources()[0].find("Tavelo Host 需要移除“Tavelo 麦克风”音频驱动。"), std::string::npos);
    }
    {
        // The same unscripted success as in the first block, but now a driver is present, so the
        // check afterwards has to catch it.
        Rig rig;  // the script said yes but the folder is still there
        writeDriver(rig.installed(), "1.0");
        EXPECT_EQ(rig.finish(false), MicDriverInstallerError::of(Kind::verificationFailed));
    }
    {
        Rig rig;
        rig.runner->script(Answer::exiting(1, "0:5: execution error: The user name or password was incorrect. (-60005)"));
        EXPECT_EQ(rig.finish(false), MicDriverInstallerError::of(Kind::notAuthorized));
    }
}

TEST(MicDriverInstaller, PerformTurnsOtherFailuresIntoScriptFailed) {
    Rig rig;
    std::vector<std::optional<MicDriverInstallerError>> outcomes;
    std::vector<std::string> order;
    auto record = [&](std::optional<MicDriverInstallerError> error) {
        EXPECT_TRUE(rig.scheduler->mainQueue()->isCurrent());
        outcomes.push_back(std::move(error));
    };
    // perform() is the path with the queue and completion but without a script. The work has to
    // run off the main queue, while record checks that each outcome arrives on it.
    rig.installer->perform([&] {
        EXPECT_FALSE(rig.scheduler->mainQueue()->isCurrent());
        order.push_back("first");
        throw std::runtime_error("disk on fire");
    }, record);
    rig.installer->perform([&] { order.push_back("second"); }, record);
    // An int is not derived from std::exception, so there is no text to pass on. It must still be
    // caught and reported, which is why only kind and code are compared for it below.
    rig.installer->perform([] { throw 7; }, record);
    rig.scheduler->runUntilIdle();
    // The exception in the first job neither stops the queue nor changes the order: the second job
    // runs after it and reports success.
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    // ASSERT rather than EXPECT, because the lines below index the vector and would read past its
    // end if a completion were missing.
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0], MicDriverInstallerError::scriptFailed(-1, "disk on fire"));
    EXPECT_EQ(outcomes[1], std::nullopt);
    EXPECT_EQ(outcomes[2]->kind, Kind::scriptFailed);
    EXPECT_EQ(outcomes[2]->code, -1);
}

}  // namespace
}  // namespace tavelo
