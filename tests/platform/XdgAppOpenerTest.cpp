/*
 * Exercises the desktop opener against a throwaway desktop: a temporary folder holding desktop
 * entries, plus shell scripts that play xdg-mime and xdg-open and are launched by a real process
 * runner. Lookup and identity checks depend on the entries, while opening a link asks the xdg-mime
 * script for a handler and then hands the link to the xdg-open script, which logs what it
 * received. The last test joins both halves behind the draft application, where the virtual
 * scheduler must be run before an answer can be checked.
 */
#include "platform/linux/XdgAppOpener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/runtime/VirtualScheduler.h"
#include "host/aidraft/CodexDraftApplication.h"
#include "platform/linux/SpawnProcessRunner.h"
#include "support/TestEnvironment.h"

namespace tavelo::platform {
namespace {

namespace fs = std::filesystem;

// The escapes matter: decoding would turn a%2Bb%26c into a+b&c, so a byte comparison with the log
// shows whether the link arrived untouched.
constexpr const char* kLink = "codex://threads/3f2504e0-4f89-41d3-9a0c-0305e82c3301?prompt=a%2Bb%26c";

// Member order is significant. The paths are built from temp, and tools from bin, so each must be
// declared after what it uses.
struct Desk {
    test::TempDir temp;
    fs::path applications = temp.path() / "applications";
    fs::path bin = temp.path() / "bin";
    fs::path openedLog = temp.path() / "opened.txt";
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<SpawnProcessRunner> runner = std::make_shared<SpawnProcessRunner>();
    // These paths are fixed before any script exists, so a test that never calls tool() runs with
    // both programs absent.
    XdgAppOpener::Tools tools{bin / "xdg-mime", bin / "xdg-open", 5.0};

    Desk() {
        fs::create_directories(applications);
        fs::create_directories(bin);
    }
    // The mode is applied with chmod after writing, so the umask of the test run cannot change it.
    void desktopEntry(const std::string& id, const std::string& mimeTypes, mode_t mode = 0644) {
        const fs::path file = applications / (id + ".desktop");
        // The second group carries its own MimeType line. A parser that ignored group headers
        // would pick up the scheme "evil" and break the exact scheme list expected below.
        std::ofstream(file) << "[Desktop Entry]\nType=Application\nName=" << id << "\nExec=/bin/true %u\n"
                            << "MimeType=" << mimeTypes << "\n\n[Desktop Action new]\nMimeType=x-scheme-handler/evil;\n";
        ::chmod(file.c_str(), mode);
    }
    void tool(const std::string& name, const std::string& body) {
        const fs::path path = bin / name;
        // The temporary stream closes at the end of this statement. Linux refuses to execute a
        // file that is still open for writing, so the script must be closed before it is run.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
    }
    // xdg-mime answering with `handler` for codex links; xdg-open recording its arguments.
    void standardTools(const std::string& handler, int openStatus = 0) {
        // Any other query makes the bracket test fail, so the script prints nothing and exits
        // nonzero. An empty handler still succeeds but prints a blank line.
        tool("xdg-mime", "[ \"$1 $2 $3\" = 'query default x-scheme-handler/codex' ] && echo '" + handler + "'");
        // Each argument gets its own line, so a link split in two would show up as two lines. The
        // log is written before the exit, even when openStatus reports failure.
        tool("xdg-open", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + openedLog.string() + "'; exit " +
                             std::to_string(openStatus));
    }
    // The temporary folder is the sole search path, so applications installed on the machine
    // running the tests play no part.
    std::shared_ptr<XdgAppOpener> opener() {
        return std::make_shared<XdgAppOpener>(scheduler, runner, std::vector<fs::path>{applications}, tools);
    }
    // A missing log reads as an empty string, which is how a test can tell that xdg-open did not
    // run.
    std::string opened() const {
        std::ifstream in(openedLog);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST(XdgAppOpenerTest, DesktopEntriesBecomeBundlesWithTheirSchemes) {
    Desk d;
    d.desktopEntry("com.openai.codex", "text/plain;x-scheme-handler/codex;x-scheme-handler/other;");
    auto bundle = d.opener()->locateApplication("com.openai.codex");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->identifier, "com.openai.codex");
    EXPECT_EQ(bundle->location, d.applications / "com.openai.codex.desktop");
    // Plain MIME types such as text/plain are dropped, the x-scheme-handler/ prefix is cut off,
    // and file order is kept.
    EXPECT_EQ(bundle->info["CFBundleURLTypes"][0]["CFBundleURLSchemes"],
              nlohmann::json({"codex", "other"}));
    EXPECT_FALSE(d.opener()->locateApplication("com.example.missing"));
    // This path would resolve to the entry written above, so the lookup has to reject the
    // identifier itself and not merely fail to find a file.
    EXPECT_FALSE(d.opener()->locateApplication("../applications/com.openai.codex"));
}

TEST(XdgAppOpenerTest, IdentityCheckTable) {
    Desk d;
    d.desktopEntry("com.openai.codex", "x-scheme-handler/codex;");
    d.desktopEntry("com.example.writable", "x-scheme-handler/codex;", 0666);
    auto opener = d.opener();
    const auto codex = *opener->locateApplication("com.openai.codex");
    EXPECT_TRUE(opener->verifyIdentity(codex, {"com.openai.codex", std::nullopt}).accepted);
    EXPECT_FALSE(opener->verifyIdentity(codex, {"com.example.other", std::nullopt}).accepted);
    // The identifier matches here, so the refusal comes from the second requirement alone.
    EXPECT_FALSE(opener->verifyIdentity(codex, {"com.openai.codex", "TEAM1234"}).accepted);
    const auto writable = *opener->locateApplication("com.example.writable");
    // Mode 0666 lets other users rewrite the entry, which is enough to refuse it despite a
    // matching identifier.
    EXPECT_FALSE(opener->verifyIdentity(writable, {"com.example.writable", std::nullopt}).accepted);
}

TEST(XdgAppOpenerTest, OpensThroughTheRegisteredHandlerWithTheLinkAsOneArgument) {
    Desk d;
    d.standardTools("com.openai.codex.desktop");
    const auto report = XdgAppOpener::openNow(*d.runner, d.tools, kLink);
    EXPECT_FALSE(report.error) << *report.error;
    // The handler name from xdg-mime is reported without its .desktop suffix. No desktop entry was
    // written, so the name comes from that answer.
    EXPECT_EQ(report.runningApplication, "com.openai.codex");
    EXPECT_EQ(d.opened(), std::string(kLink) + "\n");
}

TEST(XdgAppOpenerTest, FailuresAreClear) {
    {
        Desk d;  // no xdg-utils at all
        const auto report = XdgAppOpener::openNow(*d.runner, d.tools, kLink);
        ASSERT_TRUE(report.error);
        EXPECT_NE(report.error->find("xdg-mime is not available"), std::string::npos);
    }
    {
        Desk d;
        // xdg-mime exits with success here but names nobody, which is a different case from the
        // missing tool above.
        d.standardTools("");
        const auto report = XdgAppOpener::openNow(*d.runner, d.tools, kLink);
        ASSERT_TRUE(report.error);
        EXPECT_EQ(*report.error, "no application is registered for codex: links");
        EXPECT_EQ(d.opened(), "") << "xdg-open never ran";
    }
    {
        Desk d;
        // A handler is found, yet status 4 from xdg-open must leave the running application unset.
        d.standardTools("com.openai.codex.desktop", 4);
        const auto report = XdgAppOpener::openNow(*d.runner, d.tools, kLink);
        EXPECT_TRUE(report.error);
        EXPECT_FALSE(report.runningApplication);
    }
    {
        Desk d;
        d.standardTools("com.openai.codex.desktop");
        // Working tools are in place, so the error comes from the text, which has no colon to end
        // a scheme.
        EXPECT_TRUE(XdgAppOpener::openNow(*d.runner, d.tools, "no scheme").error);
    }
}

TEST(XdgAppOpenerTest, TheCodexOpenerWorksOverDesktopEntries) {
    for (const auto& [handler, expected] :
         std::vector<std::pair<std::string, bool>>{{"com.openai.codex.desktop", true}, {"org.other.desktop", false}}) {
        Desk d;
        d.desktopEntry("com.openai.codex", "x-scheme-handler/codex;");
        d.standardTools(handler);
        host::CodexDraftApplication application(d.opener(), d.scheduler->mainQueue(), nullptr);
        // Holds in both rounds: availability follows the installed entry, even when another
        // application is the registered handler.
        EXPECT_FALSE(application.availabilityError());
        std::vector<bool> answers;
        application.open(kLink, [&](bool opened) { answers.push_back(opened); });
        d.scheduler->runUntilIdle();
        // Comparing with a one-element list also proves that the callback ran exactly once.
        EXPECT_EQ(answers, std::vector<bool>{expected}) << handler;
    }
}

}  // namespace
}  // namespace tavelo::platform
