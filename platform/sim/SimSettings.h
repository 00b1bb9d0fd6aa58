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
    void setString(std::string_view key, std::string value) override;
    void setBoolean(std::string_view key, bool value) override;
    void remove(std::string_view key) override;

    std::vector<std::string> reads() const;

private:
    mutable std::mutex lock_;
    std::map<std::string, std::variant<std::string, bool>, std::less<>> values_;
    mutable std::vector<std::string> reads_;
};

}  // namespace tavelo::platform
