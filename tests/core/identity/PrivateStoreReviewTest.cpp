// The host identity, the deck identity and the paired-device list on disk,
// attacked from outside: files that exist but cannot be read, damaged files
// twice over, folders and files that are not ours. Checks look only at the disk.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/coding/Base64.h"
#include "core/identity/FileIdentityStore.h"
#include "host/session/PairedDeviceRegistry.h"
#include "support/RecordingDiagnosticSink.h"
#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeRaw(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

struct stat statOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// Every name in the folder, for "nothing was written here".
std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

const Bytes kPeerKey(32, 0x42);
const Bytes kOtherPeerKey(32, 0x43);
const WallTime kWhen = WallTime(std::chrono::seconds(1'800'000'000));

// One kind of store: where its file lives, and how to open it. Opening gives
// a function that makes one change that must be saved (change n trusts peer n).
using Change = std::function<void(int)>;
struct StoreKind {
    const char* name;
    fs::path (*file)(const fs::path& root);
    Change (*open)(const fs::path& root, std::shared_ptr<platform::DiagnosticSink> sink);
};

const StoreKind kKinds[] = {
    {"host identity", [](const fs::path& root) { return root / "Identity" / "host.identity.json"; },
     [](const fs::path& root, std::shared_ptr<platform::DiagnosticSink> sink) -> Change {
         auto store = std::make_shared<LocalIdentityStore>("host.identity", root / "Identity", std::nullopt,
                                                           std::move(sink));
         return [store](int n) {
             (void)store->ownIdentityKey();
             store->trustPeer(n == 0 ? kPeerKey : kOtherPeerKey, "peer" + std::to_string(n));
         };
     }},
    {"deck identity", [](const fs::path& root) { return root / "Deck" / "identity.json"; },
     [](const fs::path& root, std::shared_ptr<platform::DiagnosticSink> sink) -> Change {
         platform::FixedDataFolder folder(root);
         auto store = std::make_shared<FileIdentityStore>(folder, "Deck", "identity.json", std::move(sink));
         return [store](int n) {
             (void)store->ownIdentityKey();
             store->trustPeer(n == 0 ? kPeerKey : kOtherPeerKey, "peer" + std::to_string(n));
         };
     }},
    {"paired devices", [](const fs::path& root) { return root / "Identity" / "host.paired-devices.json"; },
     [](const fs::path& root, std::shared_ptr<platform::DiagnosticSink> sink) -> Change {
         auto registry =
             std::make_shared<PairedDeviceRegistry>(root / "Identity" / "host.paired-devices.json", std::move(sink));
         return [registry](int n) {
             registry->noteTrusted("fp" + std::to_string(n), "Deck", "iPad13,1", "LAN", kWhen);
         };
     }},
};

void openAndChange(const StoreKind& kind, const fs::path& root, std::shared_ptr<platform::DiagnosticSink> sink,
                   int n) {
    kind.open(root, std::move(sink))(n);
}

// A good file written the normal way; returns its bytes.
std::string seed(const StoreKind& kind, const fs::path& root) {
    openAndChange(kind, root, nullptr, 0);
    const std::string bytes = readAll(kind.file(root));
    EXPECT_FALSE(bytes.empty()) << kind.name;
    return bytes;
}

// Takes every free descriptor in this process; gives them back when it dies.
class DescriptorExhaustion {
public:
    DescriptorExhaustion() {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        for (;;) {
            const int fd = ::dup(STDERR_FILENO);
            if (fd < 0) break;
            taken_.push_back(fd);
        }
    }
    void release() {
        for (int fd : taken_) ::close(fd);
        taken_.clear();
    }
    ~DescriptorExhaustion() { release(); }

private:
    std::vector<int> taken_;
};

// The sanitizer's type checks look at memory through a pipe the first time
// they meet a type; without free descriptors they would fail. Going through the
// same code once beforehand, elsewhere, lets them meet every type first.
void warmUp(const StoreKind& kind, const fs::path& scratch, std::shared_ptr<platform::DiagnosticSink> sink) {
    fs::create_directories(scratch);
    openAndChange(kind, scratch, sink, 0);
    writeRaw(kind.file(scratch), "{damaged");
    openAndChange(kind, scratch, sink, 1);
}

// Runs `body` in a child process and returns its exit status (0 = all well).
int inChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// No free descriptor while the store loads: the file exists but cannot be read.
// Changes made before it can be read must never replace it, not even once
// descriptors are free again.
TEST(PrivateStoreReview, FileUnreadableForLackOfDescriptorsIsNeverWrittenOver) {
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        test::TempDir temp;
        const std::string good = seed(kind, temp.path());
        const int status = inChild([&] {
            auto sink = std::make_shared<test::RecordingDiagnosticSink>();
            warmUp(kind, temp.path() / "warm-up", std::make_shared<test::RecordingDiagnosticSink>());
            Change change;
            {
                DescriptorExhaustion exhaustion;
                change = kind.open(temp.path(), sink);
                change(1);  // nothing can be opened now
            }
            change(2);  // descriptors are free again, but the store changed meanwhile
            return sink->lines().empty() ? 1 : 0;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(readAll(kind.file(temp.path())), good);
    }
}

// The same store object: unreadable at load, readable before its first change.
// It must then read the file and keep what it held.
TEST(PrivateStoreReview, StoreThatCanReadAgainKeepsTheIdentityOnDisk) {
    test::TempDir temp;
    LocalIdentityStore original("host.identity", temp.path() / "Identity");
    const Bytes key = original.ownIdentityKey().rawRepresentation();
    original.trustPeer(kPeerKey, "peer0");
    const int status = inChild([&] {
        warmUp(kKinds[0], temp.path() / "warm-up", std::make_shared<test::RecordingDiagnosticSink>());
        std::unique_ptr<LocalIdentityStore> store;
        {
            DescriptorExhaustion exhaustion;
            store = std::make_unique<LocalIdentityStore>("host.identity", temp.path() / "Identity");
        }
        if (store->ownIdentityKey().rawRepresentation() != key) return 1;
        if (store->trustedPeerKey("peer0") != kPeerKey) return 2;
        store->trustPeer(kOtherPeerKey, "peer1");
        return 0;
    });
    EXPECT_EQ(status, 0);
    LocalIdentityStore reread("host.identity", temp.path() / "Identity");
    EXPECT_EQ(reread.ownIdentityKey().rawRepresentation(), key);
    EXPECT_EQ(reread.trustedPeerKey("peer0"), kPeerKey);
    EXPECT_EQ(reread.trustedPeerKey("peer1"), kOtherPeerKey);
}

// The store reads its file again while another thread changes it: the change
// must land on what was read, never on the empty store it had before, and the
// identity on disk must survive.
TEST(PrivateStoreReview, ChangeRacingTheRereadKeepsTheIdentityOnDisk) {
    test::TempDir temp;
    const fs::path folder = temp.path() / "Identity";
    Bytes key;
    {
        LocalIdentityStore original("host.identity", folder);
        key = original.ownIdentityKey().rawRepresentation();
    }
    // Enough peers that reading the file takes a while.
    auto document = nlohmann::json::parse(readAll(folder / "host.identity.json"));
    for (int i = 0; i < 3000; ++i) document["peers"]["known" + std::to_string(i)] = base64Encode(kPeerKey);
    const std::string good = document.dump();
    const int status = inChild([&] {
        warmUp(kKinds[0], temp.path() / "warm-up", std::make_shared<test::RecordingDiagnosticSink>());
        for (int round = 0; round < 12; ++round) {
            writeRaw(folder / "host.identity.json", good);
            ::chmod((folder / "host.identity.json").c_str(), 0600);
            std::unique_ptr<LocalIdentityStore> store;
            {
                DescriptorExhaustion exhaustion;
                store = std::make_unique<LocalIdentityStore>("host.identity", folder);
            }
            std::atomic<bool> go{false};
            Bytes seen;
            std::thread reader([&] {
                while (!go) std::this_thread::yield();
                seen = store->ownIdentityKey().rawRepresentation();
            });
            std::thread writer([&] {
                while (!go) std::this_thread::yield();
                for (int i = 0; i < round * 50; ++i) std::this_thread::yield();
                store->trustPeer(kOtherPeerKey, "newcomer");
            });
            go = true;
            reader.join();
            writer.join();
            if (seen != key) return 1;
            if (store->ownIdentityKey().rawRepresentation() != key) return 2;
            if (store->trustedPeerKey("newcomer") != kOtherPeerKey) return 3;
            if (store->trustedPeerKey("known7") != kPeerKey) return 4;
            LocalIdentityStore reread("host.identity", folder);
            if (reread.ownIdentityKey().rawRepresentation() != key) return 5;
            if (reread.trustedPeerKey("known7") != kPeerKey) return 6;
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
}

// A path that is a folder where the file should be is left alone.
TEST(PrivateStoreReview, FolderInPlaceOfTheFileIsLeftAlone) {
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        test::TempDir temp;
        (void)seed(kind, temp.path());
        const fs::path file = kind.file(temp.path());
        fs::remove(file);
        fs::create_directory(file);
        writeRaw(file / "keep", "inside");
        auto sink = std::make_shared<test::RecordingDiagnosticSink>();
        openAndChange(kind, temp.path(), sink, 1);
        EXPECT_TRUE(fs::is_directory(file));
        EXPECT_EQ(readAll(file / "keep"), "inside");
        EXPECT_FALSE(sink->lines().empty());
    }
}

// Two damaged files in a row: both copies are kept, neither replaces the other.
TEST(PrivateStoreReview, TwoDamagedFilesKeepTwoCopies) {
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        test::TempDir temp;
        (void)seed(kind, temp.path());
        const fs::path file = kind.file(temp.path());
        const std::string damage[] = {"{not json at all", "[\"still\" not json"};
        for (int round = 0; round < 2; ++round) {
            writeRaw(file, damage[round]);
            openAndChange(kind, temp.path(), nullptr, round);
        }
        std::multiset<std::string> kept;
        for (const auto& name : listing(file.parent_path())) {
            if (name.rfind(file.filename().string() + ".corrupt", 0) == 0) kept.insert(readAll(file.parent_path() / name));
        }
        EXPECT_EQ(kept, (std::multiset<std::string>{damage[0], damage[1]}));
        const std::string now = readAll(file);  // a fresh file in their place
        EXPECT_FALSE(now.empty());
        EXPECT_NE(now, damage[0]);
        EXPECT_NE(now, damage[1]);
    }
}

// A folder other users may write to is not ours: it is neither tightened nor
// written into, and the store says so.
TEST(PrivateStoreReview, FolderOpenToOthersIsRefusedNotTightened) {
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        test::TempDir temp;
        const std::string good = seed(kind, temp.path());
        const fs::path file = kind.file(temp.path());
        ASSERT_EQ(::chmod(file.parent_path().c_str(), 0777), 0);
        const auto before = listing(file.parent_path());
        auto sink = std::make_shared<test::RecordingDiagnosticSink>();
        openAndChange(kind, temp.path(), sink, 1);
        EXPECT_EQ(statOf(file.parent_path()).st_mode & 07777, 0777u);
        EXPECT_EQ(readAll(file), good);
        EXPECT_EQ(listing(file.parent_path()), before);
        EXPECT_FALSE(sink->lines().empty());
    }
}

// A folder that belongs to another user is refused the same way.
TEST(PrivateStoreReview, FolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        test::TempDir temp;
        const std::string good = seed(kind, temp.path());
        const fs::path file = kind.file(temp.path());
        ASSERT_EQ(::chown(file.parent_path().c_str(), 4242, 4242), 0);
        auto sink = std::make_shared<test::RecordingDiagnosticSink>();
        openAndChange(kind, temp.path(), sink, 1);
        EXPECT_EQ(readAll(file), good);
        EXPECT_EQ(statOf(file.parent_path()).st_uid, 4242u);
        EXPECT_FALSE(sink->lines().empty());
    }
}

// A file of another user, or one with a second name elsewhere, is not trusted:
// its owner, mode, links and bytes stay as they were.
TEST(PrivateStoreReview, ForeignOrMultiplyLinkedFileIsRefused) {
    enum class How { otherOwner, secondLink };
    for (How how : {How::otherOwner, How::secondLink}) {
        for (const auto& kind : kKinds) {
            SCOPED_TRACE(std::string(kind.name) + (how == How::otherOwner ? " owned by another" : " with two links"));
            if (how == How::otherOwner && ::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
            test::TempDir temp;
            const std::string good = seed(kind, temp.path());
            const fs::path file = kind.file(temp.path());
            const fs::path elsewhere = temp.path() / "elsewhere";
            if (how == How::otherOwner) {
                ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
                ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
            } else {
                ASSERT_EQ(::link(file.c_str(), elsewhere.c_str()), 0);
                ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
            }
            const struct stat before = statOf(file);
            auto sink = std::make_shared<test::RecordingDiagnosticSink>();
            openAndChange(kind, temp.path(), sink, 1);
            const struct stat after = statOf(file);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_nlink, before.st_nlink);
            EXPECT_EQ(readAll(file), good);
            if (how == How::secondLink) {
                EXPECT_EQ(readAll(elsewhere), good);
            }
            EXPECT_FALSE(sink->lines().empty());
        }
    }
}

}  // namespace
}  // namespace tavelo
