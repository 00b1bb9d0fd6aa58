#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime/ChangeSignal.h"
#include "base/runtime/Scheduler.h"
#include "core/wire/HostNoticeMessages.h"
#include "host/session/HostPublishedState.h"
#include "host/session/MicrophoneService.h"
#include "host/shell/LoginItem.h"
#include "host/shell/MenuAlerts.h"
#include "host/shell/SoftwareUpdate.h"
#include "host/shell/StatusMenuModel.h"
#include "platform/SystemSettings.h"

namespace tavelo::host {

// The session controller as the menu-bar item uses it. Main thread.
class StatusMenuSession {
public:
    virtual ~StatusMenuSession() = default;
    virtual std::shared_ptr<const HostPublishedState> snapshot() = 0;
    // Fires before each published change.
    virtual ChangeSignal& willChange() = 0;
    virtual void setSleepPreventionMode(SleepPreventionMode mode) = 0;
    virtual void requestAccessibilityPermission() = 0;
    virtual void requestScreenRecordingPermission() = 0;
    virtual MicrophoneService& microphone() = 0;
    // What the deck's "open settings" notice button does.
    virtual void setOpenHostSettingsHandler(std::function<void(std::optional<HostNoticeCode>)> handler) = 0;
};

// The application around the menu: the main window, activation and quitting.
class StatusMenuShell {
public:
    virtual ~StatusMenuShell() = default;
    virtual void showWindow() = 0;
    virtual void activate() = 0;
    // Asks the application to quit; its own termination steps follow.
    virtual void terminate() = 0;
};

// The Sound submenu, owned by the audio side; rebuilt by its owner, which
// may follow it while it is open.
class SoundMenuSource : public LiveSubmenu {
public:
    virtual std::shared_ptr<const StatusMenu> menu() = 0;
};
using SoundMenuFactory = std::function<std::shared_ptr<SoundMenuSource>(
    std::weak_ptr<StatusMenuSession> session, bool usesChinese, std::function<void()> manageDevices)>;

// A Sound submenu holding only "Manage Audio Devices…".
SoundMenuFactory manageDevicesOnlySoundMenu();

// The host's menu-bar item: its button, its menu rebuilt at each opening from
// the session's published state, the menu's actions and alerts, and the
// Screen Recording prompt once per process. Main thread; every queued block
// holds this object and the session weakly.
class HostStatusItemController : public std::enable_shared_from_this<HostStatusItemController> {
public:
    static constexpr double screenRecordingPromptDelay = 0.6;
    static constexpr const char* defaultFeedbackURL = "https://tavelo.invalid/feedback";

    struct Options {
        std::shared_ptr<SerialQueue> mainQueue;
        std::shared_ptr<MenuAlertPresenter> presenter;
        std::shared_ptr<StatusMenuShell> shell;
        std::shared_ptr<platform::SystemSettings> systemSettings;
        std::shared_ptr<LoginItemController> loginItem;
        std::shared_ptr<HostUpdateController> update;
        bool usesChinese = false;
        std::string feedbackURL = defaultFeedbackURL;
        SoundMenuFactory makeSoundMenu = manageDevicesOnlySoundMenu();
        // The display the Display Scale submenu is for.
        std::function<MenuDisplay()> menuDisplay;
        // Fills the Display Scale submenu for a display; a placeholder line when none.
        std::function<std::shared_ptr<const StatusMenu>(uint32_t display)> displayScaleItems;
        // Whether the Option (Alt) key is held as the menu opens.
        std::function<bool()> optionKeyHeld;
        bool hasImageResource = false;
        bool symbolAvailable = true;
        // Told after each refresh of the button.
        std::function<void(const StatusButtonModel&)> buttonChanged;
    };

    static std::shared_ptr<HostStatusItemController> create(Options options);

    // Subscribes to the session, installs the settings handler, refreshes the
    // button and schedules the Screen Recording prompt. A second call replaces
    // the session, the sound menu, the subscription and the handler.
    void install(std::weak_ptr<StatusMenuSession> session);
    void refreshButton();
    const std::optional<StatusButtonModel>& button() const { return button_; }
    // The whole menu as it shows now.
    StatusMenu menuNeedsUpdate();
    // Runs the item's command (or its own handler).
    void choose(const StatusMenuItem& item);

    // Actions.
    void checkForUpdates();
    void toggleUpdateChecks();
    void selectUpdateChannel(const std::optional<std::string>& represented);
    void showAudioDeviceSettings();
    void installMicrophoneDriver() { changeMicrophoneDriver(true); }
    void uninstallMicrophoneDriver() { changeMicrophoneDriver(false); }
    void presentMicrophoneDriverResult(const std::optional<MicDriverInstallerError>& error, bool installed);
    void toggleStartAtLogin();
    void openLoginItemsSettings();
    void showWindow();
    // A second launch asked for the main window.
    void showWindowRequested() { showWindow(); }
    void openAccessibilitySettings();
    void openScreenRecordingSettings();
    void selectSleepPreventionMode(const std::optional<std::string>& represented);
    void openFeedback();
    void quit();

private:
    explicit HostStatusItemController(Options options);
    void presentScreenRecordingDialogIfNeeded();
    void openHostSettings(std::optional<HostNoticeCode> code);
    void changeMicrophoneDriver(bool install);
    std::shared_ptr<StatusMenuSession> session() const { return session_.lock(); }

    Options options_;
    std::weak_ptr<StatusMenuSession> session_;
    std::shared_ptr<SoundMenuSource> soundMenu_;
    ChangeSignal::Subscription sessionUpdates_;
    bool presentedScreenRecordingDialog_ = false;
    std::optional<StatusButtonModel> button_;
};

}  // namespace tavelo::host
