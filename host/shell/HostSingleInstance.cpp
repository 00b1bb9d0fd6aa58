#include "host/shell/HostSingleInstance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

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

// `<base>/tavelo-host` when `base` (made with mode 0700 when absent) is a
// folder of `uid` that no one else may write, its group aside when that is
// the user's private group, and the folder in it is `uid`'s alone.
std::optional<std::filesystem::path> folderOfTheUsers(const std::optional<std::filesystem::path>& base, uint32_t uid,
                                                      std::optional<uint32_t> privateGroup) {
    if (!base || !base->is_absolute()) return std::nullopt;
    std::error_code ignored;
    std::filesystem::create_directories(base->parent_path(), ignored);
    ::mkdir(base->c_str(), 0700);
    struct stat st {};
    if (::stat(base->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return std::nullopt;
    const bool groupMayWrite = (st.st_mode & S_IWGRP) != 0;
    if ((st.st_mode & S_IWOTH) != 0 || (groupMayWrite && (!privateGroup || st.st_gid != *privateGroup))) {
        return std::nullopt;
    }
    return madePrivateFolder(*base / "tavelo-host", uid);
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
    const std::optional<std::filesystem::path>& stateHome, std::optional<uint32_t> privateGroup) {
    if (xdgRuntimeDir && xdgRuntimeDir[0] == '/' && isPrivateFolder(xdgRuntimeDir, uid)) {
        return std::filesystem::path(xdgRuntimeDir);
    }
    // Never a name in the shared /tmp: anyone may make it before a launch and
    // remove it before the next, so two launches would choose different
    // folders and both take a lock. Only this user can make or remove names in
    // a folder of theirs that no one else may write, and only they (or root)
    // can change its group or mode, so the choice between the two stays theirs.
    if (auto inCache = folderOfTheUsers(cacheHome, uid, privateGroup)) return inCache;
    return folderOfTheUsers(stateHome, uid, privateGroup);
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
    int fd = openLockFile();
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const auto holder = readOwnerPID(fd);
        ::close(fd);
        if (!holder || !terminateDetachedXcodeInstance(*holder)) return false;
        fd = openLockFile();
        if (fd < 0) return true;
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
