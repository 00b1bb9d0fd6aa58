#include "platform/linux/XdgBaseFolders.h"

#include <cstdlib>

namespace tavelo::platform::xdg {

namespace {

bool absolute(const std::optional<std::string>& path) {
    return path && !path->empty() && std::filesystem::path(*path).is_absolute();
}

std::optional<std::filesystem::path> baseFolder(const std::optional<std::string>& xdgValue,
                                                const std::optional<std::string>& home,
                                                const std::filesystem::path& underHome) {
    if (absolute(xdgValue)) return std::filesystem::path(*xdgValue);
    if (absolute(home)) return std::filesystem::path(*home) / underHome;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::filesystem::path> configHome(const std::optional<std::string>& xdgConfigHome,
                                                const std::optional<std::string>& home) {
    return baseFolder(xdgConfigHome, home, ".config");
}

std::optional<std::filesystem::path> dataHome(const std::optional<std::string>& xdgDataHome,
                                              const std::optional<std::string>& home) {
    return baseFolder(xdgDataHome, home, std::filesystem::path(".local") / "share");
}

}  // namespace tavelo::platform::xdg
