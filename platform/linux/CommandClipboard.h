#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "platform/Clipboard.h"

namespace tavelo::platform {

// The desktop clipboard through `wl-copy` (on Wayland) or `xclip` (on X11),
// found only in fixed system folders, started with an argument vector and
// given the text on standard input. Without either tool (or a display) the
// copy is refused.
class CommandClipboard final : public Clipboard {
public:
    struct Environment {
        bool wayland = false;  // WAYLAND_DISPLAY is set
        bool x11 = false;      // DISPLAY is set
        std::vector<std::filesystem::path> toolFolders = {"/usr/bin", "/bin", "/usr/local/bin"};
        double timeoutSeconds = 3.0;
    };
    static Environment environmentFromProcess();

    explicit CommandClipboard(Environment environment) : env_(std::move(environment)) {}
    bool replaceWithText(const std::string& text) override;

    // The tool and its arguments, or nothing when none is usable.
    std::optional<std::vector<std::string>> command() const;

private:
    Environment env_;
};

}  // namespace tavelo::platform
