#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/DiagnosticSink.h"
#include "platform/Settings.h"

namespace tavelo::platform {

// Preferences kept in one JSON object file, "settings.json" in the "tavelo"
// folder of $XDG_CONFIG_HOME (default ~/.config). The folder is 0700 and the
// file 0600 from its first byte; every change replaces the file atomically.
// A file that does not parse as a JSON object is kept aside as
// "settings.json.corrupt", reported, and the preferences start empty. Any
// thread may call it.
class XdgSettings final : public Settings {
public:
    static constexpr const char* fileName = "settings.json";
    static constexpr size_t maximumFileSize = 1 << 20;

    // <config home>/tavelo/settings.json from $XDG_CONFIG_HOME or $HOME; nothing
    // when neither gives an absolute folder.
    static std::optional<std::filesystem::path> defaultFile();
    static std::optional<std::filesystem::path> defaultFile(std::optional<std::string> xdgConfigHome,
                                                            std::optional<std::string> home);

    // Reads the file. Without a file the preferences live in memory only.
    explicit XdgSettings(std::optional<std::filesystem::path> file,
                         std::shared_ptr<DiagnosticSink> diagnostics = nullptr);

    std::optional<std::string> string(std::string_view key) const override;
    std::optional<bool> boolean(std::string_view key) const override;
    // A stored list of strings; nothing when missing or when any entry is not a string.
    std::optional<std::vector<std::string>> stringArray(std::string_view key) const;
    void setString(std::string_view key, std::string value) override;
    void setBoolean(std::string_view key, bool value) override;
    void remove(std::string_view key) override;

    const std::optional<std::filesystem::path>& file() const { return file_; }

private:
    void load();
    void saveLocked();
    void report(const std::string& message) const;

    std::optional<std::filesystem::path> file_;
    std::shared_ptr<DiagnosticSink> diagnostics_;
    mutable std::mutex lock_;
    nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace tavelo::platform
