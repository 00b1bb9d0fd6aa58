#pragma once

#include <optional>
#include <string>

namespace tavelo::platform {

// The argument the login mechanism passes when it starts the host, so the
// process knows it was launched at login.
inline constexpr const char* loginLaunchFlag = "--login-item";

// The system's registration of the running application as a login item: the
// session starts it when the user logs in.
class LoginItemService {
public:
    enum class Status { notRegistered, enabled, requiresApproval, notFound };

    // A refused registration or removal, with the system's own description.
    struct Failure {
        std::string description;
        bool operator==(const Failure&) const = default;
    };

    virtual ~LoginItemService() = default;
    // Read from the system each time.
    virtual Status status() const = 0;
    // Nothing on success.
    virtual std::optional<Failure> registerApp() = 0;
    virtual std::optional<Failure> unregisterApp() = 0;
    // Brings up the system's own list of login items, where there is one.
    virtual void openSystemSettingsLoginItems() = 0;
    // Where the running application lives (the path the build-folder check reads).
    virtual std::string applicationPath() const = 0;
};

// "notRegistered", "enabled", "requiresApproval", "notFound".
const char* statusName(LoginItemService::Status status);

}  // namespace tavelo::platform
