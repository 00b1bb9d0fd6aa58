#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavelo::platform {

// The user's stored preferences ("user defaults"): values under dotted keys
// such as "tavelo.host.sleepPreventionMode". Reads of a missing key, or of a
// value of another kind, give nothing. Writes take effect for later reads at
// once; a store that cannot persist keeps the value for the running process.
class Settings {
public:
    virtual ~Settings() = default;
    virtual std::optional<std::string> string(std::string_view key) const = 0;
    // A stored Bool; numbers read as true when not zero, and the strings
    // "true", "yes" and "1" (any case) as true, other strings as false.
    virtual std::optional<bool> boolean(std::string_view key) const = 0;
    virtual void setString(std::string_view key, std::string value) = 0;
    virtual void setBoolean(std::string_view key, bool value) = 0;
    virtual void remove(std::string_view key) = 0;
};

}  // namespace tavelo::platform
