#pragma once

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

// Python with the system's packages (python3-cryptography), not a user-local one.
std::string systemPython();

}  // namespace tavelo::test
