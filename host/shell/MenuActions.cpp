// What the menu-bar item's commands do once chosen.
#include "host/shell/StatusMenuController.h"

namespace tavelo::host {

namespace {

using UpdateChannel = HostUpdateController::UpdateChannel;

// Puts up the outcome of a driver change. menu_alerts::driverResult returns nothing when the user
// cancelled, and then the application is not activated either. The response is ignored because the
// alert has a single OK button.
void showDriverResult(MenuAlertPresenter& presenter, StatusMenuShell& shell,
                      const std::optional<MicDriverInstallerError>& error, bool installed, bool zh) {
    auto alert = menu_alerts::driverResult(error, installed, zh);
    if (!alert) return;
    shell.activate();
    presenter.present(std::move(*alert), [](int) {});
}

}  // namespace

void HostStatusItemController::checkForUpdates() { options_.update->updater().checkForUpdates(); }

void HostStatusItemController::toggleUpdateChecks() {
    auto& updater = options_.update->updater();
    updater.setAutomaticallyChecksForUpdates(!updater.automaticallyChecksForUpdates());
}

// Takes the raw channel value carried by the menu item, "stable" or "beta". A missing or unknown
// value, a running update session or the channel already in use ends the call without an alert.
// Otherwise nothing changes until the first button of the confirmation is pressed.
void HostStatusItemController::selectUpdateChannel(const std::optional<std::string>& represented) {
    if (!represented) return;
    const auto selected = HostUpdateController::channelFromRawValue(*represented);
    if (!selected) return;
    auto update = options_.update;
    // started() is asked first because updater() builds the updater on first use, and this
    // question alone should not cause that.
    if (update->started() && update->updater().sessionInProgress()) return;
    if (update->updateChannel() == *selected) return;
    options_.presenter->present(
        menu_alerts::updateChannelConfirmation(*selected == UpdateChannel::beta, options_.usesChinese),
        [update, channel = *selected](int response) {
            if (response != firstButtonResponse) return;
            // The alert does not block, so an update session may have begun while it was open.
            // setUpdateChannel would refuse the switch by itself, but the check below would still
            // run.
            if (update->started() && update->updater().sessionInProgress()) return;
            // Stored before the check, since allowedChannels() reads the stored channel.
            update->setUpdateChannel(channel);
            update->updater().checkForUpdates();
        });
}

void HostStatusItemController::showAudioDeviceSettings() {
    auto theSession = session();
    if (!theSession) return;
    // The state is read once, when the alert is built. An installation that ends while the alert
    // is open does not change its buttons.
    const auto state = theSession->microphone().menuState();
    std::weak_ptr<HostStatusItemController> weakSelf = weak_from_this();
    options_.presenter->present(menu_alerts::audioDevices(state, options_.usesChinese),
                                [weakSelf, settings = options_.systemSettings](int response) {
                                    // The controller may be gone by the time a button is pressed.
                                    // The driver commands then do nothing, while the sound pane
                                    // still opens through the captured settings object.
                                    auto self = weakSelf.lock();
                                    // Responses follow the button order in
                                    // menu_alerts::audioDevices: 1000 installs, updates or
                                    // reinstalls, 1001 opens the sound settings, 1002 is Cancel
                                    // and 1003 uninstalls. Cancel and the 0 of Escape both fall to
                                    // the default case. Reordering the buttons there means
                                    // changing these cases too.
                                    switch (response) {
                                        case firstButtonResponse:
                                            if (self) self->installMicrophoneDriver();
                                            break;
                                        case firstButtonResponse + 1:
                                            settings->openPane(platform::SystemSettingsPane::sound);
                                            break;
                                        case firstButtonResponse + 3:
                                            if (self) self->uninstallMicrophoneDriver();
                                            break;
                                        default: break;
                                    }
                                });
}

// Runs in three steps: a turn of the main queue, the confirmation alert, then the installation or
// removal. The session is looked up again at each step because it may end in between.
void HostStatusItemController::changeMicrophoneDriver(bool install) {
    if (!session()) return;
    std::weak_ptr<HostStatusItemController> weakSelf = weak_from_this();
    // Held weakly so that neither the queued block nor an open alert keeps an ended session alive.
    std::weak_ptr<StatusMenuSession> weakSession = session_;
    // The next turn, after the audio-devices alert has closed.
    options_.mainQueue->async([weakSelf, weakSession, install] {
        auto self = weakSelf.lock();
        if (!self || !weakSession.lock()) return;
        const bool zh = self->options_.usesChinese;
        self->options_.shell->activate();
        self->options_.presenter->present(
            menu_alerts::driverConfirmation(install, zh),
            [weakSession, install, zh, presenter = self->options_.presenter, shell = self->options_.shell](int response) {
                if (response != firstButtonResponse) return;
                auto current = weakSession.lock();
                if (!current) return;
                // Captures the presenter and the shell instead of the controller, so the outcome
                // can still be shown after the controller is gone.
                auto done = [presenter, shell, install, zh](std::optional<MicDriverInstallerError> error) {
                    // `install` goes in as the `installed` argument, which names the operation
                    // attempted. With an error and true, the alert reads "Could not install".
                    showDriverResult(*presenter, *shell, error, install, zh);
                };
                if (install) {
                    current->microphone().installDriver(std::move(done));
                } else {
                    current->microphone().uninstallDriver(std::move(done));
                }
            });
    });
}

// For an outcome that a caller hands in, with the same texts and the same silence after a
// cancellation as the confirmed path above.
void HostStatusItemController::presentMicrophoneDriverResult(const std::optional<MicDriverInstallerError>& error,
                                                             bool installed) {
    showDriverResult(*options_.presenter, *options_.shell, error, installed, options_.usesChinese);
}

void HostStatusItemController::toggleStartAtLogin() {
    using Status = platform::LoginItemService::Status;
    const auto status = options_.loginItem->serviceStatus();
    // A login item still waiting for approval counts as switched on, so choosing the command again
    // withdraws it instead of registering it a second time.
    const bool enable = status != Status::enabled && status != Status::requiresApproval;
    auto failure = options_.loginItem->setEnabled(enable);
    // Success shows no alert; only a failure goes on to the queue.
    if (!failure) return;
    // After the menu has closed.
    options_.mainQueue->async([presenter = options_.presenter, shell = options_.shell, loginItem = options_.loginItem,
                               zh = options_.usesChinese, enable, description = failure->description] {
        shell->activate();
        presenter->present(menu_alerts::loginItemFailure(enable, description, zh), [loginItem](int response) {
            if (response == firstButtonResponse) loginItem->openSystemSettingsLoginItems();
        });
    });
}

void HostStatusItemController::openLoginItemsSettings() { options_.loginItem->openSystemSettingsLoginItems(); }

// Without a session the command does nothing.
void HostStatusItemController::showWindow() {
    if (session()) options_.shell->showWindow();
}

void HostStatusItemController::openAccessibilitySettings() {
    // The permission is requested before the settings pane opens. Without a session the request is
    // skipped, but the pane still opens.
    if (auto theSession = session()) theSession->requestAccessibilityPermission();
    options_.systemSettings->openPane(platform::SystemSettingsPane::accessibility);
}

void HostStatusItemController::openScreenRecordingSettings() {
    if (auto theSession = session()) theSession->requestScreenRecordingPermission();
    options_.systemSettings->openPane(platform::SystemSettingsPane::screenRecording);
}

void HostStatusItemController::selectSleepPreventionMode(const std::optional<std::string>& represented) {
    if (!represented) return;
    const auto mode = sleepPreventionModeFromRawValue(*represented);
    auto theSession = session();
    // An unknown raw value or a missing session leaves the current mode as it is.
    if (mode && theSession) theSession->setSleepPreventionMode(*mode);
}

void HostStatusItemController::openFeedback() { (void)options_.systemSettings->openURL(options_.feedbackURL); }

void HostStatusItemController::quit() { options_.shell->terminate(); }

}  // namespace tavelo::host
