/*
 * Creates, reads, replaces and sets aside files in a folder private to the effective user.
 * Reading, writing and setting aside first get a folder descriptor from one shared check, then
 * name the file relative to that descriptor, so a folder swapped in at the same path afterwards
 * cannot redirect them. New content goes to a temporary file that takes the final name only as the
 * last step. No state is kept between calls: descriptors close when their owners leave scope, and
 * failures come back as a status with a text.
 */
#include "base/files/PrivateFile.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/files/UniqueFd.h"

namespace tavelo {

namespace {

using Status = PrivateFileOutcome::Status;

std::string describe(const std::string& what, const std::filesystem::path& path, int error) {
    return what + " " + path.string() + ": " + std::strerror(error);
}

PrivateFileOutcome fail(Status status, std::string problem) {
    return PrivateFileOutcome::failure(status, std::move(problem));
}

// Opens an existing folder without following a final symbolic link and checks
// that it belongs to this user. A folder others may write to is refused. With
// `tighten`, a folder others may only read or search is changed to 0700;
// without it such a folder is refused too.
PrivateFileOutcome openOwnFolder(const std::filesystem::path& folder, bool tighten, UniqueFd& out) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        // Copied at once, because building the message may itself change errno.
        int error = errno;
        if (error == ENOENT) return fail(Status::missing, describe("no folder", folder, error));
        return fail(Status::unsafeFolder, describe("cannot open folder", folder, error));
    }
    struct stat info {};
    // The checks look at the open descriptor, not at the path, so they describe the very folder
    // that callers go on to use.
    if (::fstat(fd.get(), &info) != 0) return fail(Status::unsafeFolder, describe("cannot inspect", folder, errno));
    if (!S_ISDIR(info.st_mode)) return fail(Status::unsafeFolder, "not a folder: " + folder.string());
    if (info.st_uid != ::geteuid()) {
        return fail(Status::unsafeFolder, "folder belongs to another user: " + folder.string());
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fail(Status::unsafeFolder, "folder is open to other users: " + folder.string());
    }
    // The mask takes in the setuid, setgid and sticky bits too. 0755 has no write bit for others
    // (0755 & 0022 is 0), so it gets here and becomes 0700; 0775 was refused above.
    if ((info.st_mode & 07777) != 0700) {
        if (!tighten) return fail(Status::unsafeFolder, "folder is not private: " + folder.string());
        if (::fchmod(fd.get(), 0700) != 0) {
            return fail(Status::unsafeFolder, describe("cannot make private", folder, errno));
        }
    }
    // Handed over only after every check has passed; on a failure `out` keeps what it held and the
    // new descriptor closes here.
    out = std::move(fd);
    return PrivateFileOutcome::success();
}

// Makes each level in turn: for "/a/b" it tries "/", "/a" and "/a/b". EEXIST counts as success
// whatever the entry is, so callers must follow with openOwnFolder, which checks the last level.
// Existing parents keep their modes.
PrivateFileOutcome makeFolders(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return fail(Status::unsafeFolder, describe("cannot create folder", partial, errno));
        }
    }
    return PrivateFileOutcome::success();
}

// For "keys" the eight random bytes give ".keys.tmp-" and 16 hex digits. If the generator fails,
// the process ID takes their place; the exclusive create in writePrivateFile is what rules out
// reusing an existing file.
std::string temporaryName(const std::string& name) {
    unsigned char random[8];
    std::string suffix;
    if (RAND_bytes(random, sizeof random) == 1) {
        char hex[3];
        for (unsigned char byte : random) {
            std::snprintf(hex, sizeof hex, "%02x", byte);
            suffix += hex;
        }
    } else {
        suffix = std::to_string(::getpid());
    }
    return "." + name + ".tmp-" + suffix;
}

// One write may take only part of the data: if 6 of 10 bytes go out, the next call starts at
// offset 6 with 4 left. An interrupted call is repeated. On false, errno still holds the write
// error for the caller's message.
bool writeAll(int fd, ByteView bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

// The descriptor is only needed for the check and closes on return, so later calls check the
// folder again.
PrivateFileOutcome preparePrivateFolder(const std::filesystem::path& folder) {
    if (folder.empty() || !folder.is_absolute()) {
        return fail(Status::unsafeFolder, "folder is not an absolute path: " + folder.string());
    }
    if (auto made = makeFolders(folder); !made.ok()) return made;
    UniqueFd fd;
    return openOwnFolder(folder, true, fd);
}

// The order matters: write, sync and close the temporary file, and only then rename it. Each
// failure before the rename leaves the old file as it was.
PrivateFileOutcome writePrivateFile(const std::filesystem::path& file, ByteView bytes) {
    const std::filesystem::path folder = file.parent_path();
    const std::string name = file.filename().string();
    // A path with a trailing slash, such as "/a/b/", has an empty file name and is refused here,
    // before any folder is made.
    if (name.empty() || name == "." || name == "..") return fail(Status::failed, "no file name: " + file.string());
    if (folder.empty() || !folder.is_absolute()) {
        return fail(Status::unsafeFolder, "folder is not an absolute path: " + file.string());
    }
    if (auto made = makeFolders(folder); !made.ok()) return made;
    UniqueFd dir;
    if (auto opened = openOwnFolder(folder, true, dir); !opened.ok()) {
        // The folder was there a moment ago, so its absence is a folder problem here; `missing` is
        // kept for reads.
        if (opened.status == Status::missing) opened.status = Status::unsafeFolder;
        return opened;
    }

    std::string temporary;
    UniqueFd out;
    // O_EXCL makes the create fail on an existing name, even a symbolic link. Only that case earns
    // another name, up to four tries; other errors end the loop at once.
    for (int attempt = 0; attempt < 4 && !out.valid(); ++attempt) {
        temporary = temporaryName(name);
        out = UniqueFd(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                0600));
        if (!out.valid() && errno != EEXIST) break;
    }
    if (!out.valid()) return fail(Status::failed, describe("cannot create a file in", folder, errno));

    auto abandon = [&](const std::string& what) {
        // Saved first, since closing and unlinking may overwrite the error that is to be reported.
        int error = errno;
        out.reset();
        ::unlinkat(dir.get(), temporary.c_str(), 0);
        return fail(Status::failed, describe(what, file, error));
    };
    // The umask can only have narrowed 0600; set it exactly.
    if (::fchmod(out.get(), 0600) != 0) return abandon("cannot set the mode of");
    if (!writeAll(out.get(), bytes)) return abandon("cannot write");
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (::fsync(out.get()) != 0) return abandon("cannot sync");
    // UniqueFd gives up the descriptor even when the close fails, so the reset in `abandon` does
    // not close it twice.
    if (!out.close()) return abandon("cannot close");
    if (::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) return abandon("cannot replace");
    // Make the rename itself durable; a failure here leaves the new file in place.
    ::fsync(dir.get());
    return PrivateFileOutcome::success();
}

// Bytes are handed out only on success; each early return leaves them empty. A successful read can
// still change the disk, as it may narrow the mode of the folder and of the file.
PrivateFileContents readPrivateFile(const std::filesystem::path& file, size_t maximumSize) {
    PrivateFileContents result;
    const std::filesystem::path folder = file.parent_path();
    UniqueFd dir;
    // A folder that does not exist yields `missing`, just like an absent file, so a first run
    // looks the same either way.
    if (auto opened = openOwnFolder(folder, true, dir); !opened.ok()) {
        result.outcome = opened;
        return result;
    }
    const std::string name = file.filename().string();
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the
    // regular-file check below then refuses it. A symbolic link makes the open fail and is
    // reported as `failed`.
    UniqueFd in(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!in.valid()) {
        int error = errno;
        result.outcome = fail(error == ENOENT ? Status::missing : Status::failed, describe("cannot open", file, error));
        return result;
    }
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) {
        result.outcome = fail(Status::failed, describe("cannot inspect", file, errno));
        return result;
    }
    if (!S_ISREG(info.st_mode)) {
        result.outcome = fail(Status::failed, "not a regular file: " + file.string());
        return result;
    }
    if (info.st_uid != ::geteuid()) {
        result.outcome = fail(Status::unsafeFile, "file belongs to another user: " + file.string());
        return result;
    }
    if (info.st_nlink != 1) {
        // Another name for the same bytes may lie anywhere, readable by anyone.
        result.outcome = fail(Status::unsafeFile, "file has more than one link: " + file.string());
        return result;
    }
    // Refuses an oversized file before reading any of it; a file of exactly `maximumSize` bytes is
    // accepted.
    if (static_cast<uint64_t>(info.st_size) > maximumSize) {
        result.outcome = fail(Status::failed, "file too large: " + file.string());
        return result;
    }
    Bytes bytes;
    uint8_t buffer[16384];
    for (;;) {
        ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            result.outcome = fail(Status::failed, describe("cannot read", file, errno));
            return result;
        }
        if (got == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + got);
        // The file may have grown since fstat, so the limit is checked again after each block. At
        // most one buffer beyond the limit is ever held.
        if (bytes.size() > maximumSize) {
            result.outcome = fail(Status::failed, "file too large: " + file.string());
            return result;
        }
    }
    // A mode wider than 0600 is narrowed: the file is this user's own.
    if ((info.st_mode & 07777) != 0600) ::fchmod(in.get(), 0600);
    result.bytes = std::move(bytes);
    return result;
}

// Only builds the path and never looks at the disk: "/a/keys" gives "/a/keys.corrupt" even when
// that name is taken and the copy went to a numbered one.
std::filesystem::path damagedFileLocation(const std::filesystem::path& file) {
    return file.parent_path() / (file.filename().string() + ".corrupt");
}

namespace {

// Renames `from` to `to` in `dir` unless `to` exists. EEXIST when it does.
int renameWithoutReplacing(int dir, const char* from, const char* to) {
    if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
    // These two errors mean the flag or the call is not supported. Others, EEXIST among them, go
    // back to the caller in errno.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the flag: a new link fails on an existing name.
    if (::linkat(dir, from, dir, to, 0) != 0) return -1;
    // If the old name cannot be removed, the new one is taken away again, so the file does not
    // stay with two links, which readPrivateFile would refuse.
    if (::unlinkat(dir, from, 0) != 0) {
        const int error = errno;
        ::unlinkat(dir, to, 0);
        errno = error;
        return -1;
    }
    return 0;
}

}  // namespace

PrivateFileOutcome setAsideDamagedFile(const std::filesystem::path& file, std::filesystem::path* keptAs) {
    UniqueFd dir;
    if (auto opened = openOwnFolder(file.parent_path(), true, dir); !opened.ok()) return opened;
    const std::string name = file.filename().string();
    const std::string first = damagedFileLocation(file).filename().string();
    constexpr int attempts = 1000;
    // For "keys" the names run from "keys.corrupt" and "keys.corrupt-2" to "keys.corrupt-1000".
    // Trying the rename itself, rather than looking for a free name first, leaves no gap in which
    // another process could take it.
    for (int n = 1; n <= attempts; ++n) {
        const std::string aside = n == 1 ? first : first + "-" + std::to_string(n);
        if (renameWithoutReplacing(dir.get(), name.c_str(), aside.c_str()) == 0) {
            ::fsync(dir.get());
            // Set only on success; after a failure the caller's path is unchanged.
            if (keptAs) *keptAs = file.parent_path() / aside;
            return PrivateFileOutcome::success();
        }
        const int error = errno;
        if (error == EEXIST) continue;
        return fail(error == ENOENT ? Status::missing : Status::failed, describe("cannot set aside", file, error));
    }
    return fail(Status::failed, "too many damaged copies beside " + file.string());
}

}  // namespace tavelo
