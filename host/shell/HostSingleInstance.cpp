#include "host/shell/HostSingleInstance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace tavelo::host {

namespace {

bool isPrivateFolder(const std::filesystem::path& path, uint32_t uid) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

// `path`, made with mode 0700 when absent; nothing when it cannot be made or
// is not a private folder of `uid`.
std::optional<std::filesystem::path> madePrivateFolder(const std::filesystem::path& path, uint32_t uid) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    if (!isPrivateFolder(path, uid)) return std::nullopt;
    return path;
}

// Whether `st` is a folder of `uid` that no one else may write, its group
// aside when that is the user's private group.
bool writableByTheUserAlone(const struct stat& st, uint32_t uid, std::optional<uint32_t> privateGroup) {
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid) return false;
    const bool groupMayWrite = (st.st_mode & S_IWGRP) != 0;
    return (st.st_mode & S_IWOTH) == 0 && (!groupMayWrite || (privateGroup && st.st_gid == *privateGroup));
}

// Whether only `uid` and root can change the names in the folder `st`: it
// belongs to one of them and no one else may write it, its group aside when
// that is root's in a folder of root's, or the user's private group in a
// folder of the user's.
bool namesHeldBy(const struct stat& st, uint32_t uid, std::optional<uint32_t> privateGroup) {
    if (st.st_uid != uid && st.st_uid != 0) return false;
    if ((st.st_mode & S_IWOTH) != 0) return false;
    return (st.st_mode & S_IWGRP) == 0 || (st.st_uid == 0 && st.st_gid == 0) ||
           (privateGroup && st.st_uid == uid && st.st_gid == *privateGroup);
}

void pushComponents(std::vector<std::string>& rest, const std::filesystem::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path.relative_path()) parts.push_back(part.string());
    rest.insert(rest.end(), parts.rbegin(), parts.rend());
}

// Whether no one but `uid` and root can change which folder the absolute
// `path` names, walking it as the system does: every folder on the way holds
// its names for them alone (see namesHeldBy), or is a sticky folder such as
// /tmp in which the next name is already theirs; the targets of links on the
// way are walked the same way. Missing folders are made with mode 0700 when
// `make`, but only in a folder whose names are held: another user could
// otherwise take the name before one launch and give it back before the next.
bool folderPathHeldBy(const std::filesystem::path& path, uint32_t uid, std::optional<uint32_t> privateGroup,
                      bool make) {
    std::vector<std::string> rest;  // still to walk, the next one last
    pushComponents(rest, path);
    std::filesystem::path current = "/";
    int links = 0;
    while (!rest.empty()) {
        const std::string name = rest.back();
        rest.pop_back();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            current = current.parent_path();
            continue;
        }
        struct stat here {};
        if (::lstat(current.c_str(), &here) != 0 || !S_ISDIR(here.st_mode)) return false;
        const bool held = namesHeldBy(here, uid, privateGroup);
        const auto next = current / name;
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT || !held || !make) return false;
            if (::mkdir(next.c_str(), 0700) != 0 && errno != EEXIST) return false;
            if (::lstat(next.c_str(), &st) != 0) return false;
        }
        const bool keptBySticky = (here.st_mode & S_ISVTX) != 0 && (st.st_uid == uid || st.st_uid == 0);
        if (!held && !keptBySticky) return false;
        if (S_ISLNK(st.st_mode)) {
            if (++links > 40) return false;
            std::error_code error;
            const auto target = std::filesystem::read_symlink(next, error);
            if (error) return false;
            if (target.is_absolute()) current = "/";
            pushComponents(rest, target);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) return false;
        current = next;
    }
    return true;
}

// `<base>/<name>` when no one else can change which folder `base` names (see
// folderPathHeldBy), `base` is a folder of `uid` that no one else may write,
// its group aside when that is the user's private group, and the folder in it
// (made with mode 0700 when absent) is `uid`'s alone. `base` and the folders
// on its way are made first, with mode 0700, when `makeBase`.
std::optional<std::filesystem::path> folderOfTheUsers(const std::optional<std::filesystem::path>& base, uint32_t uid,
                                                      std::optional<uint32_t> privateGroup, const char* name,
                                                      bool makeBase) {
    if (!base || !base->is_absolute()) return std::nullopt;
    if (!folderPathHeldBy(*base, uid, privateGroup, makeBase)) return std::nullopt;
    struct stat st {};
    if (::stat(base->c_str(), &st) != 0 || !writableByTheUserAlone(st, uid, privateGroup)) return std::nullopt;
    return madePrivateFolder(*base / name, uid);
}

std::string shown(const std::optional<std::filesystem::path>& path) {
    return path && path->is_absolute() ? path->string() : "-";
}

bool isUTF8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t extra = 0;
        uint32_t cp = c;
        if (c < 0x80) {
            extra = 0;
        } else if ((c >> 5) == 0x6) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c >> 4) == 0xE) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c >> 3) == 0x1E) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= s.size() && extra > 0) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

bool isTrimmable(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<std::filesystem::path> HostSingleInstance::privateRuntimeFolder(
    const char* xdgRuntimeDir, uint32_t uid, const std::optional<std::filesystem::path>& cacheHome,
    const std::optional<std::filesystem::path>& stateHome, std::optional<uint32_t> privateGroup,
    const std::optional<std::filesystem::path>& home) {
    if (xdgRuntimeDir && xdgRuntimeDir[0] == '/' && isPrivateFolder(xdgRuntimeDir, uid) &&
        folderPathHeldBy(xdgRuntimeDir, uid, privateGroup, false)) {
        return std::filesystem::path(xdgRuntimeDir);
    }
    // Never a name in the shared /tmp: anyone may make it before a launch and
    // remove it before the next, so two launches would choose different
    // folders and both take a lock. Only this user can make or remove names in
    // a folder of theirs that no one else may write, and only they (or root)
    // can change its group or mode, so the choice between the two stays theirs.
    if (auto inCache = folderOfTheUsers(cacheHome, uid, privateGroup, "tavelo-host", true)) return inCache;
    if (auto inState = folderOfTheUsers(stateHome, uid, privateGroup, "tavelo-host", true)) return inState;
    // The home folder is the user's own place of last resort; it is never
    // made here.
    return folderOfTheUsers(home, uid, privateGroup, ".tavelo-host", false);
}

std::string HostSingleInstance::noPrivateFolderText(bool usesChinese, const char* xdgRuntimeDir,
                                                    const std::optional<std::filesystem::path>& cacheHome,
                                                    const std::optional<std::filesystem::path>& stateHome,
                                                    const std::optional<std::filesystem::path>& home) {
    const std::string runtime = xdgRuntimeDir && *xdgRuntimeDir ? xdgRuntimeDir : "-";
    std::string places = "  XDG_RUNTIME_DIR  " + runtime + "\n  XDG_CACHE_HOME   " + shown(cacheHome) +
                         "\n  XDG_STATE_HOME   " + shown(stateHome) + "\n  HOME             " + shown(home) + "\n";
    if (usesChinese) {
        return "tavelo-host：未启动：找不到只属于你的文件夹来存放单实例锁，没有锁就可能同时运行两个主机。\n"
               "已检查：\n" +
               places +
               "请让其中一个可用：XDG_RUNTIME_DIR 须是你的文件夹且权限为 0700；其余几个须是你的文件夹且除你以外"
               "无人可写（例如 chmod go-w 该文件夹），其中的 tavelo-host（主目录中为 .tavelo-host）若已存在须是你的"
               "文件夹而非链接，否则请删除。然后重新启动主机。\n";
    }
    return "tavelo-host: not started: no folder of yours alone holds the single-instance lock, and without it a "
           "second host could run beside this one.\n"
           "Tried:\n" +
           places +
           "Make one of them serve: XDG_RUNTIME_DIR must be your folder with mode 0700; the others must be your "
           "folders that no one else may write (for example chmod go-w on the folder), and tavelo-host in them "
           "(.tavelo-host in the home folder), if there, must be your own folder, not a link: remove it otherwise. "
           "Then start the host again.\n";
}

std::string HostSingleInstance::unusableLockFileText(bool usesChinese, const std::filesystem::path& lockPath) {
    if (usesChinese) {
        return "tavelo-host：未启动：无法打开单实例锁文件 " + lockPath.string() +
               "，它须是你的普通文件（不能是链接）。请删除它后重新启动主机。\n";
    }
    return "tavelo-host: not started: the single-instance lock file " + lockPath.string() +
           " cannot be opened as a regular file of yours (not a link). Remove it, then start the host again.\n";
}

HostSingleInstance::HostSingleInstance(std::optional<std::filesystem::path> folder,
                                       std::shared_ptr<platform::ProcessInspector> processes,
                                       std::optional<std::filesystem::path> ownExecutable)
    : processes_(std::move(processes)), ownExecutable_(std::move(ownExecutable)) {
    if (folder) lockPath_ = *folder / lockFileName;
}

HostSingleInstance::~HostSingleInstance() {
    if (lockFileDescriptor_ >= 0) {
        ::flock(lockFileDescriptor_, LOCK_UN);
        ::close(lockFileDescriptor_);
    }
}

int HostSingleInstance::openLockFile() const {
    if (!lockPath_) return -1;
    const int fd = ::open(lockPath_->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != processes_->currentUserID()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool HostSingleInstance::acquire() {
    if (lockFileDescriptor_ >= 0) return true;
    lockUnavailable_ = false;
    int fd = openLockFile();
    if (fd < 0) {
        lockUnavailable_ = true;
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const auto holder = readOwnerPID(fd);
        ::close(fd);
        if (!holder || !terminateDetachedXcodeInstance(*holder)) return false;
        fd = openLockFile();
        if (fd < 0) {
            lockUnavailable_ = true;
            return false;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
    }
    lockFileDescriptor_ = fd;
    writeOwnerPID(fd, processes_->currentProcessID());
    return true;
}

std::optional<int32_t> HostSingleInstance::readOwnerPID(int fd) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
    char buffer[32] = {};
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    return parseOwnerPID(std::string_view(buffer, static_cast<size_t>(n)));
}

std::optional<int32_t> HostSingleInstance::parseOwnerPID(std::string_view bytes) {
    if (!isUTF8(bytes)) return std::nullopt;
    while (!bytes.empty() && isTrimmable(bytes.front())) bytes.remove_prefix(1);
    while (!bytes.empty() && isTrimmable(bytes.back())) bytes.remove_suffix(1);
    if (bytes.empty()) return std::nullopt;
    bool negative = false;
    if (bytes.front() == '+' || bytes.front() == '-') {
        negative = bytes.front() == '-';
        bytes.remove_prefix(1);
    }
    if (bytes.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : bytes) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > static_cast<int64_t>(INT32_MAX) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    if (value <= 1) return std::nullopt;
    return static_cast<int32_t>(value);
}

void HostSingleInstance::writeOwnerPID(int fd, int32_t pid) {
    if (::ftruncate(fd, 0) != 0) {
        // Ignored: the lock is held all the same.
    }
    const std::string text = std::to_string(pid) + "\n";
    if (::write(fd, text.data(), text.size()) < 0) {
        // Ignored as well.
    }
}

bool HostSingleInstance::isDeveloperBuildPath(const std::string& path) {
    return path.ends_with(developerBuildSuffix) && path.find(developerBuildFolder) != std::string::npos;
}

bool HostSingleInstance::waitUntilGone(int32_t pid) {
    for (int round = 0; round < 12; ++round) {
        if (processes_->isGone(pid)) return true;
        processes_->pause(0.05);
    }
    return processes_->isGone(pid);
}

bool HostSingleInstance::terminateDetachedXcodeInstance(int32_t pid) {
    if (pid == processes_->currentProcessID()) return false;
    for (int32_t app : processes_->runningApplications()) {
        if (app == pid) return false;
    }
    // Only a process of this same user is ever signalled.
    const auto owner = processes_->ownerUserID(pid);
    if (!owner || *owner != processes_->currentUserID()) return false;
    const auto holderPath = processes_->executablePath(pid);
    if (!holderPath) return false;
    if (!ownExecutable_ || *holderPath == *ownExecutable_) return false;
    if (!isDeveloperBuildPath(holderPath->string())) return false;
    processes_->sendSignal(pid, SIGTERM);
    if (waitUntilGone(pid)) return true;
    const auto again = processes_->executablePath(pid);
    const auto ownerAgain = processes_->ownerUserID(pid);
    if (!again || *again != *holderPath || !ownerAgain || *ownerAgain != processes_->currentUserID()) return false;
    processes_->sendSignal(pid, SIGKILL);
    return waitUntilGone(pid);
}

}  // namespace tavelo::host
