#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavelo::platform::xdg {

// The value of an environment variable; nothing when it is unset.
std::optional<std::string> environmentValue(const char* name);

// The user's home folder: $HOME, or the user database's entry for a process
// started without it.
std::optional<std::string> userHome();

// The XDG config home: `xdgConfigHome` when it names an absolute folder,
// otherwise <home>/.config; nothing when neither is absolute. Relative values
// are invalid by the XDG rules and are ignored.
std::optional<std::filesystem::path> configHome(const std::optional<std::string>& xdgConfigHome,
                                                const std::optional<std::string>& home);

// The XDG data home: `xdgDataHome` when it names an absolute folder, otherwise
// <home>/.local/share; nothing when neither is absolute.
std::optional<std::filesystem::path> dataHome(const std::optional<std::string>& xdgDataHome,
                                              const std::optional<std::string>& home);

// The XDG cache home: `xdgCacheHome` when it names an absolute folder,
// otherwise <home>/.cache; nothing when neither is absolute.
std::optional<std::filesystem::path> cacheHome(const std::optional<std::string>& xdgCacheHome,
                                               const std::optional<std::string>& home);

// The XDG state home: `xdgStateHome` when it names an absolute folder,
// otherwise <home>/.local/state; nothing when neither is absolute.
std::optional<std::filesystem::path> stateHome(const std::optional<std::string>& xdgStateHome,
                                               const std::optional<std::string>& home);

}  // namespace tavelo::platform::xdg
