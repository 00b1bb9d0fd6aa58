#include "platform/linux/XdgDataFolder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tavelo::platform {

namespace {

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The home folder from the user database, for a process started without HOME.
std::optional<std::string> passwordDatabaseHome() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
        result->pw_dir == nullptr) {
        return std::nullopt;
    }
    return std::string(result->pw_dir);
}

}  // namespace

XdgDataFolder::XdgDataFolder() {
    auto home = environmentValue("HOME");
    if (!home || home->empty()) home = passwordDatabaseHome();
    *this = XdgDataFolder(environmentValue("XDG_DATA_HOME"), home);
}

XdgDataFolder::XdgDataFolder(std::optional<std::string> xdgDataHome, std::optional<std::string> home) {
    // Relative values are invalid by the XDG rules and are ignored.
    if (xdgDataHome && !xdgDataHome->empty() && std::filesystem::path(*xdgDataHome).is_absolute()) {
        folder_ = std::filesystem::path(*xdgDataHome);
    } else if (home && !home->empty() && std::filesystem::path(*home).is_absolute()) {
        folder_ = std::filesystem::path(*home) / ".local" / "share";
    }
}

}  // namespace tavelo::platform
