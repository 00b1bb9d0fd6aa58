/*
 * Exercises writing, reading and setting aside files in a folder meant for its owner alone, using
 * real modes, links and owners in a temporary directory. Most tests first build a good state
 * through writePrivateFile or preparePrivateFolder, then disturb it with chmod, a link or chown.
 * They check the reported status and also what is on disk afterwards, since a refusal must leave
 * things as they were. Two tests give a folder or file to another user and are skipped unless they
 * run as root.
 */
#include "base/files/PrivateFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

namespace fs = std::filesystem;
using Status = PrivateFileOutcome::Status;

using test::modeOf;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Reads directly from disk, so it also works where readPrivateFile would refuse. A file that
// cannot be opened gives an empty string, the same as an empty file.
std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PrivateFileTest, CreatesPrivateFoldersAndFileWhateverTheUmask) {
    test::TempDir temp;
    const fs::path file = temp.path() / "a" / "b" / "secret.json";
    const mode_t previous = ::umask(0);  // the widest umask: modes must still be private
    auto outcome = writePrivateFile(file, bytesOf("{}"));
    ::umask(previous);
    // The umask belongs to the whole process. It is restored before this ASSERT, which leaves the
    // test on failure and would otherwise pass the umask of 0 on to later tests.
    ASSERT_TRUE(outcome.ok()) << outcome.problem;
    EXPECT_EQ(modeOf(temp.path() / "a"), 0700u);
    EXPECT_EQ(modeOf(temp.path() / "a" / "b"), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(contentOf(file), "{}");
    // Only the file itself is left in the folder: no temporary files.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

// Others can look into a 0755 folder but cannot change it, so a write narrows it to 0700 and
// carries on. A folder that others can write to is refused instead, as the next test shows.
TEST(PrivateFileTest, ReplacesWholeFileAndTightensAWideFolder) {
    test::TempDir temp;
    const fs::path folder = temp.path() / "Identity";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    ASSERT_TRUE(writePrivateFile(folder / "f", bytesOf("a much longer first content")).ok());
    // The second content is shorter on purpose: overwriting in place without truncating would
    // leave "shorth longer first content".
    ASSERT_TRUE(writePrivateFile(folder / "f", bytesOf("short")).ok());
    EXPECT_EQ(contentOf(folder / "f"), "short");
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST(PrivateFileTest, RefusesAFolderOthersMayWriteTo) {
    // 0770 opens the folder to the group alone and 0703 to others alone, without read access.
    // 01777 adds the sticky bit, which limits deleting but still lets others create files.
    for (mode_t mode : {0777u, 0770u, 0703u, 01777u}) {
        SCOPED_TRACE(mode);
        test::TempDir temp;
        const fs::path folder = temp.path() / "Identity";
        // Written while the folder is still private, so that there is content to compare after the
        // four refused calls.
        ASSERT_TRUE(writePrivateFile(folder / "f", bytesOf("kept")).ok());
        ::chmod(folder.c_str(), mode);
        EXPECT_EQ(readPrivateFile(folder / "f", 100).outcome.status, Status::unsafeFolder);
        EXPECT_EQ(writePrivateFile(folder / "f", bytesOf("x")).status, Status::unsafeFolder);
        EXPECT_EQ(preparePrivateFolder(folder).status, Status::unsafeFolder);
        EXPECT_EQ(setAsideDamagedFile(folder / "f").status, Status::unsafeFolder);
        EXPECT_EQ(modeOf(folder), mode);
        EXPECT_EQ(contentOf(folder / "f"), "kept");
    }
}

TEST(PrivateFileTest, RefusesAFileWithMoreThanOneLink) {
    test::TempDir temp;
    const fs::path folder = temp.path() / "Identity";
    ASSERT_TRUE(writePrivateFile(folder / "f", bytesOf("x")).ok());
    ::chmod((folder / "f").c_str(), 0644);
    // The second name lies outside the private folder and leads to the same inode, so the folder's
    // mode does not guard it. The file was set to 0644 beforehand so that any tightening, which
    // would act on both names, becomes visible.
    fs::create_hard_link(folder / "f", temp.path() / "elsewhere");
    EXPECT_EQ(readPrivateFile(folder / "f", 100).outcome.status, Status::unsafeFile);
    EXPECT_EQ(modeOf(folder / "f"), 0644u);  // not ours to change
}

TEST(PrivateFileTest, DamagedCopiesNeverReplaceOneAnother) {
    test::TempDir temp;
    const fs::path file = temp.path() / "Identity" / "list.json";
    for (const char* text : {"one", "two", "three"}) {
        // Setting the file aside moves it away, so this write creates list.json anew in each
        // round, while the earlier copies keep their names and push the next one to -2 and then
        // -3.
        ASSERT_TRUE(writePrivateFile(file, bytesOf(text)).ok());
        fs::path keptAs;
        ASSERT_TRUE(setAsideDamagedFile(file, &keptAs).ok());
        EXPECT_EQ(contentOf(keptAs), text);
    }
    EXPECT_EQ(contentOf(temp.path() / "Identity" / "list.json.corrupt"), "one");
    EXPECT_EQ(contentOf(temp.path() / "Identity" / "list.json.corrupt-2"), "two");
    EXPECT_EQ(contentOf(temp.path() / "Identity" / "list.json.corrupt-3"), "three");
}

TEST(PrivateFileTest, RefusesASymbolicLinkAsTheFolder) {
    test::TempDir temp;
    fs::create_directory(temp.path() / "elsewhere");
    fs::create_directory_symlink(temp.path() / "elsewhere", temp.path() / "Identity");
    auto outcome = writePrivateFile(temp.path() / "Identity" / "f", bytesOf("x"));
    EXPECT_EQ(outcome.status, Status::unsafeFolder);
    // Looks behind the link as well, because the status alone would not show whether something had
    // been written through it.
    EXPECT_FALSE(fs::exists(temp.path() / "elsewhere" / "f"));
    EXPECT_EQ(readPrivateFile(temp.path() / "Identity" / "f", 100).outcome.status, Status::unsafeFolder);
}

TEST(PrivateFileTest, RefusesRelativeOrUnnamedPaths) {
    EXPECT_EQ(writePrivateFile("relative/f", bytesOf("x")).status, Status::unsafeFolder);
    EXPECT_EQ(preparePrivateFolder("").status, Status::unsafeFolder);
}

TEST(PrivateFileTest, AFileInThePlaceOfTheFolderIsRefused) {
    test::TempDir temp;
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // next line runs.
    std::ofstream(temp.path() / "Identity") << "not a folder";
    EXPECT_FALSE(writePrivateFile(temp.path() / "Identity" / "f", bytesOf("x")).ok());
}

TEST(PrivateFileTest, ReadingReportsMissingTooLargeAndLinkedFiles) {
    test::TempDir temp;
    const fs::path folder = temp.path() / "Identity";
    ASSERT_TRUE(writePrivateFile(folder / "f", bytesOf("12345")).ok());

    // The limit is inclusive: five bytes pass with a limit of 5, while a limit of 4 makes the read
    // fail instead of returning a shortened content.
    auto read = readPrivateFile(folder / "f", 5);
    ASSERT_TRUE(read.outcome.ok()) << read.outcome.problem;
    EXPECT_EQ(read.bytes, bytesOf("12345"));
    EXPECT_EQ(readPrivateFile(folder / "f", 4).outcome.status, Status::failed);
    EXPECT_EQ(readPrivateFile(folder / "none", 100).outcome.status, Status::missing);
    EXPECT_EQ(readPrivateFile(temp.path() / "nofolder" / "f", 100).outcome.status, Status::missing);

    // The target is readable by the same call under its own name, so the failure comes from the
    // last path component being a link.
    fs::create_symlink(folder / "f", folder / "link");
    EXPECT_EQ(readPrivateFile(folder / "link", 100).outcome.status, Status::failed);
}

TEST(PrivateFileTest, ANewFileReplacesALinkInsteadOfWritingThroughIt) {
    test::TempDir temp;
    const fs::path folder = temp.path() / "Identity";
    ASSERT_TRUE(preparePrivateFolder(folder).ok());
    std::ofstream(temp.path() / "victim") << "keep";
    fs::create_symlink(temp.path() / "victim", folder / "f");
    // The write has to replace the name "f" itself. Opening it for writing would follow the link
    // and change victim.
    ASSERT_TRUE(writePrivateFile(folder / "f", bytesOf("new")).ok());
    EXPECT_EQ(contentOf(temp.path() / "victim"), "keep");
    EXPECT_FALSE(fs::is_symlink(folder / "f"));
    EXPECT_EQ(contentOf(folder / "f"), "new");
}

TEST(PrivateFileTest, SetsADamagedFileAside) {
    test::TempDir temp;
    const fs::path file = temp.path() / "Identity" / "host.identity.json";
    ASSERT_TRUE(writePrivateFile(file, bytesOf("{broken")).ok());
    ASSERT_TRUE(setAsideDamagedFile(file).ok());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(contentOf(temp.path() / "Identity" / "host.identity.json.corrupt"), "{broken");
    EXPECT_EQ(modeOf(temp.path() / "Identity" / "host.identity.json.corrupt"), 0600u);
    // With the file already moved, a second call reports missing, not success.
    EXPECT_EQ(setAsideDamagedFile(file).status, Status::missing);
}

}  // namespace
}  // namespace tavelo

namespace tavelo {
namespace {

TEST(PrivateFileTest, RefusesAFolderOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
    test::TempDir temp;
    const fs::path folder = temp.path() / "Identity";
    ASSERT_TRUE(preparePrivateFolder(folder).ok());
    // Only the owner changes and the mode stays 0700, so ownership is what the refusal rests on.
    // Root could write here regardless of the mode, so the system would not stop the write by
    // itself.
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_EQ(writePrivateFile(folder / "f", bytesOf("x")).status, Status::unsafeFolder);
    EXPECT_EQ(readPrivateFile(folder / "f", 10).outcome.status, Status::unsafeFolder);
    EXPECT_FALSE(fs::exists(folder / "f"));
}

TEST(PrivateFileTest, RefusesAFileOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
    test::TempDir temp;
    const fs::path folder = temp.path() / "Identity";
    ASSERT_TRUE(writePrivateFile(folder / "f", bytesOf("x")).ok());
    ::chmod((folder / "f").c_str(), 0644);
    ASSERT_EQ(::chown((folder / "f").c_str(), 65534, 65534), 0);
    // The folder still belongs to the current user, hence unsafeFile and not unsafeFolder. The
    // mode must stay 0644, although root would be able to change it.
    EXPECT_EQ(readPrivateFile(folder / "f", 10).outcome.status, Status::unsafeFile);
    EXPECT_EQ(modeOf(folder / "f"), 0644u);
}

}  // namespace
}  // namespace tavelo
