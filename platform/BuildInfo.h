#pragma once

#include <optional>
#include <string>

namespace tavelo::platform {

// What the build says about itself. Each value is missing when the build did
// not set it.
struct BuildInfo {
    std::optional<std::string> shortVersion;    // "1.4"
    std::optional<std::string> buildNumber;     // "212"
    std::optional<std::string> releaseChannel;  // "stable" or "beta"
    std::optional<std::string> sourceRevision;  // the commit the build was made from

    bool operator==(const BuildInfo&) const = default;

    // The values recorded when this program was configured.
    static BuildInfo current();
};

}  // namespace tavelo::platform
