/*
 * Builds the menu-bar button and the whole menu as plain data. buildStatusMenu() lays out the rows
 * from top to bottom out of one set of inputs, and the helpers supply the submenus.
 * readSoftwareUpdateMenuInputs() queries the updater beforehand, so softwareUpdateMenu() works on
 * values alone. Rows name a command, some with a text for the choice, and the controller's
 * choose() carries them out. Enabling is settled per menu: either applyAutomaticEnabling() runs
 * once the rows are in place, or the builder turns it off and sets each row itself.
 */
#include "host/shell/StatusMenuModel.h"

#include <array>

namespace tavelo::host {

namespace {

using UpdateChannel = HostUpdateController::UpdateChannel;

const char* pick(bool chinese, const char* zh, const char* en) { return chinese ? zh : en; }

StatusMenuItem actionItem(std::string title, MenuCommand command) {
    StatusMenuItem item;
    item.title = std::move(title);
    item.command = command;
    return item;
}

// The submenu may be null: the row is still made, and applyAutomaticEnabling() then disables it.
StatusMenuItem submenuItem(std::string title, std::string symbol, std::shared_ptr<const StatusMenu> submenu) {
    StatusMenuItem item;
    item.title = std::move(title);
    item.symbol = std::move(symbol);
    item.submenu = std::move(submenu);
    return item;
}

// Automatic enabling: an item is enabled exactly when it acts or opens a submenu.
void applyAutomaticEnabling(StatusMenu& menu) {
    if (!menu.autoenablesItems) return;
    for (auto& item : menu.items) {
        if (item.separator) continue;
        const bool acts = item.command.has_value() || static_cast<bool>(item.handler) || item.submenu != nullptr;
        // This can only disable. A row already switched off stays off even if it has a command,
        // and a status line such as "Waiting for iPad" ends up disabled because it has no action.
        // Submenus are not visited, so each one needs its own pass.
        item.enabled = item.enabled && acts;
    }
}

// One mode with its title and tooltip in both languages. buildSleepModeMenu() makes one row per
// table entry, so a mode left out of the table can't be chosen from the menu.
struct SleepModeTexts {
    SleepPreventionMode mode;
    const char* zhTitle;
    const char* enTitle;
    const char* zhTip;
    const char* enTip;
};

// In menu order.
constexpr std::array<SleepModeTexts, 3> sleepModes{{
    {SleepPreventionMode::preventSleep, "禁止电脑休眠", "Prevent Computer Sleep",
     "阻止电脑自动休眠，允许屏幕熄灭和自动锁屏。",
     "Prevent automatic computer sleep; the display may turn off and lock."},
    {SleepPreventionMode::preventLock, "禁止锁屏", "Prevent Automatic Lock",
     "保持屏幕唤醒，阻止自动锁屏和休眠；手动锁屏、手动休眠和合盖仍有效。",
     "Keep the display awake and prevent automatic lock and sleep. Manual lock, sleep and lid closing still work."},
    {SleepPreventionMode::systemDefault, "跟随系统设置", "Follow System Settings",
     "使用 macOS 的休眠与锁屏设置，串流期间也不额外限制。",
     "Use macOS sleep and lock settings, including while streaming."},
}};

// Adds one row normally and three while approval is pending: the toggle, a line saying what is
// missing, and a way to the settings.
void addLoginItemSection(std::vector<StatusMenuItem>& items, LoginItemController::State state, bool zh) {
    auto start = actionItem(pick(zh, "登录时启动", "Start at Login"), MenuCommand::toggleStartAtLogin);
    // Pending approval counts as checked, because start at login is already turned on and only
    // waits for the user's consent in System Settings.
    start.checked = state == LoginItemController::State::enabled ||
                    state == LoginItemController::State::requiresApproval;
    start.toolTip = pick(zh,
                         "登录时在菜单栏启动 Tavelo Host，这样重启后也能远程连接这台 Mac。默认开启，可在此关闭。",
                         "Launch Tavelo Host in the menu bar when you log in, so this Mac can be reached after a "
                         "restart. On by default; turn it off here.");
    items.push_back(std::move(start));
    if (state == LoginItemController::State::requiresApproval) {
        items.push_back(StatusMenuItem::disabledItem(
            pick(zh, "需要在“系统设置 ▸ 通用 ▸ 登录项”中允许",
                 "Waiting for approval in System Settings \u25B8 General \u25B8 Login Items"),
            "exclamationmark.triangle"));
        items.push_back(actionItem(pick(zh, "打开登录项设置", "Open Login Items Settings"),
                                   MenuCommand::openLoginItemsSettings));
    }
}

std::shared_ptr<const StatusMenu> softwareUpdateMenu(const SoftwareUpdateMenuInputs& update, bool optionKeyHeld,
                                                     bool zh) {
    StatusMenu menu;
    // Rows here keep their command even while they can't be used, so having an action says too
    // little; enabled is set by hand instead.
    menu.autoenablesItems = false;
    menu.items.push_back(StatusMenuItem::disabledItem("Tavelo Host " + update.versionLabel));
    if (update.sourceRevision) {
        menu.items.push_back(StatusMenuItem::disabledItem(pick(zh, "源码：", "Source: ") + *update.sourceRevision));
    }
    auto check = actionItem(pick(zh, "检查更新…", "Check for Updates\u2026"), MenuCommand::checkForUpdates);
    // Both are required: before the updater has started, the row stays disabled whatever
    // canCheckForUpdates says.
    check.enabled = update.started && update.canCheckForUpdates;
    menu.items.push_back(std::move(check));
    auto automatic = actionItem(pick(zh, "自动检查更新", "Automatically Check for Updates"),
                                MenuCommand::toggleUpdateChecks);
    automatic.checked = update.automaticallyChecks;
    menu.items.push_back(std::move(automatic));

    // The channel choice stays out of sight for a stable build on the stable channel unless Option
    // is held. Once beta is stored it shows without the key, so the user can always find the way
    // back to stable.
    if (optionKeyHeld || update.storedChannel == UpdateChannel::beta || update.releaseChannel == UpdateChannel::beta) {
        StatusMenu channels;
        channels.autoenablesItems = false;
        // Matches setUpdateChannel(), which ignores a change during an update session once
        // started. Not started gives enabled; started with a session in progress gives disabled.
        const bool channelsEnabled = !update.started || !update.sessionInProgress;
        for (const auto channel : {UpdateChannel::stable, UpdateChannel::beta}) {
            auto row = actionItem(HostUpdateController::label(channel, zh), MenuCommand::selectUpdateChannel);
            // This text, not the visible label, is what choose() passes to selectUpdateChannel(),
            // so it doesn't depend on the language.
            row.representedObject = HostUpdateController::rawValue(channel);
            // The tick follows the user's stored channel, not the build's: a beta build with
            // stable stored ticks stable.
            row.checked = channel == update.storedChannel;
            row.enabled = channelsEnabled;
            channels.items.push_back(std::move(row));
        }
        StatusMenuItem channelItem;
        channelItem.title =
            std::string(pick(zh, "更新通道：", "Update Channel: ")) + HostUpdateController::label(update.storedChannel, zh);
        channelItem.submenu = std::make_shared<const StatusMenu>(std::move(channels));
        menu.items.push_back(std::move(channelItem));
    }
    return std::make_shared<const StatusMenu>(std::move(menu));
}

}  // namespace

StatusMenuItem StatusMenuItem::disabledItem(std::string title, std::optional<std::string> symbol) {
    StatusMenuItem item;
    item.title = std::move(title);
    item.symbol = std::move(symbol);
    item.enabled = false;
    return item;
}

// Two rows are equal when they would look the same and carry the same command. std::function
// objects can't be compared with each other, so for handlers, as for live submenus, only their
// presence counts; rows with different handlers can therefore be equal.
bool StatusMenuItem::operator==(const StatusMenuItem& other) const {
    if (separator != other.separator || title != other.title || symbol != other.symbol ||
        toolTip != other.toolTip || enabled != other.enabled || checked != other.checked ||
        command != other.command || representedObject != other.representedObject ||
        static_cast<bool>(handler) != static_cast<bool>(other.handler) ||
        static_cast<bool>(liveSubmenu) != static_cast<bool>(other.liveSubmenu)) {
        return false;
    }
    // Reached with at least one side null, this is true only if both are. Otherwise the contents
    // are compared rather than the pointers, so a rebuilt submenu with the same rows still counts
    // as equal.
    if (!submenu || !other.submenu) return !submenu && !other.submenu;
    return *submenu == *other.submenu;
}

// Picks the first available of image resource, symbol and the text "TL". The connection changes
// only the tooltip, so the button itself looks the same in both states.
StatusButtonModel buildStatusButton(bool connected, bool usesChinese, bool hasImageResource, bool symbolAvailable) {
    StatusButtonModel button;
    if (hasImageResource) {
        button.imageResource = "HostStatus";
    } else if (symbolAvailable) {
        button.symbol = "laptopcomputer";
    }
    // Title and length both follow from this: an image goes with an empty title and length -2, the
    // text with length -1.
    const bool hasImage = button.imageResource || button.symbol;
    button.title = hasImage ? "" : "TL";
    button.length = hasImage ? -2 : -1;
    button.toolTip = connected ? pick(usesChinese, "Tavelo Host — 已连接", "Tavelo Host \u2014 Connected")
                               : pick(usesChinese, "Tavelo Host — 未连接", "Tavelo Host \u2014 Not connected");
    button.accessibilityLabel = "Tavelo Host";
    return button;
}

SoftwareUpdateMenuInputs readSoftwareUpdateMenuInputs(HostUpdateController& update) {
    SoftwareUpdateMenuInputs inputs;
    inputs.versionLabel = update.versionLabel();
    inputs.sourceRevision = update.sourceRevision();
    inputs.started = update.started();
    // The updater is made on first use, so reading the inputs for a menu creates it even if
    // start() has not run yet.
    auto& updater = update.updater();
    inputs.canCheckForUpdates = updater.canCheckForUpdates();
    inputs.automaticallyChecks = updater.automaticallyChecksForUpdates();
    inputs.sessionInProgress = updater.sessionInProgress();
    inputs.storedChannel = update.updateChannel();
    inputs.releaseChannel = update.releaseChannel();
    return inputs;
}

StatusMenu buildSleepModeMenu(SleepPreventionMode current, bool zh) {
    StatusMenu menu;
    for (const auto& texts : sleepModes) {
        auto item = actionItem(pick(zh, texts.zhTitle, texts.enTitle), MenuCommand::selectSleepPreventionMode);
        // The raw text comes back through choose() to selectSleepPreventionMode(), which has no
        // other way to tell the rows apart.
        item.representedObject = std::string(rawValue(texts.mode));
        item.checked = texts.mode == current;
        item.toolTip = pick(zh, texts.zhTip, texts.enTip);
        menu.items.push_back(std::move(item));
    }
    applyAutomaticEnabling(menu);
    return menu;
}

StatusMenu placeholderDisplayScaleMenu(bool zh) {
    StatusMenu menu;
    menu.items.push_back(StatusMenuItem::disabledItem(
        pick(zh, "此显示器没有可选的缩放分辨率", "No scaled resolutions for this display")));
    return menu;
}

StatusMenu buildStatusMenu(const StatusMenuInputs& inputs) {
    StatusMenu menu;
    // No session, no menu: the controller passes a null state in that case, and everything below
    // dereferences it.
    if (!inputs.state) return menu;
    const auto& state = *inputs.state;
    const bool zh = inputs.usesChinese;
    auto& items = menu.items;

    if (state.connectedDevice) {
        items.push_back(StatusMenuItem::disabledItem("Connected to " + *state.connectedDevice, "ipad.landscape"));
        items.push_back(StatusMenuItem::disabledItem("LAN PIN for another device: " + state.pin, "lock.shield"));
    } else {
        items.push_back(StatusMenuItem::disabledItem("Waiting for iPad", "display"));
        items.push_back(StatusMenuItem::disabledItem("LAN PIN: " + state.pin, "lock.shield"));
    }
    items.push_back(StatusMenuItem::disabledItem(state.statusText));

    // Each missing permission brings its own separator, so with both granted the status lines are
    // followed directly by the Sleep & Lock group.
    if (!state.screenRecordingGranted) {
        items.push_back(StatusMenuItem::makeSeparator());
        items.push_back(StatusMenuItem::disabledItem(
            pick(zh, "需要“屏幕录制”权限——授权后请重新启动",
                 "Screen Recording permission needed \u2014 relaunch after granting"),
            "exclamationmark.shield"));
        items.push_back(actionItem(pick(zh, "打开屏幕录制设置", "Open Screen Recording Settings"),
                                   MenuCommand::openScreenRecordingSettings));
    }
    if (!state.accessibilityGranted) {
        items.push_back(StatusMenuItem::makeSeparator());
        items.push_back(StatusMenuItem::disabledItem("Accessibility permission needed", "exclamationmark.shield"));
        items.push_back(actionItem("Open Accessibility Settings", MenuCommand::openAccessibilitySettings));
    }

    items.push_back(StatusMenuItem::makeSeparator());
    items.push_back(submenuItem(pick(zh, "睡眠与锁屏", "Sleep & Lock"), "moon.zzz",
                                std::make_shared<const StatusMenu>(buildSleepModeMenu(state.sleepPreventionMode, zh))));
    items.push_back(submenuItem(pick(zh, "声音", "Sound"), "speaker.wave.2", inputs.soundMenu));
    // back() must still be the Sound row, so nothing may be added between these two lines. The
    // live source goes along with the rows it produced, letting the submenu be followed while it
    // is open.
    items.back().liveSubmenu = inputs.liveSoundMenu;
    addLoginItemSection(items, inputs.loginState, zh);

    items.push_back(StatusMenuItem::makeSeparator());
    // The title starts with the display's name, or the general label when it has none. A name of
    // "Studio" at 1920 by 1080 gives "Studio · 1920 × 1080"; if either dimension is zero, the size
    // is left out.
    std::string displayTitle = inputs.display.name.value_or(pick(zh, "显示缩放", "Display Scale"));
    if (inputs.display.width > 0 && inputs.display.height > 0) {
        displayTitle += " \u00B7 " + std::to_string(inputs.display.width) + " \u00D7 " +
                        std::to_string(inputs.display.height);
    }
    // Taken as a copy, because the supplied menu is shared and const while the title and the
    // enabled flags are still to be set.
    StatusMenu scale = inputs.displayScaleItems ? *inputs.displayScaleItems : placeholderDisplayScaleMenu(zh);
    scale.title = pick(zh, "显示缩放", "Display Scale");
    applyAutomaticEnabling(scale);
    items.push_back(submenuItem(std::move(displayTitle), "display", std::make_shared<const StatusMenu>(std::move(scale))));

    items.push_back(StatusMenuItem::makeSeparator());
    items.push_back(submenuItem(pick(zh, "软件更新", "Software Update"), "arrow.down.circle",
                                softwareUpdateMenu(inputs.update, inputs.optionKeyHeld, zh)));
    items.push_back(actionItem("Show Window", MenuCommand::showWindow));
    items.push_back(actionItem(pick(zh, "反馈意见…", "Send Feedback\u2026"), MenuCommand::openFeedback));
    items.push_back(actionItem("Quit Tavelo Host", MenuCommand::quit));

    // Comes last, when every row has its command or submenu; a row added afterwards would miss the
    // check.
    applyAutomaticEnabling(menu);
    return menu;
}

}  // namespace tavelo::host
