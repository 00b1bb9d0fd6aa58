// Where a user's launches meet their lock when the usual folders do not
// serve: the host program run as that user, against folders other users
// share or have tampered with. Every state gives one host, or none and a
// message that says what to fix; never two.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "app/HostProgram.h"
#include "host/shell/HostSingleInstance.h"
#include "support/TestEnvironment.h"
#include "support/UserDatabaseNamespace.h"

namespace tavelo {
namespace {

namespace fs = std::filesystem;

using test::eventually;
using test::readFile;

// Each case of the table arranges owners and modes in a fresh folder tree, launches the host as
// lockuser, lets another user act if the case has such a step, and launches the host again. The
// lock file, the start-up lines in the shared log, the exit codes and the captured error output
// then tell how many hosts ran. The test process stays root, which it needs to give folders away;
// forked children take on the other identities. The second launch must wait until the first has
// settled, or the two would race for the lock.
constexpr uint32_t user = 23456;         // lockuser, whose group lockuser is theirs alone
constexpr uint32_t other = 12345;        // lockother, in the shared group
constexpr uint32_t groupMate = 12346;    // lockmate, whose primary group is lockuser's
constexpr uint32_t sharedGroup = 23457;  // lockshared: lockuser and lockother

// lockmate belongs to group 23456 only through the primary group in its passwd line; the group
// file lists no members for lockuser. Looking at the group file alone would make that group seem
// private.
const test::UserDatabase accounts{
    "root:x:0:0:root:/root:/bin/sh\n"
    "lockuser:x:23456:23456::/nonexistent:/bin/sh\n"
    "lockother:x:12345:12345::/nonexistent:/bin/sh\n"
    "lockmate:x:12346:23456::/nonexistent:/bin/sh\n",
    "root:x:0:\n"
    "lockuser:x:23456:\n"
    "lockother:x:12345:\n"
    "lockshared:x:23457:lockuser,lockother\n"};

// Runs `body` in a child as `uid` with `gid` and the test's user database.
// The child's exit code: `body`'s, or 120 when it could not become the user.
pid_t forkAs(uint32_t uid, uint32_t gid, const fs::path& database, const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        // The database is switched while the child is still root, before its identity is dropped
        // below.
        if (!test::useUserDatabaseOf(database)) ::_exit(120);
        // The user ID goes last, because dropping root first would forbid the two group calls. The
        // empty group list means that lockuser's processes do not carry lockshared, although the
        // database names them as a member.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(120);
        ::_exit(body());
    }
    return child;
}

// Empty while the process still runs. A process ended by SIGTERM (15) gives 143, which keeps it
// apart from an ordinary exit code such as 1.
std::optional<int> exitCode(pid_t pid, double seconds) {
    const auto status = test::waitForExit(pid, seconds);
    if (!status) return std::nullopt;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

// The mode is set explicitly because the umask trims what directory creation asks for. Missing
// parents would be left as root's, so callers arrange a parent before its children. A failed
// assertion returns from this helper only, not from its caller.
void folderOf(const fs::path& path, fs::perms mode, uint32_t owner, uint32_t group) {
    fs::create_directories(path);
    fs::permissions(path, mode, fs::perm_options::replace);
    ASSERT_EQ(::chown(path.c_str(), owner, group), 0) << path;
}

// A launch of the host, ended (SIGTERM, then SIGKILL) when the case is over.
struct Launch {
    pid_t pid;
    // Kept because a child can be reaped only once: a later wait on the same pid would find
    // nothing and look like a process that is still running.
    std::optional<int> code;
    explicit Launch(pid_t p) : pid(p) {}
    // A copy would signal the same pid again from its own destructor, perhaps after the number had
    // passed to another process.
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;
    // Its exit code once it has ended, waiting up to `seconds`.
    std::optional<int> exit(double seconds) {
        if (!code) code = exitCode(pid, seconds);
        return code;
    }
    ~Launch() {
        // The pid check matters most when fork failed: kill with -1 signals every process the
        // caller may signal, and this caller is root. A wait of 0 seconds polls once and does not
        // sleep.
        if (pid <= 0 || exit(0)) return;
        ::kill(pid, SIGTERM);
        if (exit(test::patience)) return;
        ::kill(pid, SIGKILL);
        exit(test::patience);
    }
};

// Members are initialised in declaration order, so `dir` must stay ahead of the paths derived from
// it.
struct Place {
    test::TempDir dir{fs::path("/tmp")};  // other users reach it wherever the build tree lies
    fs::path database = dir.path() / "etc";
    fs::path home = dir.path() / "home";
    std::vector<std::string> environment;

    Place() {
        fs::create_directories(database);
        accounts.writeTo(database);
        // Mode 0711 lets the other users pass through to paths they know, but not list the folder
        // or add names to it.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::replace);
        folderOf(dir.path() / "out", fs::perms::owner_all, user, user);
        // Mode 0755 leaves writing to the user alone, so the home folder can still hold the lock
        // in `.tavelo-host` when a case shares the cache and state folders.
        folderOf(home, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec,
                 user, user);
        // Made here as the user's own: if a case's `.local/state` created it as a missing parent,
        // it would be root's and the host could not put its log below it.
        folderOf(home / ".local", fs::perms::owner_all, user, user);
        // No XDG folder is named here, so the defaults under HOME apply until a case adds a
        // variable.
        environment = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=1",
                       "LANG=en_US.UTF-8", "TAVELO_HOST_TEST_DIR=" + (dir.path() / "out").string(),
                       "TAVELO_RELAY_HOST=127.0.0.1:9"};
    }
    // The launch's output, in a folder the user may write.
    fs::path err(const std::string& name) const { return dir.path() / "out" / (name + ".err"); }
    // The host program, launched by the user.
    pid_t launch(const std::string& name, std::vector<std::string> extra = {}) const {
        auto env = environment;
        for (const auto& setting : extra) {
            // The key keeps its equals sign, so "LANG=zh_CN.UTF-8" replaces the "LANG=" entry but
            // would leave a "LANGUAGE=" one alone. Each setting must contain "=": without it the
            // key is empty and matches every entry.
            const auto key = setting.substr(0, setting.find('=') + 1);
            std::erase_if(env, [&](const std::string& e) { return e.starts_with(key); });
            env.push_back(setting);
        }
        const fs::path out = dir.path() / "out" / (name + ".out");
        const fs::path errFile = err(name);
        // The files are opened after the change of user, so they belong to lockuser. execve keeps
        // the pid, so the returned one is also the pid expected in the lock file.
        return forkAs(user, user, database, [&] {
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = ::open("/dev/null", O_RDONLY);
            if (o < 0 || e < 0 || in < 0) return 121;
            ::dup2(in, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            std::vector<char*> argv{const_cast<char*>(test::hostProgram.c_str()), nullptr};
            std::vector<char*> envp;
            for (auto& v : env) envp.push_back(v.data());
            envp.push_back(nullptr);
            ::execve(test::hostProgram.c_str(), argv.data(), envp.data());
            // Reached only when execve fails; 121 and 122 keep set-up failures apart from the
            // host's own exit codes.
            return 122;
        });
    }
    // How many hosts have started: each writes one start-up line to the log.
    size_t startUps() const {
        // Both launches share this home folder, so one log counts the start-ups of both.
        const std::string text = readFile(home / ".local/share/TaveloHost/host.log");
        size_t n = 0;
        for (auto at = text.find("ports: "); at != std::string::npos; at = text.find("ports: ", at + 1)) ++n;
        return n;
    }
};

TEST(TaveloHostLockPlaceProcess, EveryStateOfTheUsersFoldersGivesOneHostOrNone) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
    const auto rwx = fs::perms::owner_all;
    const auto groupWrites =
        fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec;
    auto sharedCacheAndState = [&](const Place& p) {
        folderOf(p.home / ".cache", groupWrites, user, sharedGroup);
        folderOf(p.home / ".local/state", groupWrites, user, sharedGroup);
    };
    struct Case {
        const char* name;
        std::function<void(Place&)> make;
        const char* lockFolder;  // under the home folder; nothing: no host runs
        std::function<void(Place&)> betweenLaunches;
    };
    const Case cases[] = {
        {"cache and state 0775 with a shared group", sharedCacheAndState, ".tavelo-host", {}},
        {"a runtime folder others may enter, cache and state shared", [&](Place& p) {
             sharedCacheAndState(p);
             // Only the user can write to this 0755 folder, yet the lock is still expected in the
             // home folder.
             folderOf(p.dir.path() / "run", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
                      user, user);
             p.environment.push_back("XDG_RUNTIME_DIR=" + (p.dir.path() / "run").string());
         }, ".tavelo-host", {}},
        {"XDG_STATE_HOME another user's folder, cache shared", [&](Place& p) {
             folderOf(p.home / ".cache", groupWrites, user, sharedGroup);
             folderOf(p.dir.path() / "theirs", groupWrites, other, other);
             p.environment.push_back("XDG_STATE_HOME=" + (p.dir.path() / "theirs").string());
         }, ".tavelo-host", {}},
        {"XDG_STATE_HOME a folder open to all, cache shared", [&](Place& p) {
             folderOf(p.home / ".cache", groupWrites, user, sharedGroup);
             // The user owns this folder, but with 0777 and no sticky bit anyone may rename or
             // replace what lies in it.
             folderOf(p.dir.path() / "open", fs::perms::all, user, user);
             p.environment.push_back("XDG_STATE_HOME=" + (p.dir.path() / "open").string());
         }, ".tavelo-host", {}},
        {"XDG_STATE_HOME a name in a sticky folder that another user takes and gives back, cache shared",
         [&](Place& p) {
             folderOf(p.home / ".cache", groupWrites, user, sharedGroup);
             // The sticky bit lets the other user remove their own `state` entry, which frees the
             // name between the launches. The second launch must not settle there while the first
             // holds its lock elsewhere.
             folderOf(p.dir.path() / "sticky", fs::perms::all | fs::perms::sticky_bit, 0, 0);
             folderOf(p.dir.path() / "sticky/state", rwx, other, other);
             p.environment.push_back("XDG_STATE_HOME=" + (p.dir.path() / "sticky/state").string());
         }, ".tavelo-host", [&](Place& p) {
             const pid_t taker = forkAs(other, other, p.database, [&] {
                 std::error_code error;
                 fs::remove_all(p.dir.path() / "sticky/state", error);
                 return error ? 1 : 0;
             });
             EXPECT_EQ(exitCode(taker, test::patience), 0) << "the other user gives the name back";
         }},
        {"another user's link left in the state folder, cache shared", [&](Place& p) {
             folderOf(p.home / ".cache", groupWrites, user, sharedGroup);
             folderOf(p.home / ".local/state", rwx, user, user);
             folderOf(p.dir.path() / "theirs", rwx, other, other);
             fs::create_directory_symlink(p.dir.path() / "theirs", p.home / ".local/state/tavelo-host");
             // lchown changes the link itself; chown would follow it to the target folder.
             ASSERT_EQ(::lchown((p.home / ".local/state/tavelo-host").c_str(), other, other), 0);
         }, ".tavelo-host", {}},
        {"a user whose primary group is the user's renames the cache's folder", [&](Place& p) {
             // The group is lockuser's own, but lockmate has it as primary group, so 0775 lets a
             // second person rename entries here. The state folder is expected instead.
             folderOf(p.home / ".cache", groupWrites, user, user);
         }, ".local/state/tavelo-host", [&](Place& p) {
             const fs::path cache = p.home / ".cache";
             const pid_t mate = forkAs(groupMate, user, p.database, [&] {
                 // A missing folder counts as success, since the host need not have made one here.
                 // Any other error means lockmate could not act, and the case would show nothing.
                 return ::rename((cache / "tavelo-host").c_str(), (cache / "moved").c_str()) == 0 ||
                                errno == ENOENT
                            ? 0
                            : 1;
             });
             EXPECT_EQ(exitCode(mate, test::patience), 0) << "the group's other user may rename in the cache";
         }},
        {"no folder serves: the home folder is shared as well", [&](Place& p) {
             sharedCacheAndState(p);
             fs::permissions(p.home, groupWrites, fs::perm_options::replace);
             ASSERT_EQ(::chown(p.home.c_str(), user, sharedGroup), 0);
         }, nullptr, {}},
    };
    // A failed assertion leaves only this lambda, so the remaining cases still run.
    auto run = [&](const Case& c) {
        Place place;
        c.make(place);
        // Declared after `place`, so the host is stopped before its folders are cleaned up.
        Launch first(place.launch("first"));
        if (c.lockFolder) {
            const fs::path lockFile = place.home / c.lockFolder / host::HostSingleInstance::lockFileName;
            ASSERT_TRUE(eventually([&] {
                // An early exit also ends the wait, so a refused start is reported without using
                // up the full patience.
                return readFile(lockFile) == std::to_string(first.pid) + "\n" || first.exit(0).has_value();
            }));
            ASSERT_FALSE(first.exit(0).has_value()) << "exit " << *first.exit(0) << ": " << readFile(place.err("first"));
            ASSERT_TRUE(eventually([&] { return place.startUps() == 1; })) << readFile(place.err("first"));
            // The second launch reaches the first through this entry, so it must exist before that
            // launch begins.
            ASSERT_TRUE(eventually([&] { return fs::exists(lockFile.parent_path() / "com.tavelo.host.show-window"); }))
                << readFile(place.err("first"));
            struct stat st {};
            // lstat does not follow a link, so a link in place of the lock folder would be judged
            // by its own mode and owner.
            ASSERT_EQ(::lstat(lockFile.parent_path().c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, user);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        } else {
            EXPECT_EQ(first.exit(test::patience), 1) << readFile(place.err("first"));
        }
        if (c.betweenLaunches) c.betweenLaunches(place);

        Launch second(place.launch("second", {"LANG=zh_CN.UTF-8"}));
        // It stands down, or it runs as a second host.
        ASSERT_TRUE(eventually([&] { return second.exit(0) || place.startUps() > 1; }));
        EXPECT_EQ(place.startUps(), c.lockFolder ? 1u : 0u) << "hosts that started";
        if (c.lockFolder) {
            EXPECT_EQ(second.exit(0), 0);
            // This message is expected in English even though the second launch has a Chinese
            // locale.
            EXPECT_EQ(readFile(place.err("second")),
                      "tavelo-host: another copy is running; asked it to show its window\n");
            EXPECT_FALSE(first.exit(0).has_value()) << "the first copy runs on";
        } else {
            // Neither ran; each said what to fix, in its own language.
            EXPECT_EQ(second.exit(0), 1);
            const std::string english = readFile(place.err("first"));
            const std::string chinese = readFile(place.err("second"));
            EXPECT_EQ(english.rfind("tavelo-host: not started: no folder of yours alone holds the single-instance "
                                    "lock",
                                    0),
                      0u)
                << english;
            EXPECT_NE(english.find("HOME             " + place.home.string() + "\n"), std::string::npos) << english;
            EXPECT_NE(english.find("chmod go-w"), std::string::npos) << english;
            EXPECT_EQ(chinese.rfind("tavelo-host：未启动：", 0), 0u) << chinese;
            // The variable is unset in this case; the message still names it, beside the default
            // path in use. Names are padded to 17 characters: 14 plus 3 spaces here, 4 plus 13 for
            // HOME.
            EXPECT_NE(chinese.find("XDG_CACHE_HOME   " + (place.home / ".cache").string() + "\n"), std::string::npos)
                << chinese;
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

}  // namespace
}  // namespace tavelo
