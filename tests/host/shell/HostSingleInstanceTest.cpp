// The single-instance lock against real files and real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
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
    std::vector<int32_t> apps;
    std::vector<std::pair<int32_t, int>> signals;
    int32_t currentProcessID() const override { return real.currentProcessID(); }
    uint32_t currentUserID() const override { return real.currentUserID(); }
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
    // A link in place of the lock file is not followed: no lock, nothing written through it.
    const auto target = dir.path() / "target";
    writeText(target, "keep");
    fs::create_symlink(target, dir.path() / HostSingleInstance::lockFileName);
    HostSingleInstance linked(dir.path(), inspector, std::nullopt);
    EXPECT_TRUE(linked.acquire());
    EXPECT_EQ(linked.lockFileDescriptor(), -1);
    std::ifstream in(target);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "keep");

    // Without a usable folder the launch runs without a lock.
    HostSingleInstance none(std::nullopt, inspector, std::nullopt);
    EXPECT_TRUE(none.acquire());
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
}

TEST(HostSingleInstance, PrivateRuntimeFolder) {
    test::TempDir dir;
    const uint32_t uid = ::getuid();
    const auto runtime = dir.path() / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const std::optional<fs::path> noCache;
    EXPECT_EQ(HostSingleInstance::privateRuntimeFolder(runtime.c_str(), uid, noCache, dir.path()), runtime);
    // Open to others, a relative path or missing: the checked fallback.
    fs::permissions(runtime, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const auto fallback = dir.path() / ("tavelo-host-" + std::to_string(uid));
    EXPECT_EQ(HostSingleInstance::privateRuntimeFolder(runtime.c_str(), uid, noCache, dir.path()), fallback);
    EXPECT_EQ(HostSingleInstance::privateRuntimeFolder("relative", uid, noCache, dir.path()), fallback);
    EXPECT_EQ(HostSingleInstance::privateRuntimeFolder(nullptr, uid, noCache, dir.path()), fallback);
    struct stat st {};
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A fallback that someone opened up, or another user's, is refused.
    fs::permissions(fallback, fs::perms::all);
    EXPECT_FALSE(HostSingleInstance::privateRuntimeFolder(nullptr, uid, noCache, dir.path()));
    fs::permissions(fallback, fs::perms::owner_all);
    ASSERT_EQ(::chown(fallback.c_str(), uid + 1, static_cast<gid_t>(-1)), 0);
    EXPECT_FALSE(HostSingleInstance::privateRuntimeFolder(nullptr, uid, noCache, dir.path()));
}

// Another user makes the shared fallback's name first: every launch of this user
// then meets in a private folder of the user's cache, where the lock keeps the
// second one out and the show-window socket has its place.
TEST(HostSingleInstance, AFallbackPlantedByAnotherUserGivesWayToTheUsersCache) {
    test::TempDir tmp;
    test::TempDir home;
    const uint32_t uid = ::getuid();
    const uint32_t other = uid == 65534 ? 65533 : 65534;
    const auto cache = home.path() / ".cache";  // not there yet
    struct Plant {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Plant plants[] = {
        {"their private folder", [&](const fs::path& p) {
             fs::create_directory(p);
             fs::permissions(p, fs::perms::owner_all);
             ASSERT_EQ(::chown(p.c_str(), other, static_cast<gid_t>(-1)), 0);
         }},
        {"their folder open to all", [&](const fs::path& p) {
             fs::create_directory(p);
             fs::permissions(p, fs::perms::all);
             ASSERT_EQ(::chown(p.c_str(), other, static_cast<gid_t>(-1)), 0);
         }},
        {"a link to a folder of ours", [&](const fs::path& p) {
             fs::create_directory(tmp.path() / "ours");
             fs::permissions(tmp.path() / "ours", fs::perms::owner_all);
             fs::create_directory_symlink(tmp.path() / "ours", p);
             ASSERT_EQ(::lchown(p.c_str(), other, static_cast<gid_t>(-1)), 0);
         }},
        {"a file", [&](const fs::path& p) { std::ofstream(p) << "x"; }},
    };
    const auto planted = tmp.path() / ("tavelo-host-" + std::to_string(uid));
    for (const auto& plant : plants) {
        SCOPED_TRACE(plant.name);
        std::error_code ignored;
        fs::remove_all(planted, ignored);
        fs::remove_all(tmp.path() / "ours", ignored);
        plant.make(planted);

        const auto folder = HostSingleInstance::privateRuntimeFolder(nullptr, uid, cache, tmp.path());
        ASSERT_EQ(folder, cache / "tavelo-host");
        struct stat st {};
        ASSERT_EQ(::lstat(folder->c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(HostSingleInstance::privateRuntimeFolder(nullptr, uid, cache, tmp.path()), folder);

        const auto inspector = std::make_shared<platform::ProcProcessInspector>();
        HostSingleInstance first(folder, inspector, std::nullopt);
        ASSERT_TRUE(first.acquire());
        EXPECT_GE(first.lockFileDescriptor(), 0);
        HostSingleInstance second(HostSingleInstance::privateRuntimeFolder(nullptr, uid, cache, tmp.path()),
                                  inspector, std::nullopt);
        EXPECT_FALSE(second.acquire());
    }

    // The cache folder itself must be the user's: another user's is refused, and
    // so is their private folder in it.
    const auto theirs = home.path() / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), other, static_cast<gid_t>(-1)), 0);
    EXPECT_FALSE(HostSingleInstance::privateRuntimeFolder(nullptr, uid, theirs, tmp.path()));
    const auto mine = home.path() / "mine";
    fs::create_directories(mine / "tavelo-host");
    fs::permissions(mine / "tavelo-host", fs::perms::owner_all);
    ASSERT_EQ(::chown((mine / "tavelo-host").c_str(), other, static_cast<gid_t>(-1)), 0);
    EXPECT_FALSE(HostSingleInstance::privateRuntimeFolder(nullptr, uid, mine, tmp.path()));
}

}  // namespace
}  // namespace tavelo::host
