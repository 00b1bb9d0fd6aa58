// The desktop clipboard through stand-ins for wl-copy and xclip that record
// their arguments and standard input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/linux/CommandClipboard.h"
#include "support/TestEnvironment.h"

namespace tavelo::platform {
namespace {

namespace fs = std::filesystem;

using test::readFile;

// Creates an executable shell script that writes its arguments, each followed by "|", to
// <name>.args and its standard input to <name>.in. Both land beside the script through $0,
// whatever the working directory, so two arguments a and b are recorded as "a|b|".
void writeTool(const fs::path& folder, const std::string& name, int exitCode) {
    const fs::path path = folder / name;
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/" << name << ".args\"\ncat > \"$(dirname \"$0\")/"
                        << name << ".in\"\nexit " << exitCode << "\n";
    ::chmod(path.c_str(), 0755);
}

// Has inner newlines but none at the end, so comparing the whole recorded file also shows that
// nothing was appended.
const std::string fourLines = "Tavelo\nName: Studio Mac\nHost ID: ba7816bf8f01cfea\nCode: ABCDE-12345";

TEST(CommandClipboard, WaylandUsesWlCopyWithTheTextOnStandardInput) {
    test::TempDir dir;
    writeTool(dir.path(), "wl-copy", 0);
    writeTool(dir.path(), "xclip", 0);
    CommandClipboard clipboard({true, true, {dir.path()}, 5.0});
    EXPECT_TRUE(clipboard.replaceWithText(fourLines));
    EXPECT_EQ(readFile(dir.path() / "wl-copy.in"), fourLines);
    EXPECT_EQ(readFile(dir.path() / "wl-copy.args"), "--type|text/plain;charset=utf-8|");
    EXPECT_FALSE(fs::exists(dir.path() / "xclip.in"));
}

TEST(CommandClipboard, X11UsesXclipAndArgumentsAreNeverAShell) {
    test::TempDir dir;
    writeTool(dir.path(), "xclip", 0);
    CommandClipboard clipboard({true, true, {dir.path()}, 5.0});  // no wl-copy: xclip
    // Text that a shell would expand or execute; it must arrive byte for byte, including the final
    // newline.
    const std::string tricky = "$(touch pwned); `id` 'quote' \"dq\"\n";
    EXPECT_TRUE(clipboard.replaceWithText(tricky));
    EXPECT_EQ(readFile(dir.path() / "xclip.in"), tricky);
    EXPECT_EQ(readFile(dir.path() / "xclip.args"), "-selection|clipboard|-in|");
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST(CommandClipboard, RefusedWithoutToolDisplayOrSuccess) {
    test::TempDir dir;
    EXPECT_FALSE(CommandClipboard({true, true, {dir.path()}, 5.0}).replaceWithText("x"));  // no tool
    writeTool(dir.path(), "wl-copy", 0);
    EXPECT_FALSE(CommandClipboard({false, false, {dir.path()}, 5.0}).replaceWithText("x"));  // no display
    // The folder holds wl-copy by now, but with just an X11 display it does not count as a
    // substitute for xclip.
    EXPECT_FALSE(CommandClipboard({false, true, {dir.path()}, 5.0}).command());  // X11 without xclip
    test::TempDir failing;
    writeTool(failing.path(), "xclip", 1);
    EXPECT_FALSE(CommandClipboard({false, true, {failing.path()}, 5.0}).replaceWithText("x"));
}

}  // namespace
}  // namespace tavelo::platform
