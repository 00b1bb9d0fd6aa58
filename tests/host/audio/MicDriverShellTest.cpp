// The installer's quoting and scripts checked by a real /bin/sh: values must
// come back as data, and the scripts must do what they promise when their
// system tools are replaced by small stand-ins in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/audio/MicDriverInstaller.h"
#include "platform/linux/SpawnProcessRunner.h"
#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

namespace fs = std::filesystem;
using Installer = MicDriverInstaller;

// Covers the ways a value can break out of its quotes or change on the way: quotes, substitutions,
// separators, globs, white space, and text that looks like an option or a comment. The touch
// commands leave a file named pwned in the working folder if any of them runs, which the tests
// look for.
const std::vector<std::string>& hostileValues() {
    static const std::vector<std::string> values = {
        "'", "''", "a'b", "$(touch pwned)", "`touch pwned`", "\"", "\\", "\\'", ";touch pwned;", "*", "?", "[a]",
        " spaced  out ", "line\nbreak", "tab\there", "$HOME", "${HOME}", "$((1+1))", "~", "#not a comment", "!",
        "-n", "é 中文 🎤", "", "'\"'\"$(touch pwned)\"'\"'", "a\\nb", "|touch pwned", "&& touch pwned",
    };
    return values;
}

// The arguments go to /bin/sh as separate strings, so this helper adds no quoting of its own that
// could hide a mistake in the installer's. The timeout ends a script that hangs.
platform::ProcessOutcome shell(std::vector<std::string> arguments) {
    platform::SpawnProcessRunner runner;
    platform::ProcessRequest request;
    request.program = "/bin/sh";
    request.arguments = std::move(arguments);
    request.timeoutSeconds = test::patience;
    return runner.run(request);
}

void writeFile(const fs::path& path, const std::string& text, bool executable = false) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable) fs::permissions(path, fs::perms::owner_all);
}

// An AppleScript string literal read the way AppleScript reads it: backslash
// escapes \\, \", \n, \t and \r; any other escape or a bare quote is refused.
std::optional<std::string> readAppleScriptString(std::string_view source, size_t& pos) {
    // pos must stand on the opening quote. On success it ends just behind the closing one, so
    // take() can go on from there: "a\"b" with its quotes is six characters, gives a"b and moves
    // pos from 0 to 6.
    if (pos >= source.size() || source[pos] != '"') return std::nullopt;
    std::string out;
    for (++pos; pos < source.size(); ++pos) {
        const char c = source[pos];
        if (c == '"') {
            ++pos;
            return out;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash as the last character has nothing to escape, and reading on would pass the
        // end of the text.
        if (++pos >= source.size()) return std::nullopt;
        switch (source[pos]) {
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            default: return std::nullopt;
        }
    }
    return std::nullopt;
}

// Moves pos only on a match. substr() clips at the end, so a text shorter than word is simply
// unequal; it would throw only for a pos beyond the end, which readAppleScriptString() does not
// leave behind.
bool take(std::string_view source, size_t& pos, std::string_view word) {
    if (source.substr(pos, word.size()) != word) return false;
    pos += word.size();
    return true;
}

TEST(MicDriverShell, ShellWordsComeBackByteForByte) {
    test::TempDir dir;
    for (const auto& value : hostileValues()) {
        // The script first changes into the temporary folder, so a command that escaped its quotes
        // would leave its file there and fail the emptiness check at the end. printf %s prints the
        // word without adding a newline, which allows an exact comparison, and exit 9 sets a
        // failed cd apart.
        const auto outcome =
            shell({"-c", "cd " + Installer::shellQuoted(dir.path().string()) + " || exit 9\nprintf %s " +
                             Installer::shellQuoted(value)});
        EXPECT_EQ(outcome.status, platform::ProcessOutcome::Status::exited) << value;
        EXPECT_EQ(outcome.exitCode, 0) << value;
        EXPECT_EQ(outcome.output, value);
    }
    EXPECT_TRUE(fs::is_empty(dir.path())) << "a quoted value ran as a command";
}

TEST(MicDriverShell, AppleScriptSourceDecodesBackToTheCommand) {
    std::vector<std::string> commands = hostileValues();
    // Whole scripts join the short values because they mix newlines, quotes and backslashes over
    // many lines, as in real use.
    commands.push_back(*Installer::installShellScript("/Applications/Tavelo's \"Host\" \\ $(x).app", "1.2",
                                                      "ABCDE12345", ScriptEnvironment::system()));
    commands.push_back(Installer::uninstallShellScript(ScriptEnvironment::system()));
    for (const auto& command : commands) {
        for (const bool chinese : {false, true}) {
            const std::string source = Installer::appleScriptSource(command, Installer::installPrompt(chinese));
            size_t pos = 0;
            ASSERT_TRUE(take(source, pos, "do shell script ")) << source;
            EXPECT_EQ(readAppleScriptString(source, pos), command);
            ASSERT_TRUE(take(source, pos, " with prompt ")) << source;
            EXPECT_EQ(readAppleScriptString(source, pos), Installer::installPrompt(chinese));
            ASSERT_TRUE(take(source, pos, " with administrator privileges")) << source;
            // Reaching the end of the source proves that nothing follows the expected parts.
            EXPECT_EQ(pos, source.size());
        }
    }
}

// A plug-ins root whose name would run commands, expand globs or split words
// if any of it escaped its quotes.
const char* hostileRootName = "Plug-Ins * $(touch pwned) `touch pwned` 'q' \"d\" \\ é\nx";

TEST(MicDriverShell, ScriptsParse) {
    test::TempDir dir;
    ScriptEnvironment environment = ScriptEnvironment::system();
    // The braces copy both roots into the list before the loop starts, so assigning pluginsRoot in
    // the body does not disturb the values still to come.
    for (const auto& root : {environment.pluginsRoot, (dir.path() / hostileRootName).string()}) {
        environment.pluginsRoot = root;
        const auto install = Installer::installShellScript("/Applications/Tavelo's Host.app/x", "1.2.3", "ABCDE12345",
                                                           environment);
        ASSERT_TRUE(install);
        for (const auto& script : {*install, Installer::uninstallShellScript(environment)}) {
            const fs::path file = dir.path() / "script.sh";
            writeFile(file, script);
            // With -n the shell only parses the script and runs nothing, so the system paths can
            // stay in it.
            const auto outcome = shell({"-n", file.string()});
            EXPECT_EQ(outcome.exitCode, 0) << script;
        }
    }
}

// Runs the scripts against stand-ins for the Mac's tools; the file steps
// (mkdir, rm, mktemp, chmod, mv) are the real ones.
class ScriptRun : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.path() / hostileRootName;
        hal = root / "HAL";
        installed = hal / "TaveloMicrophone.driver";
        stubs = dir.path() / "stubs";
        source = dir.path() / "Tavelo's $(touch pwned) `touch pwned` Host.app/Contents/PlugIns/TaveloMicrophone.driver";
        writeFile(source / "Contents/version", "2.0");
        writeFile(source / "Contents/MacOS/driver", "new");
        // Drops the options until two arguments are left, the source and the target, and copies
        // those.
        writeFile(stubs / "ditto", "#!/bin/sh\nwhile [ $# -gt 2 ]; do shift; done\nexec /bin/cp -R -- \"$1\" \"$2\"\n",
                  true);
        // Changing the owner to root:wheel needs privileges the test does not have, so this step
        // just reports success.
        writeFile(stubs / "chown", "#!/bin/sh\nexit 0\n", true);
        // The script passes -c, the Print command and the path, so $3 is the path of Info.plist;
        // the expansion cuts that name off and reads version beside it.
        writeFile(stubs / "PlistBuddy", "#!/bin/sh\ncat \"${3%/Info.plist}/version\"\n", true);
        // Moving the new copy into place fails after leaving a half-made folder.
        writeFile(stubs / "failing-mv",
                  "#!/bin/sh\ncase \"$1\" in */.TaveloMicrophone.*/TaveloMicrophone.driver) /bin/mkdir -p \"$2\"; "
                  "exit 1;; esac\nexec /bin/mv \"$@\"\n",
                  true);
        setTools(0, 0, 0);
        environment = ScriptEnvironment::system();
        environment.pluginsRoot = root.string();
        environment.audioRestartCommand = "{ " + (stubs / "launchctl").string() +
                                          " kickstart -k system/com.apple.audio.coreaudiod || " +
                                          (stubs / "killall").string() + " coreaudiod || exit 70; }";
    }

    // codesign also records its arguments, one per line, which lets a test see that the
    // requirement arrived as a single word.
    void setTools(int codesign, int launchctl, int killall) {
        writeFile(stubs / "codesign",
                  "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (stubs / "codesign.args").string() + "'\nexit " +
                      std::to_string(codesign) + "\n",
                  true);
        writeFile(stubs / "launchctl", "#!/bin/sh\nexit " + std::to_string(launchctl) + "\n", true);
        writeFile(stubs / "killall", "#!/bin/sh\nexit " + std::to_string(killall) + "\n", true);
    }

    void installPrevious() {
        writeFile(installed / "Contents/version", "1.0");
        writeFile(installed / "Contents/MacOS/driver", "old");
    }

    static void replaceAll(std::string& text, const std::string& from, const std::string& to) {
        // Searching resumes behind the inserted text, so a replacement that contains the searched
        // text is not replaced again.
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }

    int run(std::string script) {
        // The scripts name these tools by absolute path, so changing PATH would not redirect them
        // and the text itself is edited. The move and restart commands need no edit, as they come
        // from the environment.
        for (const char* tool : {"/usr/bin/ditto", "/usr/sbin/chown", "/usr/bin/codesign", "/usr/libexec/PlistBuddy"}) {
            replaceAll(script, tool, (stubs / fs::path(tool).filename()).string());
        }
        const auto outcome =
            shell({"-c", "cd " + Installer::shellQuoted(dir.path().string()) + " || exit 9\n" + script});
        EXPECT_EQ(outcome.status, platform::ProcessOutcome::Status::exited);
        return outcome.exitCode;
    }

    int install(const std::string& version = "2.0") {
        const auto script = Installer::installShellScript(source.string(), version, "ABCDE12345", environment);
        EXPECT_TRUE(script);
        // A shell's exit status lies between 0 and 255, so -1 cannot be mistaken for one.
        return script ? run(*script) : -1;
    }

    // The table of exit statuses writes "" for no driver and relies on a missing file reading as
    // empty text.
    std::string installedDriver() const { return test::readFile(installed / "Contents/MacOS/driver"); }

    // Nothing but the HAL folder (and what a test put there) is left in the root,
    // and no quoted text ran as a command.
    void expectClean(const std::vector<std::string>& allowed = {"HAL"}) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename().string());
        // A directory listing has no fixed order, so names are sorted, and callers have to pass
        // allowed in sorted order too.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, allowed);
        EXPECT_FALSE(fs::exists(installed.string() + ".installing"));
        EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
    }

    test::TempDir dir;
    fs::path root, hal, installed, stubs, source;
    ScriptEnvironment environment;
};

TEST_F(ScriptRun, InstallReplacesThePreviousDriver) {
    installPrevious();
    // A leftover folder with the .installing suffix, which the script has to remove before it
    // starts; expectClean() checks for it.
    writeFile(installed.string() + ".installing/leftover", "x");
    EXPECT_EQ(install(), 0);
    EXPECT_EQ(installedDriver(), "new");
    // The private folder has mode 700, but the driver must be readable by others; 0755 comes from
    // the script's chmod with u=rwX,go=rX.
    EXPECT_EQ(mode_t(test::modeOf(installed)) & 0777, mode_t(0755));
    expectClean();
    // The signature was checked on the private copy, with the requirement as one word.
    const std::string arguments = test::readFile(stubs / "codesign.args");
    const std::string expected =
        "--verify\n--strict\n--deep\n--test-requirement\n=anchor apple generic and identifier "
        "\"com.tavelo.host.mic.driver\" and certificate leaf[subject.OU] = \"ABCDE12345\"\n" +
        root.string() + "/.TaveloMicrophone.";
    // mktemp picks the end of the folder's name, so only the text before it and the file name
    // behind it can be compared.
    EXPECT_EQ(arguments.substr(0, expected.size()), expected);
    EXPECT_TRUE(arguments.ends_with("/TaveloMicrophone.driver\n")) << arguments;
}

TEST_F(ScriptRun, ExitStatusesAndWhatIsLeft) {
    struct Case {
        const char* name;
        bool previous;
        int codesign, launchctl, killall;
        const char* version;
        bool failingMove;
        int status;
        const char* driverAfter;  // "" when none
    };
    // Statuses 71 and 1 leave the old driver in place, or none if there was none; 70 leaves the
    // new one, because the restart follows the move. In the last case the failing move leaves a
    // half-made folder at the target, which the script has to delete.
    const Case cases[] = {
        {"fresh install", false, 0, 0, 0, "2.0", false, 0, "new"},
        {"signature refused", true, 1, 0, 0, "2.0", false, 71, "old"},
        {"another version in the copy", true, 0, 0, 0, "2.1", false, 71, "old"},
        {"launchd refuses, kill works", true, 0, 1, 0, "2.0", false, 0, "new"},
        {"audio service not restarted", true, 0, 1, 1, "2.0", false, 70, "new"},
        {"move into place fails", true, 0, 0, 0, "2.0", true, 1, "old"},
        {"move fails, nothing before", false, 0, 0, 0, "2.0", true, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        // Only the root is made. Without a previous driver the HAL folder is missing, so the
        // script has to create it.
        fs::create_directories(root);
        if (c.previous) installPrevious();
        setTools(c.codesign, c.launchctl, c.killall);
        // The environment is kept from case to case, so the ordinary command has to be set again
        // as well.
        environment.moveCommand = c.failingMove ? (stubs / "failing-mv").string() : "/bin/mv";
        EXPECT_EQ(install(c.version), c.status);
        EXPECT_EQ(installedDriver(), c.driverAfter);
        expectClean();
    }
}

TEST_F(ScriptRun, RemovalTakesOnlyTheInstallersFolders) {
    // A sibling that the root's "*" would reach if it were expanded.
    const fs::path sibling = dir.path() / "Plug-Ins X";
    writeFile(sibling / ".TaveloMicrophone.keep/file", "x");
    writeFile(hal / "Other.driver/file", "x");
    writeFile(root / "keep", "x");
    const auto removal = Installer::uninstallShellScript(environment);
    EXPECT_EQ(run(removal), 0) << "nothing installed";

    installPrevious();
    writeFile(installed.string() + ".installing/file", "x");
    // Two leftovers with suffixes of different length: the script's glob takes any suffix, not
    // just the eight characters mktemp fills in.
    writeFile(root / ".TaveloMicrophone.AbC12345/Previous.driver/file", "x");
    writeFile(root / ".TaveloMicrophone.zz/file", "x");
    EXPECT_EQ(run(removal), 0);
    EXPECT_FALSE(fs::exists(installed));
    // The root's own keep file stays, and capitals sort before small letters, so HAL comes first.
    expectClean({"HAL", "keep"});
    EXPECT_TRUE(fs::exists(hal / "Other.driver/file"));
    EXPECT_TRUE(fs::exists(sibling / ".TaveloMicrophone.keep/file"));

    // Nothing is left to remove by now, but the restart is still attempted, and its failure alone
    // decides the status.
    setTools(0, 1, 1);
    EXPECT_EQ(run(removal), 70);
}

}  // namespace
}  // namespace tavelo
