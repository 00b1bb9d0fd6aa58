// The private folders for files from the deck, on the real file system.
#include "host/input/ClipboardFileStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

namespace fs = std::filesystem;

Bytes bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(ClipboardFileStore, DefaultBaseIsRuntimeThenCacheNeverTheSharedTemporaryFolder) {
    using S = std::optional<std::string>;
    // The runtime folder wins even though a cache and a home are given as well.
    EXPECT_EQ(ClipboardFileStore::defaultBase(S("/run/user/1000"), S("/c"), S("/h")),
              fs::path("/run/user/1000/TaveloClipboard"));
    EXPECT_EQ(ClipboardFileStore::defaultBase(std::nullopt, S("/home/u/.cache"), S("/home/u")),
              fs::path("/home/u/.cache/TaveloClipboard"));
    // An empty value counts as unset, and without a cache value the base is built from the home
    // folder plus .cache.
    EXPECT_EQ(ClipboardFileStore::defaultBase(S(""), std::nullopt, S("/home/u")),
              fs::path("/home/u/.cache/TaveloClipboard"));
    // Relative paths are passed over, and with no home to fall back on there is no base at all.
    EXPECT_EQ(ClipboardFileStore::defaultBase(S("relative"), S("also"), std::nullopt), std::nullopt);
}

TEST(ClipboardFileStore, AnyBaseButAPrivateFolderOfOursRefusesTheInstall) {
    const ClipboardFilePayload payload("a.txt", bytes("x"));
    const struct Case {
        const char* name;
        // Puts the faulty object at base, before the store is built; dir is the parent, for
        // whatever else the case needs.
        std::function<void(const fs::path& base, const fs::path& dir)> prepare;
    } cases[] = {
        {"a symbolic link to a private folder",
         [](const fs::path& base, const fs::path& dir) {
             // The target is itself a private folder with mode 0700, so the link is the only
             // ground for refusal.
             fs::create_directory(dir / "real");
             ::chmod((dir / "real").c_str(), 0700);
             fs::create_directory_symlink(dir / "real", base);
         }},
        {"another user's folder",
         [](const fs::path& base, const fs::path&) {
             fs::create_directory(base);
             ::chmod(base.c_str(), 0700);
             // Changing the owner needs root. The mode is already 0700, so only the owner differs
             // from a folder the store would accept.
             ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0) << "the test runs as root";
         }},
        {"mode 0755",
         [](const fs::path& base, const fs::path&) {
             // The mode is set by chmod because the one create_directory gives depends on the
             // umask.
             fs::create_directory(base);
             ::chmod(base.c_str(), 0755);
         }},
        {"a regular file", [](const fs::path& base, const fs::path&) { std::ofstream(base) << "x"; }},
    };
    for (const auto& c : cases) {
        // A fresh parent for each case, so nothing one case prepared is still there for the next.
        test::TempDir dir;
        const fs::path base = dir.path() / "TaveloClipboard";
        c.prepare(base, dir.path());
        ClipboardFileStore store(base, [] { return std::string("U1"); });
        EXPECT_FALSE(store.install(payload)) << c.name;
        EXPECT_FALSE(fs::exists(base / "U1" / "a.txt")) << c.name;
        // Looks at the link's target directly; in the other cases there is no such folder.
        EXPECT_FALSE(fs::exists(dir.path() / "real" / "U1")) << c.name;
    }
}

TEST(ClipboardFileStore, AnExistingFolderOfTheSameNameIsNeverReused) {
    test::TempDir dir;
    const fs::path base = dir.path() / "TaveloClipboard";
    ClipboardFileStore store(base, [] { return std::string("SAME"); });
    ASSERT_TRUE(store.install(ClipboardFilePayload("a.txt", bytes("first"))));
    // The file name differs from the first, so the refusal comes from the folder name and not from
    // a clash of files.
    EXPECT_FALSE(store.install(ClipboardFilePayload("b.txt", bytes("second"))));
    EXPECT_EQ(test::readFile(base / "SAME" / "a.txt"), "first");
    EXPECT_FALSE(fs::exists(base / "SAME" / "b.txt"));
}

TEST(ClipboardFileStore, AMissingBaseIsMadePrivateAndRemovalFollowsNoLink) {
    test::TempDir dir;
    const fs::path base = dir.path() / "cache" / "TaveloClipboard";
    // With a umask of 0 the modes checked below are those the store asks for, not ones the process
    // narrowed. The umask belongs to the whole process, so it is put back before an assertion can
    // leave the test.
    const mode_t old = ::umask(0);
    int made = 0;
    ClipboardFileStore store(base, [&made] { return "F" + std::to_string(++made); });
    const auto installed = store.install(ClipboardFilePayload("doc.pdf", bytes("%PDF")));
    ::umask(old);
    ASSERT_TRUE(installed);
    EXPECT_EQ(test::modeOf(base), 0700u);
    EXPECT_EQ(test::modeOf(base / "F1"), 0700u);
    EXPECT_EQ(test::modeOf(installed->file), 0600u);
    EXPECT_EQ(installed->url, "file://" + (base / "F1" / "doc.pdf").string());

    // A link planted inside the folder is removed, never what it points at.
    fs::create_directory(dir.path() / "victim");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // removal.
    std::ofstream(dir.path() / "victim" / "keep.txt") << "keep";
    fs::create_directory_symlink(dir.path() / "victim", base / "F1" / "link");
    EXPECT_TRUE(store.remove("F1"));
    EXPECT_FALSE(fs::exists(base / "F1"));
    EXPECT_EQ(test::readFile(dir.path() / "victim" / "keep.txt"), "keep");
    EXPECT_FALSE(store.remove("../victim"));
    EXPECT_TRUE(fs::exists(dir.path() / "victim"));
}

}  // namespace
}  // namespace tavelo
