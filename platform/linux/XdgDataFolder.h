#pragma once

#include <optional>
#include <string>

#include "platform/DataFolder.h"

namespace tavelo::platform {

// The XDG data home: $XDG_DATA_HOME when it names an absolute path, otherwise
// $HOME/.local/share. The environment is read once, at construction.
class XdgDataFolder final : public DataFolder {
public:
    XdgDataFolder();
    // The rule applied to given values of XDG_DATA_HOME and HOME (absent = unset).
    XdgDataFolder(std::optional<std::string> xdgDataHome, std::optional<std::string> home);

    std::optional<std::filesystem::path> userDataFolder() const override { return folder_; }

private:
    std::optional<std::filesystem::path> folder_;
};

}  // namespace tavelo::platform
