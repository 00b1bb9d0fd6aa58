/*
 * Works out the XDG base folders from values that the caller passes in, with helpers that read
 * those values from the environment and the user database. The four folder functions share one
 * rule and differ only in the path below the home folder. They do not touch the disk, so a
 * returned folder may not exist yet.
 */
#include "platform/linux/XdgBaseFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tavelo::platform::xdg {

namespace {

bool absolute(const std::optional<std::string>& path) {
    return path && !path->empty() && std::filesystem::path(*path).is_absolute();
}

std::optional<std::filesystem::path> baseFolder(const std::optional<std::string>& xdgValue,
                                                const std::optional<std::string>& home,
                                                const std::filesystem::path& underHome) {
    // The XDG value is used as it is, without `underHome`. With "cfg", "/home/u" and ".config" the
    // result is "/home/u/.config".
    if (absolute(xdgValue)) return std::filesystem::path(*xdgValue);
    if (absolute(home)) return std::filesystem::path(*home) / underHome;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // A variable set to nothing comes back as an empty string, which absolute() later treats like
    // an unset one.
    return std::string(value);
}

std::optional<std::string> userHome() {
    auto home = environmentValue("HOME");
    if (home && !home->empty()) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit; the fixed size then serves.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // A missing user is no error for getpwuid_r: it returns 0 with a null result, so both are
    // tested.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
        result->pw_dir == nullptr) {
        return std::nullopt;
    }
    // pw_dir points into the local buffer and must be copied before returning.
    return std::string(result->pw_dir);
}

std::optional<std::filesystem::path> configHome(const std::optional<std::string>& xdgConfigHome,
                                                const std::optional<std::string>& home) {
    return baseFolder(xdgConfigHome, home, ".config");
}

std::optional<std::filesystem::path> dataHome(const std::optional<std::string>& xdgDataHome,
                                              const std::optional<std::string>& home) {
    return baseFolder(xdgDataHome, home, std::filesystem::path(".local") / "share");
}

std::optional<std::filesystem::path> cacheHome(const std::optional<std::string>& xdgCacheHome,
                                               const std::optional<std::string>& home) {
    return baseFolder(xdgCacheHome, home, ".cache");
}

std::optional<std::filesystem::path> stateHome(const std::optional<std::string>& xdgStateHome,
                                               const std::optional<std::string>& home) {
    return baseFolder(xdgStateHome, home, std::filesystem::path(".local") / "state");
}

}  // namespace tavelo::platform::xdg
