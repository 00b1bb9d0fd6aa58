#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tavelo::test {

// Root of the source tree (for committed fixtures and scripts).
std::filesystem::path sourceDir();

// How long a test waits for another process, a terminal, a display or the
// network before it gives up, in seconds. A loaded machine running sanitized
// builds is slower than a quiet one by an order of magnitude; a wait that is
// met early costs nothing, so this is far beyond any usual time.
inline constexpr std::chrono::seconds patienceDuration{60};
inline constexpr double patience = static_cast<double>(patienceDuration.count());

// Polls `done` every 20 ms until it holds or `seconds` have passed; its last
// answer.
bool eventually(const std::function<bool()>& done, double seconds = patience);

// A fresh private folder under the build tree, or under `base`, removed when
// the object dies. A test that acts as another user, or puts a socket deep in
// its folder, takes `/tmp`: every user can reach it and its paths are short,
// wherever the build tree lies.
class TempDir {
public:
    explicit TempDir(std::optional<std::filesystem::path> base = std::nullopt);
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
