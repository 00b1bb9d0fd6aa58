#pragma once

#include <optional>
#include <string>

namespace tavelo::platform {

// Application bundles on disk, by path.
class Bundles {
public:
    virtual ~Bundles() = default;
    virtual bool fileExists(const std::string& path) = 0;
    // The identifier of the bundle at `path`; absent when no bundle opens
    // there or it names none.
    virtual std::optional<std::string> bundleIdentifier(const std::string& path) = 0;
};

}  // namespace tavelo::platform
