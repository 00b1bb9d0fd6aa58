#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/coding/ByteCoding.h"

namespace tavelo {

// Files that only the user may read (identity keys, the paired-device list) live in
// a folder of mode 0700 owned by the user; the folder itself must not be a symbolic
// link, and a folder that other users may write to is not ours: it is refused,
// not tightened, since anything in it may have been put there by someone else.
// A file is read only when it is a regular file of this user with a single link. Files are written whole: a temporary file created with mode 0600 in that
// folder, synced, then renamed over the old one, so a reader sees either the old
// or the new content and no other user ever sees the bytes.
struct PrivateFileOutcome {
    enum class Status {
        ok,
        missing,       // reading: no such file
        unsafeFolder,  // the folder is not private to the user, or cannot be made
        failed,        // any other failure (I/O, file too large, not a regular file)
        unsafeFile,    // reading: the file belongs to another user or has more than one link
    };
    Status status = Status::ok;
    std::string problem;  // short English explanation, empty on success

    bool ok() const { return status == Status::ok; }
    static PrivateFileOutcome success() { return {}; }
    static PrivateFileOutcome failure(Status status, std::string problem) { return {status, std::move(problem)}; }
};

struct PrivateFileContents {
    PrivateFileOutcome outcome;
    Bytes bytes;
};

// Creates the folder (and missing parents, each with mode 0700) and makes sure it
// is a real folder of this user with mode 0700. A mode that lets others read or
// search it is tightened; one that lets others write to it is refused.
PrivateFileOutcome preparePrivateFolder(const std::filesystem::path& folder);

// Replaces `file` with `bytes`. Prepares the folder first.
PrivateFileOutcome writePrivateFile(const std::filesystem::path& file, ByteView bytes);

// Reads `file` whole. Refuses files larger than `maximumSize`, links and files in a
// folder that belongs to someone else.
PrivateFileContents readPrivateFile(const std::filesystem::path& file, size_t maximumSize);

// Keeps a damaged file for inspection: renames it to "<name>.corrupt" in the same
// folder, or "<name>.corrupt-2", "-3" ... when that is taken: an earlier copy is
// never replaced. Returns the outcome of the rename; `keptAs` gets the new path.
PrivateFileOutcome setAsideDamagedFile(const std::filesystem::path& file, std::filesystem::path* keptAs = nullptr);
// The first name a damaged copy of `file` gets.
std::filesystem::path damagedFileLocation(const std::filesystem::path& file);

}  // namespace tavelo
