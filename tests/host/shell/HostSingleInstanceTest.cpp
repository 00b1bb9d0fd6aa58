// The single-instance lock against real files and real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <latch>
#include <thread>

#include "host/shell/HostSingleInstance.h"
#include "platform/linux/ProcProcessInspector.h"
#include "support/TestEnvironment.h"

namespace tavelo::host {
namespace {

namespace fs = std::filesystem;

std::optional<int32_t> readFrom(const std::string& content) {
    test::TempDir dir;
    const auto path = dir.path() / "lock";
    std::ofstream(path, std::ios::binary) << content;
    const int fd = ::open(path.c_str(), O_RDONLY);
    auto pid = HostSingleInstance::readOwnerPID(fd);
    ::close(fd);
    return pid;
}

TEST(HostSingleInstance, ReadOwnerPIDTable) {
    const std::vector<std::pair<std::string, std::optional<int32_t>>> cases = {
        {" 42\n", 42},
        {"+42", 42},
        {"4242\n", 4242},
        {"1", std::nullopt},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"12a", std::nullopt},
        {"abc", std::nullopt},
        {"+", std::nullopt},
        {"2147483647", 2147483647},
        {"2147483648", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"\n \t", std::nullopt},
        {std::string(33, ' ') + "42", std::nullopt},
        {std::string(31, ' ') + "7", 7},
        {"4\xff" "2", std::nullopt},
    };
    for (const auto& [content, expected] : cases) EXPECT_EQ(readFrom(content), expected) << "'" << content << "'";
}

TEST(HostSingleInstance, DeveloperBuildShape) {
    EXPECT_TRUE(HostSingleInstance::isDeveloperBuildPath(
        "/Users/a/Library/Developer/Xcode/DerivedData/X/Build/Products/Debug/TaveloHost.app/Contents/MacOS/TaveloHost"));
    EXPECT_FALSE(HostSingleInstance::isDeveloperBuildPath("/Applications/TaveloHost.app/Contents/MacOS/TaveloHost"));
    EXPECT_FALSE(HostSingleInstance::isDeveloperBuildPath("/x/Build/Products/Debug/TaveloHost.app/Contents/MacOS/Other"));
}

// A real process running the system's flock tool from `exe` (a copy), which
// holds `lockFile` and waits; in its own process group so that the test can
// end everything it started.
struct Holder {
    pid_t pid = -1;
    Holder(const fs::path& exe, const fs::path& lockFile) {
        fs::create_directories(exe.parent_path());
        fs::copy_file("/usr/bin/flock", exe, fs::copy_options::overwrite_existing);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        std::vector<std::string> args{exe.string(), "-o", lockFile.string(), "/bin/sleep", "30"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        char* envp[] = {nullptr};
        EXPECT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv.data(), envp), 0);
        posix_spawnattr_destroy(&attr);
        // Wait until the lock is taken.
        const bool taken = test::eventually([&] {
            const int fd = ::open(lockFile.c_str(), O_RDWR);
            if (fd < 0) return false;
            const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
            ::close(fd);
            return held;
        });
        EXPECT_TRUE(taken) << "the holder did not take the lock";
        // flock forks the command, which holds a copy of the lock until it
        // closes it just before exec: wait for the exec, so that the lock
        // goes with the holder alone.
        const bool alone = test::eventually([&] {
            std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
            pid_t child = 0;
            if (!(children >> child)) return false;
            std::error_code error;
            const auto image = fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error);
            return !error && image.filename() == "sleep";
        });
        EXPECT_TRUE(alone) << "the holder's command did not start";
        // Reaped at once, as a holder that is not this process's child would be.
        reaper = std::thread([this] {
            int s = 0;
            if (::waitpid(pid, &s, 0) == pid) status = WIFSIGNALED(s) ? WTERMSIG(s) : -1;
        });
    }
    // The signal that ended it, 0 while it runs.
    int endedBy() const { return status.load(); }
    ~Holder() {
        ::kill(-pid, SIGKILL);
        reaper.join();
    }
    std::atomic<int> status{0};
    std::thread reaper;
};

void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

TEST(HostSingleInstance, StaleDeveloperBuildIsEndedAndTheLockTaken) {
    test::TempDir dir;
    const auto lock = dir.path() / HostSingleInstance::lockFileName;
    const auto devExe = dir.path() / "DD/Build/Products/Debug/TaveloHost.app/Contents/MacOS/TaveloHost";
    Holder holder(devExe, lock);
    writeText(lock, std::to_string(holder.pid) + "\n");

    HostSingleInstance instance(dir.path(), std::make_shared<platform::ProcProcessInspector>(),
                                fs::path("/usr/local/bin/tavelo-host"));
    EXPECT_TRUE(instance.acquire());
    // The holder is gone once the lock is taken; its reaper reports it on its own thread.
    test::eventually([&] { return holder.endedBy() != 0; });
    EXPECT_EQ(holder.endedBy(), SIGTERM);
    std::ifstream in(lock);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, std::to_string(::getpid()) + "\n");
}

// The real inspector, except for the answers a case changes.
class AdjustedInspector final : public platform::ProcessInspector {
public:
    platform::ProcProcessInspector real;
    std::optional<uint32_t> ownerOverride;
    std::optional<uint32_t> userOverride;
    std::vector<int32_t> apps;
    std::vector<std::pair<int32_t, int>> signals;
    int32_t currentProcessID() const override { return real.currentProcessID(); }
    uint32_t currentUserID() const override { return userOverride.value_or(real.currentUserID()); }
    bool isGone(int32_t pid) override { return real.isGone(pid); }
    std::optional<fs::path> executablePath(int32_t pid) override { return real.executablePath(pid); }
    std::optional<uint32_t> ownerUserID(int32_t pid) override {
        return ownerOverride ? ownerOverride : real.ownerUserID(pid);
    }
    bool sendSignal(int32_t pid, int signal) override {
        signals.emplace_back(pid, signal);
        return real.sendSignal(pid, signal);
    }
    std::vector<int32_t> runningApplications() override { return apps; }
    void pause(double seconds) override { real.pause(seconds); }
};

TEST(HostSingleInstance, HoldersThatAreNeverSignalled) {
    test::TempDir dir;
    const auto lock = dir.path() / HostSingleInstance::lockFileName;
    enum Case { samePath, installedPath, otherUser, listedApplication, unreadablePID };
    for (Case c : {samePath, installedPath, otherUser, listedApplication, unreadablePID}) {
        // A program file of its own per case: one still mapped by a dying holder cannot be rewritten.
        const auto caseDir = dir.path() / std::to_string(static_cast<int>(c));
        const auto devExe = caseDir / "DD/Build/Products/Debug/TaveloHost.app/Contents/MacOS/TaveloHost";
        const auto installedExe = caseDir / "Applications/TaveloHost.app/Contents/MacOS/TaveloHost";
        Holder holder(c == installedPath ? installedExe : devExe, lock);
        writeText(lock, c == unreadablePID ? "1\n" : std::to_string(holder.pid) + "\n");
        auto inspector = std::make_shared<AdjustedInspector>();
        if (c == otherUser) inspector->ownerOverride = inspector->currentUserID() + 1;
        if (c == listedApplication) inspector->apps = {holder.pid};
        HostSingleInstance instance(dir.path(), inspector,
                                    c == samePath ? devExe : fs::path("/usr/local/bin/tavelo-host"));
        EXPECT_FALSE(instance.acquire()) << c;
        EXPECT_TRUE(inspector->signals.empty()) << c;
        EXPECT_EQ(holder.endedBy(), 0) << c;
    }
    // Never this process itself.
    auto inspector = std::make_shared<AdjustedInspector>();
    HostSingleInstance self(dir.path(), inspector, fs::path("/x"));
    EXPECT_FALSE(self.terminateDetachedXcodeInstance(::getpid()));
    EXPECT_TRUE(inspector->signals.empty());
}

TEST(HostSingleInstance, LockFileSafety) {
    test::TempDir dir;
    auto inspector = std::make_shared<platform::ProcProcessInspector>();
    // A link in place of the lock file is not followed: no lock, nothing
    // written through it, and the launch does not run.
    const auto target = dir.path() / "target";
    writeText(target, "keep");
    fs::create_symlink(target, dir.path() / HostSingleInstance::lockFileName);
    HostSingleInstance linked(dir.path(), inspector, std::nullopt);
    EXPECT_FALSE(linked.acquire());
    EXPECT_TRUE(linked.lockUnavailable());
    EXPECT_EQ(linked.lockFileDescriptor(), -1);
    std::ifstream in(target);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "keep");

    // Without a usable folder there is no lock, and no host runs without one.
    HostSingleInstance none(std::nullopt, inspector, std::nullopt);
    EXPECT_FALSE(none.acquire());
    EXPECT_TRUE(none.lockUnavailable());
    EXPECT_EQ(none.lockFileDescriptor(), -1);

    // The first holder wins; a second instance of the same file stands down; the file stays.
    test::TempDir other;
    HostSingleInstance first(other.path(), inspector, std::nullopt);
    EXPECT_TRUE(first.acquire());
    EXPECT_TRUE(first.acquire());
    struct stat st {};
    ASSERT_EQ(::stat(first.lockPath()->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    HostSingleInstance second(other.path(), inspector, std::nullopt);
    EXPECT_FALSE(second.acquire());
    EXPECT_FALSE(second.lockUnavailable());
}

TEST(HostSingleInstance, PrivateRuntimeFolder) {
    test::TempDir dir;
    const uint32_t uid = ::getuid();
    const auto runtime = dir.path() / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const auto cache = dir.path() / "home/.cache";  // not there yet
    EXPECT_EQ(HostSingleInstance::privateRuntimeFolder(runtime.c_str(), uid, cache), runtime);
    EXPECT_FALSE(fs::exists(cache));
    // Open to others, a relative path or missing: the checked folder in the user's cache.
    fs::permissions(runtime, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const auto fallback = cache / "tavelo-host";
    EXPECT_EQ(HostSingleInstance::privateRuntimeFolder(runtime.c_str(), uid, cache), fallback);
    EXPECT_EQ(HostSingleInstance::privateRuntimeFolder("relative", uid, cache), fallback);
    EXPECT_EQ(HostSingleInstance::privateRuntimeFolder(nullptr, uid, cache), fallback);
    // Both made for the user alone.
    for (const auto& made : {cache, fallback}) {
        struct stat st {};
        ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_uid, uid) << made;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    }
    // A folder there that someone opened up, or another user's, is refused.
    fs::permissions(fallback, fs::perms::all);
    EXPECT_FALSE(HostSingleInstance::privateRuntimeFolder(nullptr, uid, cache));
    fs::permissions(fallback, fs::perms::owner_all);
    ASSERT_EQ(::chown(fallback.c_str(), uid + 1, static_cast<gid_t>(-1)), 0);
    EXPECT_FALSE(HostSingleInstance::privateRuntimeFolder(nullptr, uid, cache));
    // No cache folder, or a relative one: nothing.
    EXPECT_FALSE(HostSingleInstance::privateRuntimeFolder(nullptr, uid, std::nullopt));
    EXPECT_FALSE(HostSingleInstance::privateRuntimeFolder(nullptr, uid, fs::path("home/.cache")));
}

// When neither the cache nor the state folder is the user's alone, the home
// folder holds the lock, under the same rule; it is never made.
TEST(HostSingleInstance, TheHomeFolderIsTheLastPlace) {
    test::TempDir dir;
    const uint32_t uid = ::getuid();
    const auto home = dir.path() / "home";
    const auto shared = dir.path() / "shared";
    for (const auto& folder : {home, shared}) fs::create_directory(folder);
    fs::permissions(home, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    fs::permissions(shared, fs::perms::all, fs::perm_options::replace);
    const auto folder = HostSingleInstance::privateRuntimeFolder(nullptr, uid, shared, shared, std::nullopt, home);
    EXPECT_EQ(folder, home / ".tavelo-host");
    EXPECT_EQ(test::modeOf(home / ".tavelo-host"), 0700u);
    EXPECT_FALSE(fs::exists(shared / "tavelo-host"));
    // A home folder others may write, or none, leaves no place.
    EXPECT_FALSE(HostSingleInstance::privateRuntimeFolder(nullptr, uid, shared, shared, std::nullopt, shared));
    EXPECT_FALSE(
        HostSingleInstance::privateRuntimeFolder(nullptr, uid, shared, shared, std::nullopt, dir.path() / "none"));
    EXPECT_FALSE(fs::exists(dir.path() / "none"));
    // The cache serves first whenever it can.
    EXPECT_EQ(HostSingleInstance::privateRuntimeFolder(nullptr, uid, dir.path() / "cache", shared, std::nullopt, home),
              dir.path() / "cache/tavelo-host");
}

// The cache folder holds the lock only while it is the user's alone: every
// launch then meets in it, where the lock keeps the second one out and the
// show-window socket has its place.
TEST(HostSingleInstance, TheCacheFolderMustBeTheUsersAlone) {
    test::TempDir home;
    const uint32_t uid = ::getuid();
    const uint32_t other = uid == 65534 ? 65533 : 65534;
    const auto cache = home.path() / ".cache";  // not there yet
    const auto folder = HostSingleInstance::privateRuntimeFolder(nullptr, uid, cache);
    ASSERT_EQ(folder, cache / "tavelo-host");
    EXPECT_EQ(HostSingleInstance::privateRuntimeFolder(nullptr, uid, cache), folder);
    const auto inspector = std::make_shared<platform::ProcProcessInspector>();
    HostSingleInstance first(folder, inspector, std::nullopt);
    ASSERT_TRUE(first.acquire());
    EXPECT_GE(first.lockFileDescriptor(), 0);
    HostSingleInstance second(HostSingleInstance::privateRuntimeFolder(nullptr, uid, cache), inspector, std::nullopt);
    EXPECT_FALSE(second.acquire());

    // Another user's cache folder is refused, so is one that others may write
    // (they could make or remove the name between two launches), and so is
    // another user's private folder in the user's own cache.
    const auto theirs = home.path() / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), other, static_cast<gid_t>(-1)), 0);
    EXPECT_FALSE(HostSingleInstance::privateRuntimeFolder(nullptr, uid, theirs));
    for (const auto writers : {fs::perms::group_write, fs::perms::others_write}) {
        const auto shared = home.path() / "shared";
        fs::create_directory(shared);
        fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec | writers);
        EXPECT_FALSE(HostSingleInstance::privateRuntimeFolder(nullptr, uid, shared));
        fs::remove_all(shared);
    }
    const auto mine = home.path() / "mine";
    fs::create_directories(mine / "tavelo-host");
    fs::permissions(mine / "tavelo-host", fs::perms::owner_all);
    ASSERT_EQ(::chown((mine / "tavelo-host").c_str(), other, static_cast<gid_t>(-1)), 0);
    EXPECT_FALSE(HostSingleInstance::privateRuntimeFolder(nullptr, uid, mine));
}

// This thread's file accesses and the files it makes are those of `uid` for
// the life of the guard, as a launch by that user would make them.
class FilesAs {
public:
    explicit FilesAs(uint32_t uid) {
        ::setfsuid(uid);
        ok_ = ::setfsuid(uid) == static_cast<int>(uid);
    }
    ~FilesAs() { ::setfsuid(0); }
    FilesAs(const FilesAs&) = delete;
    FilesAs& operator=(const FilesAs&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// Without a runtime folder, another user makes /tmp/tavelo-host-<uid> (the
// name a folder of this user in the shared /tmp would have) before the user's
// first launch and removes it before the second: both launches still meet one
// lock and one place for the show-window socket, so the second stands down.
// The user is an id no account has, so no real folder in /tmp is touched.
TEST(HostSingleInstance, AFolderPlantedInTmpAndRemovedAgainCannotSplitTheLock) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's folder needs root";
    const uint32_t victim = 23456;
    const uint32_t attacker = 12345;
    const fs::path planted = "/tmp/tavelo-host-" + std::to_string(victim);
    struct RemovedAtEnd {
        fs::path path;
        ~RemovedAtEnd() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } removed{planted};
    // Other users reach it wherever the build tree lies.
    test::TempDir home("/tmp");
    ASSERT_EQ(::chown(home.path().c_str(), victim, victim), 0);
    const auto cache = home.path() / ".cache";
    const auto victimsFolder = home.path() / "ours";
    struct Plant {
        const char* name;
        std::function<void()> make;
    };
    const Plant plants[] = {
        {"their private folder", [&] {
             fs::create_directory(planted);
             fs::permissions(planted, fs::perms::owner_all);
             ASSERT_EQ(::chown(planted.c_str(), attacker, attacker), 0);
         }},
        {"their folder open to all", [&] {
             fs::create_directory(planted);
             fs::permissions(planted, fs::perms::all);
             ASSERT_EQ(::chown(planted.c_str(), attacker, attacker), 0);
         }},
        {"their link to a private folder of the victim's", [&] {
             fs::create_directory_symlink(victimsFolder, planted);
             ASSERT_EQ(::lchown(planted.c_str(), attacker, attacker), 0);
         }},
        {"their file", [&] {
             std::ofstream(planted) << "x";
             ASSERT_EQ(::chown(planted.c_str(), attacker, attacker), 0);
         }},
    };
    for (const auto& plant : plants) {
        SCOPED_TRACE(plant.name);
        std::error_code ignored;
        fs::remove_all(planted, ignored);
        fs::remove_all(cache, ignored);
        fs::remove_all(victimsFolder, ignored);
        fs::create_directory(victimsFolder);
        fs::permissions(victimsFolder, fs::perms::owner_all);
        ASSERT_EQ(::chown(victimsFolder.c_str(), victim, victim), 0);
        auto inspector = std::make_shared<AdjustedInspector>();
        inspector->userOverride = victim;

        plant.make();
        std::optional<fs::path> firstFolder;
        std::optional<HostSingleInstance> first;
        {
            FilesAs launch(victim);
            ASSERT_TRUE(launch.ok());
            firstFolder = HostSingleInstance::privateRuntimeFolder(nullptr, victim, cache);
            ASSERT_TRUE(firstFolder);
            first.emplace(firstFolder, inspector, std::nullopt);
            ASSERT_TRUE(first->acquire());
            ASSERT_GE(first->lockFileDescriptor(), 0);
        }
        fs::remove_all(planted);

        FilesAs launch(victim);
        ASSERT_TRUE(launch.ok());
        const auto secondFolder = HostSingleInstance::privateRuntimeFolder(nullptr, victim, cache);
        EXPECT_EQ(secondFolder, firstFolder);
        HostSingleInstance second(secondFolder, inspector, std::nullopt);
        EXPECT_FALSE(second.acquire());
    }
}

}  // namespace
}  // namespace tavelo::host

namespace tavelo::host {
namespace {

// Without a runtime folder, whatever state the user's cache folder is in, the
// user's launches meet one lock in a private folder of theirs: in the cache
// when it is theirs alone (its group may write when that group is the user's
// own), in their state folder otherwise. Two launches at the same instant
// meet it, and what another user does before a later launch changes nothing.
TEST(HostSingleInstance, EveryStateOfTheCacheFolderKeepsOneHostPerUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "folders of other users need root";
    const uint32_t user = 23456;
    const uint32_t usersGroup = 23456;
    const uint32_t sharedGroup = 23457;
    const uint32_t other = 12345;
    // Other users reach it wherever the build tree lies.
    test::TempDir home("/tmp");
    ASSERT_EQ(::chown(home.path().c_str(), user, usersGroup), 0);
    const auto cache = home.path() / ".cache";
    const auto state = home.path() / ".local/state";
    auto folderOf = [&](const fs::path& path, fs::perms mode, uint32_t owner, uint32_t group) {
        fs::create_directory(path);
        fs::permissions(path, mode);
        ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
    };
    const auto rwx = fs::perms::owner_all;
    const auto groupWrites = fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                             fs::perms::others_exec;
    struct Case {
        const char* name;
        std::function<void()> make;
        bool inCache;
        std::function<void()> byAnotherUser;  // before the later launch
    };
    const Case cases[] = {
        {"no cache folder yet", [] {}, true, [] {}},
        {"0700", [&] { folderOf(cache, rwx, user, usersGroup); }, true, [] {}},
        {"a link to a 0700 folder", [&] {
             folderOf(home.path() / "elsewhere", rwx, user, usersGroup);
             fs::create_directory_symlink(home.path() / "elsewhere", cache);
             ASSERT_EQ(::lchown(cache.c_str(), user, usersGroup), 0);
         }, true, [] {}},
        {"0775 with the user's own group", [&] { folderOf(cache, groupWrites, user, usersGroup); }, true, [] {}},
        {"0775 with a group others are in", [&] { folderOf(cache, groupWrites, user, sharedGroup); }, false,
         [&] { folderOf(cache / "tavelo-host", rwx, other, sharedGroup); }},
        {"another user's", [&] { folderOf(cache, groupWrites, other, other); }, false, [&] {
             folderOf(cache / "tavelo-host", rwx, user, usersGroup);
             fs::permissions(cache, fs::perms::all);
         }},
        {"read-only 0500", [&] {
             folderOf(cache, fs::perms::owner_read | fs::perms::owner_exec, user, usersGroup);
         }, false, [] {}},
    };
    auto inspector = std::make_shared<AdjustedInspector>();
    inspector->userOverride = user;
    auto folder = [&] { return HostSingleInstance::privateRuntimeFolder(nullptr, user, cache, state, usersGroup); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(cache, ignored);
        fs::remove_all(home.path() / "elsewhere", ignored);
        fs::remove_all(home.path() / ".local", ignored);
        c.make();
        const auto expected = (c.inCache ? cache : state) / "tavelo-host";

        // Two launches at the same instant.
        std::optional<fs::path> folders[2];
        std::optional<HostSingleInstance> launches[2];
        bool primary[2] = {false, false};
        std::latch start(2);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] {
                FilesAs launch(user);
                if (!launch.ok()) return;
                start.arrive_and_wait();
                folders[i] = folder();
                launches[i].emplace(folders[i], inspector, std::nullopt);
                primary[i] = launches[i]->acquire();
            });
        }
        for (auto& t : threads) t.join();
        ASSERT_TRUE(launches[0] && launches[1]);
        EXPECT_EQ(folders[0], expected);
        EXPECT_EQ(folders[1], expected);
        EXPECT_NE(primary[0], primary[1]);
        const auto& holder = primary[0] ? launches[0] : launches[1];
        EXPECT_GE(holder->lockFileDescriptor(), 0);
        struct stat st {};
        ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        c.byAnotherUser();
        FilesAs launch(user);
        ASSERT_TRUE(launch.ok());
        EXPECT_EQ(folder(), expected);
        HostSingleInstance later(folder(), inspector, std::nullopt);
        EXPECT_FALSE(later.acquire());
    }
}

}  // namespace
}  // namespace tavelo::host
