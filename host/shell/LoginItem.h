#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/DiagnosticSink.h"
#include "platform/LoginItemService.h"
#include "platform/Settings.h"

namespace tavelo::host {

// Starting the host when the user logs in, so the machine can be reached after
// a restart. The login item is switched on by default the first time the host
// runs for a user (not from a build folder), switched on or off on request,
// and read back from the system whenever it is needed. Main thread.
class LoginItemController {
public:
    enum class State { enabled, disabled, requiresApproval };
    using Failure = platform::LoginItemService::Failure;

    // Set once a registration or removal has succeeded; never cleared.
    static constexpr const char* configuredKey = "tavelo.host.loginItem.configured";

    LoginItemController(std::shared_ptr<platform::LoginItemService> service,
                        std::shared_ptr<platform::Settings> settings,
                        std::shared_ptr<platform::DiagnosticSink> diagnostics);

    // Registers (true) or removes (false) the login item; nothing on success.
    std::optional<Failure> setEnabled(bool enabled);
    // Registers the login item unless a switch has already succeeded once or
    // the host runs from a build folder; a failure is dropped and retried at
    // the next launch.
    void applyDefaultOnFirstRun();
    // Read from the service each time.
    State state() const;
    // The service's own status (toggling reads it).
    platform::LoginItemService::Status serviceStatus() const { return service_->status(); }
    void openSystemSettingsLoginItems() { service_->openSystemSettingsLoginItems(); }
    // The program lies in a developer build: an Xcode products folder, or any
    // folder below a CMake build tree (an ancestor holds "CMakeCache.txt").
    bool runsFromBuildFolder() const;

    // Whether this launch was made by the login mechanism: the process's
    // arguments carry the login-launch flag.
    static bool launchedAsLoginItem(const std::vector<std::string>& arguments);

private:
    std::shared_ptr<platform::LoginItemService> service_;
    std::shared_ptr<platform::Settings> settings_;
    std::shared_ptr<platform::DiagnosticSink> diagnostics_;
};

// "enabled", "disabled", "requiresApproval".
const char* stateName(LoginItemController::State state);

}  // namespace tavelo::host
