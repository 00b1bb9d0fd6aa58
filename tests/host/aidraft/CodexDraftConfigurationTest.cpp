/*
 * Pins the rules for a draft configuration, from the text a user enters to the private JSON file
 * on disk. The constructor trims and normalises its input and throws DraftError on a bad reference
 * or name; save checks the record again, then writes it through a temporary file; load accepts a
 * file just when its owner, mode, type, size and content fit. The tests share Store, a fresh
 * private folder in which they can plant files that save would not produce. Failures come in three
 * kinds: DraftError for broken rules, std::system_error from the file system and nlohmann
 * exceptions from decoding.
 */
#include "host/aidraft/CodexDraftConfiguration.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "support/TestEnvironment.h"

namespace tavelo::host {
namespace {

namespace fs = std::filesystem;
using Configuration = CodexDraftConfiguration;

constexpr const char* kUUID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr const char* kUpperUUID = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";

// The messages are compared as whole strings, which lets a table tell which rule refused the input
// and not merely that one did.
constexpr const char* kReferenceMessage = "请填写已有 Codex 任务的 UUID，或 codex://threads/任务 UUID 链接。";
constexpr const char* kNameMessage = "请填写有效的任务名称（最多 256 字节）。";
constexpr const char* kFileMessage = "AI 设置文件必须由当前用户拥有，并只允许本人读写。";
constexpr const char* kInvalidMessage = "AI 草稿设置无效，请重新配置。";
constexpr const char* kFolderMessage = "AI 设置目录不安全，请检查所有者和写入权限。";
constexpr const char* kSaveMessage = "无法保存 AI 设置文件。";

// The DraftError text a call throws, or "" when it throws none.
template <typename F>
std::string draftErrorOf(F&& call) {
    try {
        call();
    } catch (const DraftError& error) {
        return error.message();
    }
    return "";
}

TEST(CodexDraftConfigurationTest, ReferenceRuleTable) {
    const std::string link = std::string("codex://threads/") + kUUID;
    const std::vector<std::pair<std::string, bool>> cases = {
        {kUUID, true},
        {std::string("  ") + kUpperUUID + "\n", true},
        {std::string("\t") + kUUID + " \r\n", true},
        {std::string(kUUID).substr(0, 8) + " " + std::string(kUUID).substr(9), false},
        {std::string(kUUID).substr(0, 18) + "\n" + std::string(kUUID).substr(18), false},
        {std::string(kUUID).substr(0, 35), false},
        {std::string(kUUID) + "0", false},
        {std::string(kUUID).replace(8, 1, "_"), false},
        {std::string(kUUID).replace(0, 1, "g"), false},
        {link, true},
        {" " + link + "\n", true},
        {std::string("CODEX://Threads/") + kUpperUUID, true},
        {link + "/", false},
        {link + "?", false},
        {link + "?prompt=x", false},
        {link + "#", false},
        {link + "#frag", false},
        {std::string("codex://threads:443/") + kUUID, false},
        {std::string("codex://threads:/") + kUUID, false},
        {std::string("codex://user@threads/") + kUUID, false},
        {std::string("codex://user:pw@threads/") + kUUID, false},
        {std::string("codex://@threads/") + kUUID, false},
        {std::string("codex:threads/") + kUUID, false},
        {std::string("codex:///") + kUUID, false},
        {std::string("codex://thread/") + kUUID, false},
        {std::string("https://threads/") + kUUID, false},
        {std::string("codex://threads/x/") + std::string(kUUID).substr(2), false},
        {std::string("codex://threads/ ") + std::string(kUUID).substr(1), false},
        {"", false},
    };
    for (const auto& [reference, valid] : cases) {
        // Stays empty when threadIDFrom throws, so a valid reference that is wrongly refused fails
        // the comparison.
        std::string result;
        const std::string error = draftErrorOf([&] { result = Configuration::threadIDFrom(reference); });
        if (valid) {
            EXPECT_EQ(result, kUUID) << reference;
        } else {
            EXPECT_EQ(error, kReferenceMessage) << reference;
        }
    }
}

TEST(CodexDraftConfigurationTest, TaskNameRuleTable) {
    // The 256-byte limit applies after trimming: 256 letters between two spaces are 258 bytes and
    // still pass. Literals such as "\x8D" "b" are split because a hex escape takes in all the hex
    // digits that follow, and b is one.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"  Release notes \n", "Release notes"},
        {std::string(256, 'n'), std::string(256, 'n')},
        {" " + std::string(256, 'n') + " ", std::string(256, 'n')},
        {std::string(257, 'n'), std::nullopt},
        {std::string(85, 'n') + std::string(57, 'x'), std::string(85, 'n') + std::string(57, 'x')},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"a\tb", std::nullopt},
        {"a\xE2\x80\x8D" "b", std::nullopt},  // zero-width joiner, a format character
        {"a\xFF" "b", std::nullopt},
        {"中文任务", "中文任务"},
    };
    for (const auto& [name, expected] : cases) {
        // An optional, so a constructor that throws leaves it empty and the ASSERT below stops
        // before it is dereferenced.
        std::optional<Configuration> record;
        const std::string error = draftErrorOf([&] { record = Configuration(kUUID, name, true); });
        if (expected) {
            ASSERT_TRUE(record) << name << ": " << error;
            EXPECT_EQ(record->taskName, *expected);
            EXPECT_TRUE(record->enabled);
        } else {
            EXPECT_EQ(error, kNameMessage) << name;
        }
    }
    // A reference failure comes first.
    EXPECT_EQ(draftErrorOf([] { Configuration("nope", "", false); }), kReferenceMessage);
}

// A settings folder with mode 0700 and no file in it yet. The explicit chmod fixes the mode
// whatever umask the run has.
struct Store {
    test::TempDir temp;
    fs::path folder = temp.path() / "settings";
    fs::path file = folder / "ai-draft-assistant.json";

    Store() {
        fs::create_directory(folder);
        ::chmod(folder.c_str(), 0700);
    }
    // Writes bytes without going through Configuration. The stream is a temporary that closes at
    // the end of its statement, so the content is on file before the mode is set, which also makes
    // read-only modes possible.
    void writeRaw(const std::string& text, mode_t mode = 0600) const {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        ::chmod(file.c_str(), mode);
    }
    std::string content() const {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Counts whatever lies in the folder, so a forgotten temporary file shows up as a second
    // entry.
    size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(folder), {})); }
};

// Uses lstat so that a symbolic link would report itself and not its target. The mask drops the
// file type bits; if lstat fails, the zeroed struct gives 0, which matches no mode expected here.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(CodexDraftConfigurationTest, SavesCompactPrivateJsonAndLoadsItBack) {
    Store store;
    const Configuration record(kUpperUUID, " Daily notes ", false);
    record.save(store.folder);
    // Compares the exact bytes. The keys stand as enabled, threadID, taskName, which is not the
    // alphabetical order in which a plain nlohmann::json object is written.
    EXPECT_EQ(store.content(), std::string(R"({"enabled":false,"threadID":")") + kUUID + R"(","taskName":"Daily notes"})");
    EXPECT_EQ(modeOf(store.file), 0600u);
    EXPECT_EQ(Configuration::load(store.folder), record);

    Configuration changed = record;
    changed.enabled = true;
    // The second save meets an existing file and has to replace it.
    changed.save(store.folder);
    EXPECT_EQ(Configuration::load(store.folder), changed);
    EXPECT_EQ(store.entries(), 1u) << "one settings file and no temporary";
}

TEST(CodexDraftConfigurationTest, CreatesMissingFoldersPrivately) {
    test::TempDir temp;
    const fs::path folder = temp.path() / "a" / "b";
    // With the umask cleared, the modes on disk are exactly the ones requested. Under a umask of
    // 077, a folder requested as 0777 would also end up as 0700 and hide the mistake. The umask
    // belongs to the whole process, hence the restore.
    const mode_t previous = ::umask(0);
    Configuration(kUUID, "name", true).save(folder);
    ::umask(previous);
    EXPECT_EQ(modeOf(temp.path() / "a"), 0700u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "ai-draft-assistant.json"), 0600u);
}

// Leaves a bound UNIX socket at `path` (opening one fails, unlike a file).
void bindSocketAt(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, which leaves room for the terminating zero. The memcpy does not copy one; it
    // comes from the zeroed address. Closing the descriptor afterwards leaves the socket's entry
    // in the folder.
    ASSERT_LT(path.string().size(), sizeof address.sun_path) << path;
    std::memcpy(address.sun_path, path.c_str(), path.string().size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd);
}

// Pads valid JSON with spaces before the closing brace until it has the requested size. The
// unpadded text is 81 bytes, so jsonOfSize(100) adds 19 spaces. A smaller request than 81 would
// wrap the unsigned subtraction and make the string constructor throw.
std::string jsonOfSize(size_t bytes) {
    std::string text = std::string(R"({"enabled":true,"threadID":")") + kUUID + R"(","taskName":"n"})";
    text.insert(text.size() - 1, std::string(bytes - text.size(), ' '));
    return text;
}

TEST(CodexDraftConfigurationTest, PrivateReadTable) {
    struct Case {
        const char* name;
        std::function<void(const Store&)> prepare;
        const char* expected;  // "" = loads
    };
    // A file may be read-only for its owner, but any right for group or others is refused, as is
    // anything that is not a regular file. The named pipe has no writer, so a plain blocking open
    // would hang here instead of returning an error.
    const std::vector<Case> cases = {
        {"8192 bytes", [](const Store& s) { s.writeRaw(jsonOfSize(8192)); }, ""},
        {"8193 bytes", [](const Store& s) { s.writeRaw(jsonOfSize(8193)); }, kFileMessage},
        {"mode 0640", [](const Store& s) { s.writeRaw(jsonOfSize(100), 0640); }, kFileMessage},
        {"mode 0604", [](const Store& s) { s.writeRaw(jsonOfSize(100), 0604); }, kFileMessage},
        {"mode 0400", [](const Store& s) { s.writeRaw(jsonOfSize(100), 0400); }, ""},
        {"symbolic link to a good file",
         [](const Store& s) {
             // The target is private and valid, so the link itself is the reason for the refusal.
             std::ofstream(s.folder / "real.json") << jsonOfSize(100);
             ::chmod((s.folder / "real.json").c_str(), 0600);
             fs::create_symlink(s.folder / "real.json", s.file);
         },
         kFileMessage},
        {"a folder in its place", [](const Store& s) { fs::create_directory(s.file); ::chmod(s.file.c_str(), 0700); },
         kFileMessage},
        {"a named pipe in its place", [](const Store& s) { ::mkfifo(s.file.c_str(), 0600); }, kFileMessage},
        {"a socket in its place", [](const Store& s) { bindSocketAt(s.file); }, kFileMessage},
        {"another owner",
         [](const Store& s) {
             s.writeRaw(jsonOfSize(100));
             // Changing the owner needs root (as CI runs); elsewhere the case
             // still fails, for the mode.
             if (::chown(s.file.c_str(), ::getuid() + 4242, static_cast<gid_t>(-1)) != 0) {
                 ::chmod(s.file.c_str(), 0644);
             }
         },
         kFileMessage},
        {"group-writable folder",
         [](const Store& s) {
             // The file is in order here; load has to examine the folder as well, since someone
             // with write access to it could swap the file.
             s.writeRaw(jsonOfSize(100));
             ::chmod(s.folder.c_str(), 0770);
         },
         kFolderMessage},
        {"stored upper-case id",
         [](const Store& s) {
             // The constructor would accept this ID and lower it, but load demands the stored text
             // already in its normal form. The untrimmed name and the stored link below are
             // refused for the same reason, while the blank name breaks the name rule itself and
             // gets that message.
             s.writeRaw(std::string(R"({"enabled":true,"threadID":")") + kUpperUUID + R"(","taskName":"n"})");
         },
         kInvalidMessage},
        {"stored untrimmed name",
         [](const Store& s) {
             s.writeRaw(std::string(R"({"enabled":true,"threadID":")") + kUUID + R"(","taskName":" n"})");
         },
         kInvalidMessage},
        {"stored blank name",
         [](const Store& s) { s.writeRaw(std::string(R"({"enabled":true,"threadID":")") + kUUID + R"(","taskName":" "})"); },
         kNameMessage},
        {"stored link as id",
         [](const Store& s) {
             s.writeRaw(std::string(R"({"enabled":true,"threadID":"codex://threads/)") + kUUID + R"(","taskName":"n"})");
         },
         kInvalidMessage},
        {"extra key", [](const Store& s) { s.writeRaw(jsonOfSize(100).insert(1, R"("more":1,)")); }, ""},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so modes, links and special files from one cannot affect the
        // next.
        Store store;
        c.prepare(store);
        const std::string error = draftErrorOf([&] { (void)Configuration::load(store.folder); });
        EXPECT_EQ(error, c.expected) << c.name;
    }
}

TEST(CodexDraftConfigurationTest, FileSystemAndDecodingErrorsPassUp) {
    Store store;
    EXPECT_THROW((void)Configuration::load(store.folder), std::system_error) << "missing file";
    store.writeRaw("not json");
    // The base class covers the three decoding failures below: text that does not parse, a missing
    // key and a value of the wrong type. None of them is turned into a DraftError, so callers of
    // load must expect these types too.
    EXPECT_THROW((void)Configuration::load(store.folder), nlohmann::json::exception);
    store.writeRaw(R"({"enabled":true,"taskName":"n"})");
    EXPECT_THROW((void)Configuration::load(store.folder), nlohmann::json::exception);
    store.writeRaw(std::string(R"({"enabled":"yes","threadID":")") + kUUID + R"(","taskName":"n"})");
    EXPECT_THROW((void)Configuration::load(store.folder), nlohmann::json::exception);
}

TEST(CodexDraftConfigurationTest, PrivateWriteFolderTable) {
    // Others may read the folder (0755) but not write to it: 0775 opens it to the group and 0757
    // to everybody else. Mode 0500 passes that rule, but the owner cannot create a file, so the
    // system error comes through.
    for (const auto& [mode, expected] : std::vector<std::pair<mode_t, const char*>>{
             {0700, ""}, {0755, ""}, {0775, kFolderMessage}, {0757, kFolderMessage}, {0500, "system"}}) {
        Store store;
        ::chmod(store.folder.c_str(), mode);
        std::string error;
        try {
            Configuration(kUUID, "name", true).save(store.folder);
        } catch (const DraftError& e) {
            error = e.message();
        } catch (const std::system_error&) {
            error = "system";
        }
        ::chmod(store.folder.c_str(), 0700);
        // Root is not bound by the permission bits, so the write succeeds and the expected error
        // does not occur.
        if (mode == 0500 && ::geteuid() == 0) continue;  // root writes anyway
        EXPECT_EQ(error, expected) << std::oct << mode;
        if (*expected != '\0') {
            EXPECT_FALSE(fs::exists(store.file)) << std::oct << mode;
        }
    }
    test::TempDir temp;
    fs::create_directory(temp.path() / "real");
    ::chmod((temp.path() / "real").c_str(), 0700);
    // The folder behind the link is private, so the link alone causes the refusal.
    fs::create_directory_symlink(temp.path() / "real", temp.path() / "link");
    EXPECT_EQ(draftErrorOf([&] { Configuration(kUUID, "n", true).save(temp.path() / "link"); }), kFolderMessage);
}

TEST(CodexDraftConfigurationTest, AFailedRenameLeavesNothingBehind) {
    Store store;
    // A file cannot be renamed over a folder, so save gets as far as its last step and fails
    // there. The inner folder shows afterwards that the obstacle was left untouched.
    fs::create_directory(store.file);  // a folder where the file should go
    fs::create_directory(store.file / "inside");
    EXPECT_EQ(draftErrorOf([&] { Configuration(kUUID, "n", true).save(store.folder); }), kSaveMessage);
    // The one entry is the obstructing folder itself.
    EXPECT_EQ(store.entries(), 1u) << "the temporary file is removed";
    EXPECT_TRUE(fs::is_directory(store.file / "inside"));
}

TEST(CodexDraftConfigurationTest, SavingAnInvalidRecordWritesNothing) {
    Store store;
    Configuration record(kUUID, "n", true);
    record.save(store.folder);
    const std::string before = store.content();
    // The fields are public and can change after construction, so save has to apply the rules
    // again and do so before it touches the existing file.
    record.taskName = "bad\tname";
    EXPECT_EQ(draftErrorOf([&] { record.save(store.folder); }), kNameMessage);
    // Starts again from a valid record, which leaves the thread ID as the single fault.
    record = Configuration(kUUID, "n", true);
    record.threadID = "nope";
    EXPECT_EQ(draftErrorOf([&] { record.save(store.folder); }), kReferenceMessage);
    EXPECT_EQ(store.content(), before);
}

}  // namespace
}  // namespace tavelo::host
