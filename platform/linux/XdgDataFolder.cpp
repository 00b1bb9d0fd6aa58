#include "platform/linux/XdgDataFolder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/linux/XdgBaseFolders.h"

namespace tavelo::platform {

namespace {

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
    auto home = xdg::environmentValue("HOME");
    if (!home || home->empty()) home = passwordDatabaseHome();
    *this = XdgDataFolder(xdg::environmentValue("XDG_DATA_HOME"), home);
}

XdgDataFolder::XdgDataFolder(std::optional<std::string> xdgDataHome, std::optional<std::string> home)
    : folder_(xdg::dataHome(xdgDataHome, home)) {}

}  // namespace tavelo::platform
