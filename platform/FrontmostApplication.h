#pragma once

#include <optional>
#include <string>

namespace tavelo::platform {

// Which application the user works in: the identifier of the frontmost
// application (the Mac's bundle identifier). Callable from any thread.
class FrontmostApplication {
public:
    virtual ~FrontmostApplication() = default;
    // Nothing when no application is frontmost or it has no identifier.
    virtual std::optional<std::string> identifier() = 0;
};

}  // namespace tavelo::platform
