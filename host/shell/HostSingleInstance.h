#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ProcessInspector.h"

namespace tavelo::host {

// At most one host per user: the first copy holds an exclusive lock on a file
// in the user's private runtime folder for the life of the process; the file
// holds its process identifier and a line feed and is never deleted. A later
// copy finds the lock taken and stands down, unless the holder is a stale
// developer build that no desktop lists as running: that one is ended. A copy
// that can take no lock at all does not run either.
class HostSingleInstance {
public:
    static constexpr const char* lockFileName = "com.tavelo.host.把上面的往下给写进去吧，可以写instance.lock";
    static constexpr const char* showWindowNotification = "com.tavelo.host.show-window";
    static constexpr const char* developerBuildSuffix = "/TaveloHost.app/Contents/MacOS/TaveloHost";
    static constexpr const char* developerBuildFolder = "/Build/Products/";

    // The user's private folder for the lock and the show-window socket:
    // `xdgRuntimeDir` when it is an absolute path to a directory (not a link)
    // owned by `uid` that no one else may enter; otherwise `<cacheHome>/tavelo-host`;
    // when the cache folder cannot hold it, `<stateHome>/tavelo-host`; and
    // when neither can, `<home>/.tavelo-host`.
    // Each of these folders (a link to one serves) is used only when no one
    // but `uid` and root can change which folder its path names: every folder
    // on the way belongs to one of them and no one else may write it, or is
    // sticky (like /tmp) with the next name in it already theirs. The cache
    // and state folders, and missing folders on their way in such folders,
    // are made with mode 0700 when absent; each of the three base folders is
    // used only when it is owned by `uid` and writable by no one else, its
    // group aside when that is `privateGroup`, the user's own group that no
    // one else is in: so no other user can make or remove names in it, nor
    // change whether it is used, between two launches. The folder in it is
    // made with mode 0700 and must be `uid`'s alone. Nothing when none passes: the launch must not run then
    // (see noPrivateFolderText). The result depends only on this user's
    // environment and folders, so every launch of one user in one environment
    // meets the same lock.
    static std::optional<std::filesystem::path> privateRuntimeFolder(
        const char* xdgRuntimeDir, uint32_t uid, const std::optional<std::filesystem::path>& cacheHome,
        const std::optional<std::filesystem::path>& stateHome = std::nullopt,
        std::optional<uint32_t> privateGroup = std::nullopt,
        const std::optional<std::filesystem::path>& home = std::nullopt);

    // What a launch prints before it quits when privateRuntimeFolder found
    // nothing: the places it tried and what makes one of them serve, in
    // Chinese or English.
    static std::string noPrivateFolderText(bool usesChinese, const char* xdgRuntimeDir,
                                           const std::optional<std::filesystem::path>& cacheHome,
                                           const std::optional<std::filesystem::path>& stateHome,
                                           const std::optional<std::filesystem::path>& home);
    // What it prints when the lock file in that folder cannot be opened as a
    // file of its own.
    static std::string unusableLockFileText(bool usesChinese, const std::filesystem::path& lockPath);

    // `folder` nothing: no lock can be taken and the launch must not run.
    HostSingleInstance(std::optional<std::filesystem::path> folder, std::shared_ptr<platform::ProcessInspector> processes,
                       std::optional<std::filesystem::path> ownExecutable);
    ~HostSingleInstance();
    HostSingleInstance(const HostSingleInstance&) = delete;
    HostSingleInstance& operator=(const HostSingleInstance&) = delete;

    // True when this process holds the lock and runs as the host. False when
    // another copy holds it, and false as well when no lock can be taken (no
    // folder, or the lock file cannot be opened as a regular file of this
    // user): a launch without the lock never runs, as a second host could
    // then run beside it.
    bool acquire();
    // After acquire() returned false: true when no lock could be taken at all,
    // false when another copy holds it.
    bool lockUnavailable() const { return lockUnavailable_; }

    int lockFileDescriptor() const { return lockFileDescriptor_; }
    const std::optional<std::filesystem::path>& lockPath() const { return lockPath_; }

    // The holder's identifier from the first 32 bytes of the file: trimmed,
    // decimal, optional sign, within 32 bits, and above 1.
    static std::optional<int32_t> readOwnerPID(int fd);
    static std::optional<int32_t> parseOwnerPID(std::string_view bytes);
    static void writeOwnerPID(int fd, int32_t pid);
    // The path of a developer build of the host.
    static bool isDeveloperBuildPath(const std::string& path);

    // Ends the holder `pid` when it is a stale developer build of this user
    // that no desktop lists: SIGTERM, then (still the same program) SIGKILL.
    // True when it is gone.
    bool terminateDetachedXcodeInstance(int32_t pid);

private:
    // Opens (creating with 0600) without following a link; the file must be a
    // regular file of this user. -1 otherwise.
    int openLockFile() const;
    bool waitUntilGone(int32_t pid);

    std::optional<std::filesystem::path> lockPath_;
    std::shared_ptr<platform::ProcessInspector> processes_;
    std::optional<std::filesystem::path> ownExecutable_;
    int lockFileDescriptor_ = -1;
    bool lockUnavailable_ = false;
};

}  // namespace tavelo::host
