/*
 * Passes the menu-bar item's calls straight on to the session controller and keeps no state of its
 * own besides the shared pointer to it.
 */
#pragma once

#include <memory>

#include "host/session/HostController.h"
#include "host/shell/StatusMenuController.h"

namespace tavelo::host {

// The session controller behind the menu-bar item's small interface. Main thread.
class HostControllerMenuSession final : public StatusMenuSession {
public:
    // The controller must not be null, as no method checks it.
    explicit HostControllerMenuSession(std::shared_ptr<HostController> controller)
        : controller_(std::move(controller)) {}

    std::shared_ptr<const HostPublishedState> snapshot() override { return controller_->snapshot(); }
    // Announces a change before it is stored, so a listener that calls snapshot() at once can
    // still read the old values.
    ChangeSignal& willChange() override { return controller_->objectWillChange(); }
    void setSleepPreventionMode(SleepPreventionMode mode) override { controller_->setSleepPreventionMode(mode); }
    void requestAccessibilityPermission() override { controller_->requestAccessibilityPermission(); }
    void requestScreenRecordingPermission() override { controller_->requestScreenRecordingPermission(); }
    MicrophoneService& microphone() override { return controller_->microphone(); }
    void setOpenHostSettingsHandler(std::function<void(std::optional<HostNoticeCode>)> handler) override {
        // The handler is kept by the controller's notices, not here.
        controller_->notices().setOpenHostSettingsHandler(std::move(handler));
    }

private:
    std::shared_ptr<HostController> controller_;
};

}  // namespace tavelo::host
