/*
 * Runs the login item controller against a real autostart file in a throwaway home folder, and
 * against a simulated service where just a path or a status matters. LoginRig puts the new HOME in
 * place first, resolves the entry path from it, then builds the service and the controller over
 * one log. Tests switch the item through the controller and compare the file on disk, the
 * configured flag and the lifecycle log lines. The environment belongs to the whole process, so an
 * entry path must be resolved while its own rig is alive.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/shell/LoginItem.h"
#include "host/shell/MenuAlerts.h"
#include "platform/linux/XdgAutostartLoginItem.h"
#include "platform/sim/SimLoginItemService.h"
#include "platform/sim/SimSettings.h"
#include "support/RecordingDiagnosticSink.h"

namespace tavelo::host {
namespace {

namespace fs = std::filesystem;
using platform::XdgAutostartLoginItem;

// A home folder outside the build tree (which is itself a build folder),
// set as $HOME with $XDG_CONFIG_HOME unset for the test's length.
class TemporaryHome {
public:
    TemporaryHome() {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tavelo-home-XXXXXX";
        path_ = ::mkdtemp(pattern);
        // The old values are read before the setenv and unsetenv calls below, or the destructor
        // would put the test's own values back.
        for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        ::setenv("HOME", path_.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    ~TemporaryHome() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        // The error_code overload reports a failed removal without throwing; an exception leaving
        // a destructor would end the whole test run.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    // nullopt records a variable that was not set at all, so it is unset again instead of being
    // left as an empty string.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A file that can't be opened reads as an empty string, so a missing entry shows up as a failed
// text comparison and not as an exception.
std::string readFile(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

struct LoginRig {
    // Must stay the first member: members are built in order and destroyed in reverse, so HOME
    // already points here when the constructor body runs and still does while the controller and
    // its service go away.
    TemporaryHome home;
    std::shared_ptr<platform::SimSettings> settings = std::make_shared<platform::SimSettings>();
    std::shared_ptr<test::RecordingDiagnosticSink> log = std::make_shared<test::RecordingDiagnosticSink>();
    fs::path entry;
    std::unique_ptr<LoginItemController> controller;

    explicit LoginRig(const std::string& executableBelowHome = "opt/tavelo/bin/tavelo-host") {
        // Reads the environment that TemporaryHome has just set; with XDG_CONFIG_HOME unset the
        // entry falls under .config in the new home.
        entry = XdgAutostartLoginItem::defaultEntry().value();
        auto service =
            std::make_shared<XdgAutostartLoginItem>(entry, home.path() / executableBelowHome, log);
        controller = std::make_unique<LoginItemController>(service, settings, log);
    }
    // Keeps the log order and drops other categories, so tests can compare the exact list without
    // depending on what else is logged.
    std::vector<std::string> lifecycleLines() const {
        std::vector<std::string> lines;
        for (const auto& line : log->lines()) {
            if (line.category == "lifecycle") lines.push_back(line.message);
        }
        return lines;
    }
};

TEST(LoginItem, FirstRunWritesTheAutostartEntryAndSetsConfigured) {
    LoginRig rig;
    EXPECT_EQ(rig.entry, rig.home.path() / ".config/autostart/tavelo-host.desktop");
    EXPECT_EQ(rig.controller->state(), LoginItemController::State::disabled);
    rig.controller->applyDefaultOnFirstRun();

    const std::string text = readFile(rig.entry);
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=\"" + (rig.home.path() / "opt/tavelo/bin/tavelo-host").string() + "\" --login-item\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(rig.settings->boolean(LoginItemController::configuredKey), true);
    EXPECT_EQ(rig.controller->state(), LoginItemController::State::enabled);
    EXPECT_EQ(rig.lifecycleLines(), (std::vector<std::string>{"login item registered status=enabled"}));

    // The user switched it off: later launches leave it off.
    ASSERT_FALSE(rig.controller->setEnabled(false));
    EXPECT_FALSE(fs::exists(rig.entry));
    // The flag was seen set above, and it decides here: a missing entry alone must not count as a
    // first run, or the user's choice would be undone at the next launch.
    rig.controller->applyDefaultOnFirstRun();
    EXPECT_FALSE(fs::exists(rig.entry));
    EXPECT_EQ(rig.lifecycleLines().back(), "login item unregistered status=disabled");
}

TEST(LoginItem, BuildFolderRunIsSkippedAndLogged) {
    LoginRig rig("work/build/test/app/tavelo-host");
    fs::create_directories(rig.home.path() / "work/build/test");
    // The cache file lies in work/build/test while the program path is one folder deeper, in app,
    // so the check has to look at parent folders too. The program itself is never created.
    std::ofstream(rig.home.path() / "work/build/test/CMakeCache.txt") << "# CMake\n";
    EXPECT_TRUE(rig.controller->runsFromBuildFolder());
    rig.controller->applyDefaultOnFirstRun();
    // A skipped default leaves the flag unset, so the second call is again a first run and logs a
    // second line.
    rig.controller->applyDefaultOnFirstRun();
    EXPECT_FALSE(fs::exists(rig.entry));
    EXPECT_FALSE(rig.settings->boolean(LoginItemController::configuredKey).has_value());
    EXPECT_EQ(rig.lifecycleLines(), (std::vector<std::string>{"login item default skipped: development build",
                                                              "login item default skipped: development build"}));
}

// One marker in the path is enough, and case counts: Build/Products matches while build/products
// does not.
TEST(LoginItem, DeveloperMarkersInThePath) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/Users/me/Library/Developer/Xcode/DerivedData/Tavelo/Build/Products/Debug/TaveloHost.app", true},
        {"/tmp/x/Build/Products/Release/tavelo-host", true},
        {"/tmp/x/DerivedData/tavelo-host", true},
        {"/tmp/x/build/products/tavelo-host", false},
        {"/usr/bin/tavelo-host", false},
    };
    for (const auto& [path, expected] : cases) {
        LoginItemController controller(std::make_shared<platform::SimLoginItemService>(path),
                                       std::make_shared<platform::SimSettings>(),
                                       std::make_shared<test::RecordingDiagnosticSink>());
        EXPECT_EQ(controller.runsFromBuildFolder(), expected) << path;
    }
}

TEST(LoginItem, FailureIsReportedAndLeavesTheFlagUnset) {
    LoginRig rig;
    // A file where the autostart folder belongs.
    fs::create_directories(rig.home.path() / ".config");
    // A plain file here makes it impossible to create the entry below it. Unlike a permission bit,
    // this also stops a test run as root.
    std::ofstream(rig.home.path() / ".config/autostart") << "not a folder";
    auto failure = rig.controller->setEnabled(true);
    // A value means failure and an empty result means success, which is why other tests use
    // ASSERT_FALSE on setEnabled.
    ASSERT_TRUE(failure);
    EXPECT_NE(failure->description.find(".config/autostart"), std::string::npos) << failure->description;
    EXPECT_FALSE(rig.settings->boolean(LoginItemController::configuredKey).has_value());
    ASSERT_EQ(rig.lifecycleLines().size(), 1u);
    EXPECT_EQ(rig.lifecycleLines()[0], "login item register failed: " + failure->description);

    // The first-run default drops the error and tries again next time.
    rig.controller->applyDefaultOnFirstRun();
    EXPECT_FALSE(rig.settings->boolean(LoginItemController::configuredKey).has_value());

    const auto alert = menu_alerts::loginItemFailure(true, failure->description, false);
    EXPECT_EQ(alert.message, "Could not enable Start at Login");
    EXPECT_EQ(alert.informativeText, failure->description +
                                         "\nYou can also manage it in System Settings \u25B8 General \u25B8 Login Items.");
}

TEST(LoginItem, DesktopSwitchesReadAsOff) {
    LoginRig rig;
    ASSERT_FALSE(rig.controller->setEnabled(true));
    for (const std::string line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        std::string text = readFile(rig.entry);
        // The text is read in full before this line because opening the stream for writing empties
        // the file.
        std::ofstream(rig.entry) << text << line << "\n";
        EXPECT_EQ(rig.controller->state(), LoginItemController::State::disabled) << line;
        ASSERT_FALSE(rig.controller->setEnabled(true));  // rewritten without the switch
        EXPECT_EQ(rig.controller->state(), LoginItemController::State::enabled);
    }
}

// Two escapings stack up. Inside the quotes a double quote, dollar, backtick or backslash gets a
// backslash, then every backslash is doubled for the desktop file's string value. So a dollar ends
// up behind two backslashes, and one backslash becomes two and then four. A percent sign is
// doubled, since a single one starts a field code. A line break or a relative path gives no line
// at all.
TEST(LoginItem, ExecLineQuotesThePath) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/usr/bin/tavelo-host", "\"/usr/bin/tavelo-host\" --login-item"},
        {"/home/a b/tavelo-host", "\"/home/a b/tavelo-host\" --login-item"},
        {"/home/a\"b/$x`y", "\"/home/a\\\\\"b/\\\\$x\\\\`y\" --login-item"},
        {"/home/back\\slash", "\"/home/back\\\\\\\\slash\" --login-item"},
        {"/home/100%/h", "\"/home/100%%/h\" --login-item"},
        {"/home/line\nbreak", std::nullopt},
        {"relative/tavelo-host", std::nullopt},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(XdgAutostartLoginItem::execLine(path), expected) << path;
    }
}

TEST(LoginItem, EntryLocationFollowsTheXdgRules) {
    EXPECT_EQ(XdgAutostartLoginItem::defaultEntry("/cfg", "/home/u"), fs::path("/cfg/autostart/tavelo-host.desktop"));
    // A relative XDG_CONFIG_HOME is ignored, not joined to the home folder, so "cfg" gives the
    // same place as no value.
    EXPECT_EQ(XdgAutostartLoginItem::defaultEntry("cfg", "/home/u"),
              fs::path("/home/u/.config/autostart/tavelo-host.desktop"));
    EXPECT_EQ(XdgAutostartLoginItem::defaultEntry(std::nullopt, std::nullopt), std::nullopt);
    XdgAutostartLoginItem nowhere(std::nullopt, "/usr/bin/tavelo-host");
    EXPECT_EQ(nowhere.status(), platform::LoginItemService::Status::notFound);
    // True here means a failure came back: without an entry path there is nowhere to write.
    EXPECT_TRUE(nowhere.registerApp());
}

// The flag must match as a whole argument, at either position tried; the longer "--login-items"
// does not count.
TEST(LoginItem, LaunchFlagMarksALoginLaunch) {
    EXPECT_TRUE(LoginItemController::launchedAsLoginItem({"tavelo-host", "--login-item"}));
    EXPECT_TRUE(LoginItemController::launchedAsLoginItem({"tavelo-host", "--headless", "--login-item"}));
    EXPECT_FALSE(LoginItemController::launchedAsLoginItem({"tavelo-host"}));
    EXPECT_FALSE(LoginItemController::launchedAsLoginItem({"tavelo-host", "--login-items"}));
}

TEST(LoginItem, ApprovalStateCountsAsOnForTheMenu) {
    auto service = std::make_shared<platform::SimLoginItemService>();
    // Registering succeeds but leaves the service waiting for approval, so the controller has to
    // read the status again afterwards instead of assuming enabled.
    service->statusAfterRegister = platform::LoginItemService::Status::requiresApproval;
    auto log = std::make_shared<test::RecordingDiagnosticSink>();
    LoginItemController controller(service, std::make_shared<platform::SimSettings>(), log);
    controller.applyDefaultOnFirstRun();
    EXPECT_EQ(controller.state(), LoginItemController::State::requiresApproval);
    EXPECT_TRUE(log->contains("login item registered status=requiresApproval"));
}

}  // namespace
}  // namespace tavelo::host
