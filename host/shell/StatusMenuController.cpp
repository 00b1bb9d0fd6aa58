/*
 * Connects one session to the menu-bar item. install() wires the session's change signal and
 * settings handler, refreshButton() and menuNeedsUpdate() turn its current snapshot into models,
 * and choose() turns a picked row back into an action. The session is held weakly and locked anew
 * for each use, so it may end while the item stays. Work put on the main queue captures weak
 * references and checks them again when it runs.
 */
#include "host/shell/StatusMenuController.h"

namespace tavelo::host {

namespace {

// Its single row carries a handler instead of a command, so choose() runs it directly and no
// MenuCommand is needed for it.
class ManageDevicesSoundMenu final : public SoundMenuSource {
public:
    ManageDevicesSoundMenu(bool zh, std::function<void()> manageDevices)
        : zh_(zh), manageDevices_(std::move(manageDevices)) {}

    std::shared_ptr<const StatusMenu> menu() override {
        StatusMenu menu;
        StatusMenuItem manage;
        manage.title = zh_ ? "管理虚拟音频设备…" : "Manage Audio Devices\u2026";
        // Copied, not moved: menu() runs again at each opening and needs the handler every time.
        manage.handler = manageDevices_;
        menu.items.push_back(std::move(manage));
        return std::make_shared<const StatusMenu>(std::move(menu));
    }

private:
    bool zh_;
    std::function<void()> manageDevices_;
};

}  // namespace

SoundMenuFactory manageDevicesOnlySoundMenu() {
    // The session argument is ignored, since the one row needs nothing from it.
    return [](std::weak_ptr<StatusMenuSession>, bool zh, std::function<void()> manageDevices) {
        return std::make_shared<ManageDevicesSoundMenu>(zh, std::move(manageDevices));
    };
}

std::shared_ptr<HostStatusItemController> HostStatusItemController::create(Options options) {
    // The constructor is private, so make_shared can't reach it. The object must be owned by a
    // shared_ptr, because install() relies on weak_from_this().
    return std::shared_ptr<HostStatusItemController>(new HostStatusItemController(std::move(options)));
}

HostStatusItemController::HostStatusItemController(Options options) : options_(std::move(options)) {}

void HostStatusItemController::install(std::weak_ptr<StatusMenuSession> weakSession) {
    session_ = weakSession;
    std::weak_ptr<HostStatusItemController> weakSelf = weak_from_this();
    // Copied out of the options so the callbacks below can queue work without touching the
    // controller, which may be gone by then.
    auto mainQueue = options_.mainQueue;

    // An empty factory leaves this null; the Sound row then has no submenu and shows disabled.
    soundMenu_.reset();
    if (options_.makeSoundMenu) {
        soundMenu_ = options_.makeSoundMenu(weakSession, options_.usesChinese, [weakSelf, mainQueue] {
            mainQueue->async([weakSelf] {
                if (auto self = weakSelf.lock()) self->showAudioDeviceSettings();
            });
        });
    }

    auto theSession = session();
    if (theSession) {
        // The button reads the state on the next turn, after the change is stored.
        sessionUpdates_ = theSession->willChange().connect([weakSelf, mainQueue] {
            mainQueue->async([weakSelf] {
                if (auto self = weakSelf.lock()) self->refreshButton();
            });
        });
        theSession->setOpenHostSettingsHandler([weakSelf](std::optional<HostNoticeCode> code) {
            if (auto self = weakSelf.lock()) self->openHostSettings(code);
        });
    } else {
        // Without a live session the earlier subscription is dropped too, so a replaced session no
        // longer refreshes the button.
        sessionUpdates_.reset();
    }
    // The signal fires only on later changes, so the present state is shown here; with no session
    // the button reads as not connected.
    refreshButton();
    presentScreenRecordingDialogIfNeeded();
}

// The window is shown for any code, also for none. Only the two permission codes go on to request
// the permission and open its settings pane; an empty code compares unequal to both.
void HostStatusItemController::openHostSettings(std::optional<HostNoticeCode> code) {
    auto theSession = session();
    if (!theSession) return;
    options_.shell->showWindow();
    if (code == HostNoticeCode::accessibilityPermissionMissing) {
        theSession->requestAccessibilityPermission();
        options_.systemSettings->openPane(platform::SystemSettingsPane::accessibility);
    } else if (code == HostNoticeCode::screenRecordingPermissionMissing) {
        theSession->requestScreenRecordingPermission();
        options_.systemSettings->openPane(platform::SystemSettingsPane::screenRecording);
    }
}

void HostStatusItemController::refreshButton() {
    auto theSession = session();
    const bool connected = theSession && theSession->snapshot()->connectedDevice.has_value();
    button_ = buildStatusButton(connected, options_.usesChinese, options_.hasImageResource, options_.symbolAvailable);
    if (options_.buttonChanged) options_.buttonChanged(*button_);
}

StatusMenu HostStatusItemController::menuNeedsUpdate() {
    StatusMenuInputs inputs;
    auto theSession = session();
    // The inputs still have a null state here, for which buildStatusMenu() returns a menu without
    // rows.
    if (!theSession) return buildStatusMenu(inputs);
    inputs.state = theSession->snapshot();
    inputs.usesChinese = options_.usesChinese;
    inputs.loginState = options_.loginItem->state();
    if (soundMenu_) {
        inputs.soundMenu = soundMenu_->menu();
        inputs.liveSoundMenu = soundMenu_;
    }
    if (options_.menuDisplay) inputs.display = options_.menuDisplay();
    // Must follow the display lookup, because the display's ID selects the scale rows.
    if (options_.displayScaleItems) inputs.displayScaleItems = options_.displayScaleItems(inputs.display.displayID);
    inputs.update = readSoftwareUpdateMenuInputs(*options_.update);
    inputs.optionKeyHeld = options_.optionKeyHeld && options_.optionKeyHeld();
    return buildStatusMenu(inputs);
}

// A handler wins over a command, and a row with neither does nothing. The channel and sleep-mode
// rows share one command each; their representedObject tells which choice was picked.
void HostStatusItemController::choose(const StatusMenuItem& item) {
    if (item.handler) {
        item.handler();
        return;
    }
    if (!item.command) return;
    switch (*item.command) {
        case MenuCommand::openScreenRecordingSettings: openScreenRecordingSettings(); break;
        case MenuCommand::openAccessibilitySettings: openAccessibilitySettings(); break;
        case MenuCommand::selectSleepPreventionMode: selectSleepPreventionMode(item.representedObject); break;
        case MenuCommand::toggleStartAtLogin: toggleStartAtLogin(); break;
        case MenuCommand::openLoginItemsSettings: openLoginItemsSettings(); break;
        case MenuCommand::checkForUpdates: checkForUpdates(); break;
        case MenuCommand::toggleUpdateChecks: toggleUpdateChecks(); break;
        case MenuCommand::selectUpdateChannel: selectUpdateChannel(item.representedObject); break;
        case MenuCommand::showWindow: showWindow(); break;
        case MenuCommand::openFeedback: openFeedback(); break;
        case MenuCommand::quit: quit(); break;
    }
}

void HostStatusItemController::presentScreenRecordingDialogIfNeeded() {
    auto theSession = session();
    if (!theSession || presentedScreenRecordingDialog_ || theSession->snapshot()->screenRecordingGranted) return;
    // Set when the prompt is scheduled, not when it appears, so a second install() within the 0.6
    // second delay can't queue another one.
    presentedScreenRecordingDialog_ = true;
    std::weak_ptr<HostStatusItemController> weakSelf = weak_from_this();
    std::weak_ptr<StatusMenuSession> weakSession = session_;
    options_.mainQueue->asyncAfter(screenRecordingPromptDelay, [weakSelf, weakSession] {
        auto self = weakSelf.lock();
        auto later = weakSession.lock();
        // Checked again because the permission may have been granted, or either object released,
        // during the delay.
        if (!self || !later || later->snapshot()->screenRecordingGranted) return;
        self->options_.shell->activate();
        self->options_.presenter->present(
            menu_alerts::screenRecordingPrompt(self->options_.usesChinese),
            [weakSession, settings = self->options_.systemSettings](int response) {
                if (response != firstButtonResponse) return;
                if (auto current = weakSession.lock()) current->requestScreenRecordingPermission();
                settings->openPane(platform::SystemSettingsPane::screenRecording);
            });
    });
}

}  // namespace tavelo::host
