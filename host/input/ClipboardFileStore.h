#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/files/UniqueFd.h"
#include "core/wire/ClipboardMessages.h"

namespace tavelo {

// Where files received from the deck are kept: one folder per file, named by a
// new UUID, inside a base folder private to this user. Nothing goes under the
// shared temporary folder. The base must be a real folder (not a link) owned by
// this user with mode 0700 (it is made so when missing); otherwise every
// install is refused. Folders are made with mkdir 0700 and must not exist yet;
// files with O_CREAT|O_EXCL|O_NOFOLLOW 0600; removal goes through the base
// folder's descriptor and never follows a link. Runs on the clipboard I/O queue.
class ClipboardFileStore {
public:
    static constexpr const char* folderName = "TaveloClipboard";

    struct Installed {
        std::string folder;        // the UUID folder's name inside the base
        std::filesystem::path file;
        std::string url;           // "file://" URL of the file, percent-encoded
    };

    // base: the base folder; newFolderName: a fresh UUID string per call.
    ClipboardFileStore(std::filesystem::path base, std::function<std::string()> newFolderName);

    // $XDG_RUNTIME_DIR/TaveloClipboard, else TaveloClipboard under
    // $XDG_CACHE_HOME (default ~/.cache); nothing without either.
    static std::optional<std::filesystem::path> defaultBase(std::optional<std::string> xdgRuntimeDir,
                                                            std::optional<std::string> xdgCacheHome,
                                                            std::optional<std::string> home);
    static std::optional<std::filesystem::path> defaultBaseFromEnvironment();

    // Writes the file into a new folder; nothing (and nothing kept) on any failure.
    std::optional<Installed> install(const ClipboardFilePayload& payload);
    // Removes one folder made by install, with what it holds.
    bool remove(const std::string& folder);

    const std::filesystem::path& base() const { return base_; }
    static std::string fileURL(const std::filesystem::path& path);

private:
    // The checked base folder, opened; none when it does not pass.
    UniqueFd openBase();

    std::filesystem::path base_;
    std::function<std::string()> newFolderName_;
};

}  // namespace tavelo
