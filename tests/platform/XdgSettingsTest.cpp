/*
 * Covers the JSON settings store: where its file lives, how values survive a reload, and how typed
 * reads treat values of another kind. Most tests put a file in a temporary folder and read it
 * through a settings object, or write through one object and read through another. A recording
 * diagnostic sink captures what is reported when the file is damaged or when there is no file
 * path.
 */
#include "platform/linux/XdgSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/RecordingDiagnosticSink.h"
#include "support/TestEnvironment.h"

namespace tavelo::platform {
namespace {

namespace fs = std::filesystem;

using test::modeOf;

// Folder and file modes are left to the umask here, so callers that want private ones set them
// afterwards.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(XdgSettings, DefaultFileFollowsTheXdgRules) {
    // Same rule as for the data folder: only an absolute first value is used, otherwise .config
    // under an absolute home, otherwise nothing.
    EXPECT_EQ(XdgSettings::defaultFile("/cfg", "/home/u"), fs::path("/cfg/tavelo/settings.json"));
    EXPECT_EQ(XdgSettings::defaultFile("", "/home/u"), fs::path("/home/u/.config/tavelo/settings.json"));
    EXPECT_EQ(XdgSettings::defaultFile("relative", "/home/u"), fs::path("/home/u/.config/tavelo/settings.json"));
    EXPECT_EQ(XdgSettings::defaultFile(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(XdgSettings::defaultFile(std::nullopt, "relative"), std::nullopt);
}

TEST(XdgSettings, ValuesPersistInAPrivateFile) {
    test::TempDir dir;
    // Neither parent folder exists yet, so the first write has to create both.
    const fs::path file = dir.path() / "config" / "tavelo" / "settings.json";
    {
        // The scope destroys the writing object, so the later reads can only be answered from
        // disk.
        XdgSettings settings(file);
        EXPECT_EQ(settings.string("tavelo.host.sleepPreventionMode"), std::nullopt);
        settings.setString("tavelo.host.sleepPreventionMode", "preventLock");
        settings.setBoolean("tavelo.host.preventComputerSleep", true);
        // Set and then removed, to show that a removal reaches the file too.
        settings.setString("gone", "x");
        settings.remove("gone");
    }
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    XdgSettings reread(file);
    EXPECT_EQ(reread.string("tavelo.host.sleepPreventionMode"), "preventLock");
    EXPECT_EQ(reread.boolean("tavelo.host.preventComputerSleep"), true);
    EXPECT_EQ(reread.string("gone"), std::nullopt);
    // A value of another kind reads as nothing.
    EXPECT_EQ(reread.string("tavelo.host.preventComputerSleep"), std::nullopt);
    // No temporary file is left behind.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file.parent_path())) ++entries;
    // The single entry is settings.json itself.
    EXPECT_EQ(entries, 1u);
}

TEST(XdgSettings, BooleansReadFromNumbersAndStrings) {
    test::TempDir dir;
    const fs::path file = dir.path() / "tavelo" / "settings.json";
    writeText(file, R"({"a": 1, "b": 0, "c": "YES", "d": "no", "e": "true", "f": [1], "g": false})");
    // Narrows the handwritten file and its folder to 0600 and 0700, the modes the store gives its
    // own.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(file.parent_path(), fs::perms::owner_all);
    XdgSettings settings(file);
    EXPECT_EQ(settings.boolean("a"), true);
    EXPECT_EQ(settings.boolean("b"), false);
    EXPECT_EQ(settings.boolean("c"), true);
    EXPECT_EQ(settings.boolean("d"), false);
    EXPECT_EQ(settings.boolean("e"), true);
    // An array gives no value even though its one element, 1, would read as true alone. A missing
    // key does the same, so callers can tell "not set" from false.
    EXPECT_EQ(settings.boolean("f"), std::nullopt);
    EXPECT_EQ(settings.boolean("g"), false);
    EXPECT_EQ(settings.boolean("missing"), std::nullopt);
}

TEST(XdgSettings, ADamagedFileIsKeptAsideAndReported) {
    // The cases are broken JSON, valid JSON whose top level is not an object, and an empty file.
    // Each round has its own folder, so a copy kept aside earlier cannot satisfy a later check.
    for (const std::string damaged : {"{not json", "[1, 2, 3]", "\"text\"", ""}) {
        SCOPED_TRACE(damaged);
        test::TempDir dir;
        const fs::path file = dir.path() / "tavelo" / "settings.json";
        writeText(file, damaged);
        fs::permissions(file.parent_path(), fs::perms::owner_all);
        auto sink = std::make_shared<test::RecordingDiagnosticSink>();
        XdgSettings settings(file, sink);
        // Damaged content reads as having no values instead of throwing.
        EXPECT_EQ(settings.string("anything"), std::nullopt);
        const fs::path aside = file.parent_path() / "settings.json.corrupt";
        ASSERT_TRUE(fs::exists(aside));
        std::ifstream in(aside);
        // The copy must match byte for byte, so whatever the user had can still be recovered by
        // hand.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
        EXPECT_TRUE(sink->contains("settings file damaged; kept aside as settings.json.corrupt"));
        // The next change writes a fresh file; the damaged one stays aside.
        settings.setString("k", "v");
        // The first object is still alive here, so setString must have written the file itself
        // instead of waiting for destruction.
        EXPECT_EQ(XdgSettings(file).string("k"), "v");
        EXPECT_TRUE(fs::exists(aside));
    }
}

// With no path, a value can still be set and read back through the same object, and the sink is
// told that it will not outlast the run.
TEST(XdgSettings, WithoutAFileValuesLiveInMemory) {
    auto sink = std::make_shared<test::RecordingDiagnosticSink>();
    XdgSettings settings(std::nullopt, sink);
    settings.setString("k", "v");
    EXPECT_EQ(settings.string("k"), "v");
    EXPECT_TRUE(sink->contains("kept for this run only"));
}

}  // namespace
}  // namespace tavelo::platform

namespace tavelo::platform {
namespace {

TEST(XdgSettingsLists, AListReadsOnlyWhenEveryEntryIsAString) {
    test::TempDir dir;
    const fs::path file = dir.path() / "settings.json";
    std::ofstream(file) << R"({"apps": ["com.example.a", "com.example.b"], "mixed": ["a", 1], "text": "a",)"
                        << R"( "empty": []})";
    XdgSettings settings(file);
    EXPECT_EQ(settings.stringArray("apps"), (std::vector<std::string>{"com.example.a", "com.example.b"}));
    // An empty list is a real value, distinct from the nullopt given for a missing key.
    EXPECT_EQ(settings.stringArray("empty"), std::vector<std::string>{});
    // One number spoils the whole list: the result is nullopt, not a shortened list holding just
    // "a".
    EXPECT_EQ(settings.stringArray("mixed"), std::nullopt);
    // A lone string is not promoted to a list of one.
    EXPECT_EQ(settings.stringArray("text"), std::nullopt);
    EXPECT_EQ(settings.stringArray("missing"), std::nullopt);
}

}  // namespace
}  // namespace tavelo::platform
