#pragma once

#include <memory>

#include "host/session/HostController.h"
#include "host/shell/HostShellState.h"
#include "platform/Permissions.h"

namespace tavelo::host {

// The session controller behind the shell's small interface. Main thread.
class HostControllerShell final : public HostShellController {
public:
    HostControllerShell(std::shared_ptr<HostController> controller, std::shared_ptr<platform::Permissions> permissions)
        : controller_(std::move(controller)), permissions_(std::move(permissions)) {}

    HostShellState state() override;
    ChangeSignal& willChange() override { return controller_->objectWillChange(); }
    void start() override { controller_->start(); }
    void requestScreenRecordingPermission() override;
    void requestAccessibilityPermission() override;
    void revokePairedDevice(const std::string& fingerprint) override { controller_->revokePairedDevice(fingerprint); }

private:
    std::shared_ptr<HostController> controller_;
    std::shared_ptr<platform::Permissions> permissions_;
};

}  // namespace tavelo::host
