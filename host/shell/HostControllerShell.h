/*
 * Lets the shell work against a small interface by passing its calls on to the session controller;
 * only state() does more, joining several of the controller's values into one.
 */
#pragma once

#include <memory>

#include "host/session/HostController.h"
#include "host/shell/HostShellState.h"

namespace tavelo::host {

// The session controller behind the shell's small interface. Main thread.
class HostControllerShell final : public HostShellController {
public:
    // Must not be null, as no method checks it; sharing ownership keeps the controller alive as
    // long as this object.
    explicit HostControllerShell(std::shared_ptr<HostController> controller) : controller_(std::move(controller)) {}

    HostShellState state() override;
    ChangeSignal& willChange() override { return controller_->objectWillChange(); }
    void start() override { controller_->start(); }
    void requestScreenRecordingPermission() override { controller_->requestScreenRecordingPermission(); }
    void requestAccessibilityPermission() override { controller_->requestAccessibilityPermission(); }
    void revokePairedDevice(const std::string& fingerprint) override { controller_->revokePairedDevice(fingerprint); }

private:
    std::shared_ptr<HostController> controller_;
};

}  // namespace tavelo::host
