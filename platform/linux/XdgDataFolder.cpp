/*
 * Fixes the data folder at construction; the default constructor falls back to the user database
 * when $HOME is unset or empty.
 */
#include "platform/linux/XdgDataFolder.h"

#include "platform/linux/XdgBaseFolders.h"

namespace tavelo::platform {

XdgDataFolder::XdgDataFolder() {
    *this = XdgDataFolder(xdg::environmentValue("XDG_DATA_HOME"), xdg::userHome());
}

XdgDataFolder::XdgDataFolder(std::optional<std::string> xdgDataHome, std::optional<std::string> home)
    : folder_(xdg::dataHome(xdgDataHome, home)) {}

}  // namespace tavelo::platform
