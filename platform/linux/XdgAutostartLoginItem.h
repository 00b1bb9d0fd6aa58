#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/DiagnosticSink.h"
#include "platform/LoginItemService.h"

namespace tavelo::platform {

// The login item as an XDG autostart entry: "tavelo-host.desktop" in the
// "autostart" folder of $XDG_CONFIG_HOME (default ~/.config). Its Exec line
// starts the host's own executable with the login-launch flag. The entry is
// registered while the file exists and is not hidden or switched off by the
// desktop ("Hidden=true", "X-GNOME-Autostart-enabled=false"). Files are
// replaced atomically; nothing needs the user's approval.
class XdgAutostartLoginItem final : public LoginItemService {
public:
    static constexpr const char* fileName = "tavelo-host.desktop";

    // <config home>/autostart/tavelo-host.desktop from $XDG_CONFIG_HOME or
    // $HOME; nothing when neither gives an absolute folder.
    static std::optional<std::filesystem::path> defaultEntry();
    static std::optional<std::filesystem::path> defaultEntry(std::optional<std::string> xdgConfigHome,
                                                             std::optional<std::string> home);

    // The Exec value for `executable`: the path quoted and escaped by the
    // desktop-entry rules, then the login-launch flag. Nothing for a path that
    // an entry cannot hold (a line break or a control character).
    static std::optional<std::string> execLine(const std::filesystem::path& executable);

    XdgAutostartLoginItem(std::optional<std::filesystem::path> entry, std::filesystem::path executable,
                          std::shared_ptr<DiagnosticSink> diagnostics = nullptr);

    Status status() const override;
    std::optional<Failure> registerApp() override;
    std::optional<Failure> unregisterApp() override;
    // There is no common settings page for autostart entries: records where the entry lives.
    void openSystemSettingsLoginItems() override;
    std::string applicationPath() const override { return executable_.string(); }

    const std::optional<std::filesystem::path>& entry() const { return entry_; }

private:
    std::optional<std::filesystem::path> entry_;
    std::filesystem::path executable_;
    std::shared_ptr<DiagnosticSink> diagnostics_;
};

}  // namespace tavelo::platform
