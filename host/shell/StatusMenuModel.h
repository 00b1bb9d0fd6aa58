#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/session/HostPublishedState.h"
#include "host/shell/LoginItem.h"
#include "host/shell/SoftwareUpdate.h"

namespace tavelo::host {

// What a menu item does when chosen; handled by the menu actions.
enum class MenuCommand {
    openScreenRecordingSettings,
    openAccessibilitySettings,
    selectSleepPreventionMode,  // represented object: the mode's raw value
    toggleStartAtLogin,
    openLoginItemsSettings,
    checkForUpdates,
    toggleUpdateChecks,
    selectUpdateChannel,  // represented object: "stable" or "beta"
    showWindow,
    openFeedback,
    quit,
};

struct StatusMenu;

// A submenu its owner keeps current while it is open (the Sound submenu: a
// device monitor and a refresh ten times a second): told as it opens and as
// it closes, and asked for its rows each time they are shown.
class LiveSubmenu {
public:
    virtual ~LiveSubmenu() = default;
    virtual void submenuWillOpen() {}
    virtual void submenuDidClose() {}
    // The rows as they show now; nothing keeps those the menu was built with.
    virtual std::shared_ptr<const StatusMenu> shownSubmenu() const { return nullptr; }
};

// One row of the menu-bar menu as the user sees it: `enabled` is the state
// shown (after the menu's automatic enabling, where the menu has it).
struct StatusMenuItem {
    bool separator = false;
    std::string title;
    std::optional<std::string> symbol;  // a system symbol image
    std::string toolTip;
    bool enabled = true;
    bool checked = false;
    std::optional<MenuCommand> command;
    std::optional<std::string> representedObject;
    std::shared_ptr<const StatusMenu> submenu;
    std::shared_ptr<LiveSubmenu> liveSubmenu;  // the submenu's owner, when it follows the open submenu
    // Items of submenus other controllers own (sound, display scale) act
    // through their own handler instead of a command.
    std::function<void()> handler;

    static StatusMenuItem makeSeparator() {
        StatusMenuItem item;
        item.separator = true;
        item.enabled = false;
        return item;
    }
    // A title without an action, shown dimmed.
    static StatusMenuItem disabledItem(std::string title, std::optional<std::string> symbol = std::nullopt);

    // Field by field, submenus by content, handlers and live owners by presence.
    bool operator==(const StatusMenuItem& other) const;
};

struct StatusMenu {
    std::string title;
    // With automatic enabling an item is enabled exactly when it has an action
    // or a submenu; without it the builder's states hold.
    bool autoenablesItems = true;
    std::vector<StatusMenuItem> items;
    bool operator==(const StatusMenu&) const = default;
};

// The menu-bar button: the template image (or the text "TL" when there is
// none), the tool tip and the item's length (-2 square, -1 variable).
struct StatusButtonModel {
    std::optional<std::string> imageResource;  // the application's image "HostStatus"
    std::optional<std::string> symbol;         // the fallback system symbol
    std::string title;
    std::string toolTip;
    std::string accessibilityLabel;
    int length = -2;
    bool operator==(const StatusButtonModel&) const = default;
};

StatusButtonModel buildStatusButton(bool connected, bool usesChinese, bool hasImageResource, bool symbolAvailable);

// The display the Display Scale submenu offers options for.
struct MenuDisplay {
    uint32_t displayID = 0;
    std::optional<std::string> name;  // the screen's name; nothing without a screen
    int width = 0;                    // points; 0 when not known (the title then names no size)
    int height = 0;
};

// What the software-update submenu shows, read from the update controller.
struct SoftwareUpdateMenuInputs {
    std::string versionLabel;
    std::optional<std::string> sourceRevision;
    bool started = false;
    bool canCheckForUpdates = false;
    bool automaticallyChecks = false;
    bool sessionInProgress = false;
    HostUpdateController::UpdateChannel storedChannel = HostUpdateController::UpdateChannel::stable;
    HostUpdateController::UpdateChannel releaseChannel = HostUpdateController::UpdateChannel::stable;
};

SoftwareUpdateMenuInputs readSoftwareUpdateMenuInputs(HostUpdateController& update);

// Everything one opening of the menu shows.
struct StatusMenuInputs {
    std::shared_ptr<const HostPublishedState> state;  // nothing: the controller is gone
    bool usesChinese = false;
    LoginItemController::State loginState = LoginItemController::State::disabled;
    std::shared_ptr<const StatusMenu> soundMenu;  // nothing: no sound submenu
    std::shared_ptr<LiveSubmenu> liveSoundMenu;   // its owner, told while it is open
    MenuDisplay display;
    std::shared_ptr<const StatusMenu> displayScaleItems;  // filled by the display-scale controller
    SoftwareUpdateMenuInputs update;
    bool optionKeyHeld = false;
};

// The whole menu, built afresh at each opening; empty without a controller.
StatusMenu buildStatusMenu(const StatusMenuInputs& inputs);

// The Sleep & Lock submenu: one item per mode, the current one checked.
StatusMenu buildSleepModeMenu(SleepPreventionMode current, bool usesChinese);

// The Display Scale submenu's own items when no display-scale controller is
// present: one dimmed line.
StatusMenu placeholderDisplayScaleMenu(bool usesChinese);

}  // namespace tavelo::host
