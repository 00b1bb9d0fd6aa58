#pragma once

#include <filesystem>
#include <optional>

namespace tavelo::platform {

// The per-user folder where applications keep their data (on Linux the XDG data
// home). Absent when the platform cannot name one for this user.
class DataFolder {
public:
    virtual ~DataFolder() = default;
    virtual std::optional<std::filesystem::path> userDataFolder() const = 0;
};

// A data folder fixed at construction: tests point it at a temporary folder, and a
// deck or tool that already knows its folder passes it in.
class FixedDataFolder final : public DataFolder {
public:
    explicit FixedDataFolder(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}
    std::optional<std::filesystem::path> userDataFolder() const override { return folder_; }

private:
    std::optional<std::filesystem::path> folder_;
};

}  // namespace tavelo::platform
