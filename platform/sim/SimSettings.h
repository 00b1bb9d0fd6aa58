#pragma once

#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/Settings.h"

namespace tavelo::platform {

// Preferences held in memory. Tests preset values and read back what was
// stored; every key read is noted in order.
class SimSettings final : public Settings {
public:
    std::optional<std::string> string(std::string_view key) const override;
    std::optional<bool> boolean(std::string_view key) const override;
    // A stored list of strings; nothing when missing or when any entry is not a string.
    std::optional<std::vector<std::string>> stringArray(std::string_view key) const;
    void setString(std::string_view key, std::string value) override;
    void setStringArray(std::string_view key, std::vector<std::string> value);
    void setBoolean(std::string_view key, bool value) override;
    void remove(std::string_view key) override;

    std::vector<std::string> reads() const;

private:
    mutable std::mutex lock_;
    std::map<std::string, std::variant<std::string, bool, std::vector<std::string>>, std::less<>> values_;
    mutable std::vector<std::string> reads_;
};

}  // namespace tavelo::platform
