/*
 * Switches the login item through the platform service and records in the settings that a switch
 * has succeeded. That record decides whether the first-run default still applies, while the state
 * shown is read from the service and not from the settings. Both the default and an explicit
 * request go through setEnabled, so they log and record in the same way.
 */
#include "host/shell/LoginItem.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace tavelo::host {

const char* stateName(LoginItemController::State state) {
    switch (state) {
        case LoginItemController::State::enabled: return "enabled";
        case LoginItemController::State::disabled: return "disabled";
        case LoginItemController::State::requiresApproval: return "requiresApproval";
    }
    return "disabled";
}

LoginItemController::LoginItemController(std::shared_ptr<platform::LoginItemService> service,
                                         std::shared_ptr<platform::Settings> settings,
                                         std::shared_ptr<platform::DiagnosticSink> diagnostics)
    : service_(std::move(service)), settings_(std::move(settings)), diagnostics_(std::move(diagnostics)) {}

LoginItemController::State LoginItemController::state() const {
    switch (service_->status()) {
        case platform::LoginItemService::Status::enabled: return State::enabled;
        case platform::LoginItemService::Status::requiresApproval: return State::requiresApproval;
        case platform::LoginItemService::Status::notRegistered:
        // Both mean that no login item is in effect, so they fold into disabled; serviceStatus()
        // still tells them apart.
        case platform::LoginItemService::Status::notFound: return State::disabled;
    }
    return State::disabled;
}

std::optional<LoginItemController::Failure> LoginItemController::setEnabled(bool enabled) {
    auto failure = enabled ? service_->registerApp() : service_->unregisterApp();
    if (failure) {
        diagnostics_->record("lifecycle", std::string(enabled ? "login item register failed: "
                                                              : "login item unregister failed: ") +
                                              failure->description);
        return failure;
    }
    // Written after a removal too: a user who switches the item off keeps it off, because
    // applyDefaultOnFirstRun then returns early. The value says that a choice was made, not which
    // one.
    settings_->setBoolean(configuredKey, true);
    // The status is read afresh, so a successful registration can still be logged as
    // "requiresApproval".
    diagnostics_->record("lifecycle", std::string(enabled ? "login item registered status="
                                                          : "login item unregistered status=") +
                                          stateName(state()));
    return std::nullopt;
}

void LoginItemController::applyDefaultOnFirstRun() {
    // A missing setting counts as not configured.
    if (settings_->boolean(configuredKey).value_or(false)) return;
    if (runsFromBuildFolder()) {
        diagnostics_->record("lifecycle", "login item default skipped: development build");
        return;
    }
    // A failure keeps the flag unset, so the next launch tries again.
    (void)setEnabled(true);
}

bool LoginItemController::runsFromBuildFolder() const {
    const std::string path = service_->applicationPath();
    if (path.find("/Build/Products/") != std::string::npos || path.find("/DerivedData/") != std::string::npos) {
        return true;
    }
    if (path.empty()) return false;
    // With an error code, exists() reports a folder it cannot examine as false instead of
    // throwing, and the walk goes on upwards.
    std::error_code error;
    // For "/src/out/host/App" this looks in "/src/out/host", "/src/out", "/src" and "/". A
    // relative path ends at the empty parent instead.
    for (auto folder = std::filesystem::path(path).parent_path(); !folder.empty();
         folder = folder.parent_path()) {
        if (std::filesystem::exists(folder / "CMakeCache.txt", error)) return true;
        // The root is its own parent, so without this break the loop would never end there.
        if (folder == folder.parent_path()) break;
    }
    return false;
}

bool LoginItemController::launchedAsLoginItem(const std::vector<std::string>& arguments) {
    return std::find(arguments.begin(), arguments.end(), platform::loginLaunchFlag) != arguments.end();
}

}  // namespace tavelo::host
