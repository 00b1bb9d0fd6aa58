#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tavelo::test {

// Root of the source tree (for committed fixtures and scripts).
std::filesystem::path sourceDir();

// A fresh private folder under the build tree, removed when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The whole file as bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// The permission bits of `path` itself (not of a link's target); a failed
// check when it does not exist.
mode_t modeOf(const std::filesystem::path& path);

// Python with the system's packages (python3-cryptography), not a user-local one.
std::string systemPython();

}  // namespace tavelo::test
