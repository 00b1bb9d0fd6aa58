#pragma once

#include <optional>
#include <string_view>

#include "platform/PreferenceValue.h"

namespace tavelo::platform {

// Reads another application's preferences (its domain, such as the Dock's
// "com.apple.dock"). Read only; every call reads afresh.
class DomainPreferences {
public:
    virtual ~DomainPreferences() = default;
    // Absent when the domain or the key does not exist.
    virtual std::optional<PreferenceValue> value(std::string_view key, std::string_view domain) = 0;
};

}  // namespace tavelo::platform
