#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavelo::platform {

// What the host reads about the machine, the user and itself.
class SystemInfo {
public:
    virtual ~SystemInfo() = default;
    // The machine's model identifier; nothing when the machine names none.
    virtual std::optional<std::string> hardwareModel() const = 0;
    // The computer's name as the user set it; nothing when there is none.
    virtual std::optional<std::string> localizedHostName() const = 0;
    // The user's preferred languages, most preferred first ("zh-CN", "en").
    virtual std::vector<std::string> preferredLanguages() const = 0;
    // The running program's own file; nothing when it cannot be found.
    virtual std::optional<std::filesystem::path> executablePath() const = 0;
};

}  // namespace tavelo::platform
