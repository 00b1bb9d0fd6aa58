/*
 * Keeps each received file in a folder of its own under one private base folder, and removes such
 * folders again. An install opens and checks the base, makes the new folder relative to that
 * descriptor, then creates the file relative to the new folder's descriptor, so these steps do not
 * look the base path up again. A failure after the folder is made goes through removeTree, so no
 * half-written file is left for the caller to find.
 */
#include "host/input/ClipboardFileStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>


namespace tavelo {

namespace {

// Loops because write may take fewer bytes than asked. An interrupted call is retried; a return of
// zero counts as failure, so the loop cannot spin. Size 0 succeeds without writing.
bool writeAll(int fd, const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Empties and removes the folder `name` inside `parent`, following no link.
bool removeTree(int parent, const std::string& name, int depth) {
    if (depth > 8) return false;
    UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Reached for a file or a link, which the open flags refuse: the entry itself is unlinked, not
    // what it points to. A missing name gives false.
    if (!folder.valid()) return ::unlinkat(parent, name.c_str(), 0) == 0;
    // closedir closes the descriptor it was given, so the listing gets a duplicate and the
    // original stays open for the unlinkat calls.
    const int listing = ::dup(folder.get());
    if (listing < 0) return false;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return false;
    }
    bool ok = true;
    while (dirent* entry = ::readdir(dir)) {
        const std::string child = entry->d_name;
        if (child == "." || child == "..") continue;
        if (::unlinkat(folder.get(), child.c_str(), 0) == 0) continue;
        // Unlinking a folder as a file gives EISDIR on Linux and EPERM by POSIX, so either one
        // leads to a try as a subfolder.
        if (errno == EISDIR || errno == EPERM) {
            ok = removeTree(folder.get(), child, depth + 1) && ok;
        } else {
            ok = false;
        }
    }
    ::closedir(dir);
    // The removal stands before `ok` so that it is tried even when a child failed.
    return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

ClipboardFileStore::ClipboardFileStore(std::filesystem::path base, std::function<std::string()> newFolderName)
    : base_(std::move(base)), newFolderName_(std::move(newFolderName)) {}

std::optional<std::filesystem::path> ClipboardFileStore::defaultBase(std::optional<std::string> xdgRuntimeDir,
                                                                     std::optional<std::string> xdgCacheHome,
                                                                     std::optional<std::string> home) {
    // An empty or relative value counts as unset and the next choice is tried. With only
    // HOME=/home/u the result is /home/u/.cache/TaveloClipboard.
    if (xdgRuntimeDir && !xdgRuntimeDir->empty() && xdgRuntimeDir->front() == '/') {
        return std::filesystem::path(*xdgRuntimeDir) / folderName;
    }
    if (xdgCacheHome && !xdgCacheHome->empty() && xdgCacheHome->front() == '/') {
        return std::filesystem::path(*xdgCacheHome) / folderName;
    }
    if (home && !home->empty() && home->front() == '/') return std::filesystem::path(*home) / ".cache" / folderName;
    return std::nullopt;
}

std::optional<std::filesystem::path> ClipboardFileStore::defaultBaseFromEnvironment() {
    auto read = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    };
    return defaultBase(read("XDG_RUNTIME_DIR"), read("XDG_CACHE_HOME"), read("HOME"));
}

UniqueFd ClipboardFileStore::openBase() {
    // A missing base (and a missing cache folder above it) is made private.
    if (::mkdir(base_.c_str(), 0700) != 0 && errno == ENOENT) {
        std::error_code ignored;
        std::filesystem::create_directories(base_.parent_path(), ignored);
        ::mkdir(base_.c_str(), 0700);
    }
    UniqueFd fd(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return fd;
    struct stat info {};
    // Tested on the open descriptor, so the folder checked is the one used. The mask takes in the
    // setuid, setgid and sticky bits: 02700 is refused just as 0755 is.
    if (::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 07777) != 0700) {
        return UniqueFd();
    }
    return fd;
}

std::optional<ClipboardFileStore::Installed> ClipboardFileStore::install(const ClipboardFilePayload& payload) {
    if (!isPlainName(payload.filename()) || payload.filename().find('\\') != std::string::npos) return std::nullopt;
    UniqueFd base = openBase();
    if (!base.valid()) return std::nullopt;
    const std::string folderName = newFolderName_ ? newFolderName_() : std::string();
    if (!isPlainName(folderName)) return std::nullopt;
    if (::mkdirat(base.get(), folderName.c_str(), 0700) != 0) return std::nullopt;  // also when it exists
    // Called only after mkdirat has succeeded, so a folder that already existed under this name is
    // not removed.
    auto fail = [&]() -> std::optional<Installed> {
        removeTree(base.get(), folderName, 0);
        return std::nullopt;
    };
    UniqueFd folder(::openat(base.get(), folderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return fail();
    // mkdir honours the umask; the folder must be 0700 whatever it is.
    if (::fchmod(folder.get(), 0700) != 0) return fail();
    UniqueFd file(::openat(folder.get(), payload.filename().c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return fail();
    if (::fchmod(file.get(), 0600) != 0) return fail();
    // Some file systems report a write error only at close, so a failed close fails the install.
    if (!writeAll(file.get(), payload.data().data(), payload.data().size()) || !file.close()) return fail();
    Installed installed;
    installed.folder = folderName;
    installed.file = base_ / folderName / payload.filename();
    installed.url = fileURL(installed.file);
    return installed;
}

bool ClipboardFileStore::remove(const std::string& folder) {
    if (!isPlainName(folder)) return false;
    UniqueFd base(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!base.valid()) return false;
    return removeTree(base.get(), folder, 0);
}

std::string ClipboardFileStore::fileURL(const std::filesystem::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    // The bytes must be unsigned: isalnum is undefined for negative values, and `c >> 4` indexes
    // the digits. A space (0x20) becomes %20.
    for (unsigned char c : path.string()) {
        const bool plain = std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 0xF];
        }
    }
    return url;
}

}  // namespace tavelo
