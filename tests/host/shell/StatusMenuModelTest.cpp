/*
 * Checks the status menu and its button as plain data: buildStatusMenu turns one StatusMenuInputs
 * value into rows, and the tests compare those rows without any window or real menu. baseInputs
 * supplies a waiting host with no permissions granted, and each test changes the inputs it cares
 * about before building. Two tests spell out whole menus in English and Chinese, and another walks
 * through every combination of six dimensions to show that each one touches only its own rows. Row
 * positions shift as optional rows come and go, so indexes in one test do not carry over to
 * another.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "host/shell/StatusMenuModel.h"

namespace tavelo::host {
namespace {

using UpdateChannel = HostUpdateController::UpdateChannel;
using LoginState = LoginItemController::State;

// A row as the test states it: title, symbol, enabled, checked, command,
// represented object, number of submenu rows (-1: no submenu).
struct Row {
    // An empty title marks a separator, so no ordinary row can be stated with one.
    std::string title;
    std::optional<std::string> symbol;
    bool enabled;
    bool checked = false;
    std::optional<MenuCommand> command = std::nullopt;
    std::optional<std::string> represented = std::nullopt;
    // Counts only the direct rows of the submenu; their contents are checked by a further
    // expectRows call on that submenu.
    int submenuRows = -1;
};
// Relies on the defaults of Row: a separator is disabled, unchecked, and has no symbol, command or
// submenu.
const Row separator{"", std::nullopt, false};

// Compares the sizes first, because the loop indexes both lists. ASSERT_EQ leaves only this
// helper, so the calling test carries on after a size mismatch.
void expectRows(const StatusMenu& menu, const std::vector<Row>& rows, const std::string& where) {
    ASSERT_EQ(menu.items.size(), rows.size()) << where;
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& item = menu.items[i];
        const auto& row = rows[i];
        // Rows are numbered from 1 in the message but from 0 in the code: "row 11" is
        // menu.items[10].
        SCOPED_TRACE(where + " row " + std::to_string(i + 1) + " \"" + row.title + "\"");
        EXPECT_EQ(item.separator, row.title.empty());
        EXPECT_EQ(item.title, row.title);
        EXPECT_EQ(item.symbol, row.symbol);
        EXPECT_EQ(item.enabled, row.enabled);
        EXPECT_EQ(item.checked, row.checked);
        EXPECT_EQ(item.command, row.command);
        EXPECT_EQ(item.representedObject, row.represented);
        // Tells a missing submenu (-1) from an empty one (0).
        EXPECT_EQ(item.submenu ? static_cast<int>(item.submenu->items.size()) : -1, row.submenuRows);
    }
}

// Makes a new state on every call, so tests share nothing. The permissions, the connected device
// and the language keep their defaults, which give the English waiting menu with both permission
// warnings.
StatusMenuInputs baseInputs() {
    StatusMenuInputs inputs;
    auto state = std::make_shared<HostPublishedState>();
    state->pin = "482913";
    state->statusText = "Waiting for connection";
    inputs.state = state;
    StatusMenu sound;
    StatusMenuItem manage;
    manage.title = "Manage Audio Devices\u2026";
    manage.handler = [] {};
    sound.items.push_back(manage);
    // The Sound submenu comes ready made from outside; its single row is why the tests expect a
    // count of 1 there.
    inputs.soundMenu = std::make_shared<const StatusMenu>(sound);
    // The name and size become the title of the display row: "Built-in Display · 1512 × 982".
    inputs.display = {1, "Built-in Display", 1512, 982};
    inputs.update.versionLabel = "1.4 (212) \u00B7 Stable";
    inputs.update.sourceRevision = "abc1234";
    return inputs;
}

// Searches one level only and gives the first match, or null when there is none. The pointer leads
// into the menu passed in, so that menu must be a named variable that outlives it.
const StatusMenuItem* find(const StatusMenu& menu, const std::string& title) {
    auto it = std::find_if(menu.items.begin(), menu.items.end(), [&](const auto& i) { return i.title == title; });
    return it == menu.items.end() ? nullptr : &*it;
}

TEST(StatusMenuModel, WaitingWithoutPermissionsInEnglish) {
    const auto menu = buildStatusMenu(baseInputs());
    // Each missing permission adds three rows: the warning, the button that opens the settings,
    // and a separator. Both are missing here, so Sleep & Lock stands at index 10 instead of 4, and
    // the later indexes 14 and 16 depend on this too.
    expectRows(menu,
               {
                   {"Waiting for iPad", "display", false},
                   {"LAN PIN: 482913", "lock.shield", false},
                   {"Waiting for connection", std::nullopt, false},
                   separator,
                   {"Screen Recording permission needed \u2014 relaunch after granting", "exclamationmark.shield", false},
                   {"Open Screen Recording Settings", std::nullopt, true, false, MenuCommand::openScreenRecordingSettings},
                   separator,
                   {"Accessibility permission needed", "exclamationmark.shield", false},
                   {"Open Accessibility Settings", std::nullopt, true, false, MenuCommand::openAccessibilitySettings},
                   separator,
                   {"Sleep & Lock", "moon.zzz", true, false, std::nullopt, std::nullopt, 3},
                   {"Sound", "speaker.wave.2", true, false, std::nullopt, std::nullopt, 1},
                   {"Start at Login", std::nullopt, true, false, MenuCommand::toggleStartAtLogin},
                   separator,
                   {"Built-in Display \u00B7 1512 \u00D7 982", "display", true, false, std::nullopt, std::nullopt, 1},
                   separator,
                   {"Software Update", "arrow.down.circle", true, false, std::nullopt, std::nullopt, 4},
                   {"Show Window", std::nullopt, true, false, MenuCommand::showWindow},
                   {"Send Feedback\u2026", std::nullopt, true, false, MenuCommand::openFeedback},
                   {"Quit Tavelo Host", std::nullopt, true, false, MenuCommand::quit},
               },
               "waiting/en");
    EXPECT_EQ(find(menu, "Start at Login")->toolTip,
              "Launch Tavelo Host in the menu bar when you log in, so this Mac can be reached after a restart. On by "
              "default; turn it off here.");

    // Sleep & Lock: the three modes in menu order, the default one checked.
    expectRows(*menu.items[10].submenu,
               {
                   {"Prevent Computer Sleep", std::nullopt, true, false, MenuCommand::selectSleepPreventionMode,
                    "preventSleep"},
                   {"Prevent Automatic Lock", std::nullopt, true, false, MenuCommand::selectSleepPreventionMode,
                    "preventLock"},
                   {"Follow System Settings", std::nullopt, true, true, MenuCommand::selectSleepPreventionMode,
                    "systemDefault"},
               },
               "sleep/en");
    // The tooltip has to say what the mode does not stop, since its title alone could be read as
    // blocking a manual lock as well.
    EXPECT_EQ(menu.items[10].submenu->items[1].toolTip,
              "Keep the display awake and prevent automatic lock and sleep. Manual lock, sleep and lid closing still "
              "work.");

    // Software update before the controller started: check disabled, no channel item.
    expectRows(*menu.items[16].submenu,
               {
                   {"Tavelo Host 1.4 (212) \u00B7 Stable", std::nullopt, false},
                   {"Source: abc1234", std::nullopt, false},
                   {"Check for Updates\u2026", std::nullopt, false, false, MenuCommand::checkForUpdates},
                   {"Automatically Check for Updates", std::nullopt, true, false, MenuCommand::toggleUpdateChecks},
               },
               "update/en");
    // With no scaled resolutions the submenu holds one disabled line in place of choices, which is
    // the single row counted for the display item above.
    EXPECT_EQ(menu.items[14].submenu->title, "Display Scale");
    expectRows(*menu.items[14].submenu, {{"No scaled resolutions for this display", std::nullopt, false}}, "scale");
}

TEST(StatusMenuModel, ConnectedGrantedAwaitingApprovalInChineseWithStoredBeta) {
    auto inputs = baseInputs();
    // Changes a copy of the state and puts it in place of the old one, so the inputs hold one
    // finished state when the menu is built.
    auto state = std::make_shared<HostPublishedState>(*inputs.state);
    state->connectedDevice = "Anna's iPad";
    state->screenRecordingGranted = true;
    state->accessibilityGranted = true;
    state->sleepPreventionMode = SleepPreventionMode::preventLock;
    inputs.state = state;
    inputs.usesChinese = true;
    // Waiting for approval keeps the login row checked and adds two rows below it: the hint and
    // the way to the system's settings.
    inputs.loginState = LoginState::requiresApproval;
    // Without a display name the row falls back to the general title for display scale, still
    // followed by the size.
    inputs.display.name.reset();
    inputs.soundMenu.reset();
    inputs.update.versionLabel = "1.4 (212) \u00B7 稳定版";
    // Removes the source row from the update submenu. The channel row appears at the same time, so
    // the count stays at 4 although the rows differ.
    inputs.update.sourceRevision.reset();
    inputs.update.started = true;
    inputs.update.canCheckForUpdates = true;
    inputs.update.automaticallyChecks = true;
    // The stored choice makes the channel row appear and names it beta, while the version label
    // goes on describing the stable build that is running.
    inputs.update.storedChannel = UpdateChannel::beta;
    const auto menu = buildStatusMenu(inputs);
    // Some rows stay English with Chinese chosen: the connection, the PIN, the status text, Show
    // Window and Quit. Translating one of them means changing this table too.
    expectRows(menu,
               {
                   {"Connected to Anna's iPad", "ipad.landscape", false},
                   {"LAN PIN for another device: 482913", "lock.shield", false},
                   {"Waiting for connection", std::nullopt, false},
                   separator,
                   {"睡眠与锁屏", "moon.zzz", true, false, std::nullopt, std::nullopt, 3},
                   {"声音", "speaker.wave.2", false},  // no sound controller: no submenu, dimmed
                   {"登录时启动", std::nullopt, true, true, MenuCommand::toggleStartAtLogin},
                   {"需要在“系统设置 ▸ 通用 ▸ 登录项”中允许", "exclamationmark.triangle", false},
                   {"打开登录项设置", std::nullopt, true, false, MenuCommand::openLoginItemsSettings},
                   separator,
                   {"显示缩放 \u00B7 1512 \u00D7 982", "display", true, false, std::nullopt, std::nullopt, 1},
                   separator,
                   {"软件更新", "arrow.down.circle", true, false, std::nullopt, std::nullopt, 4},
                   {"Show Window", std::nullopt, true, false, MenuCommand::showWindow},
                   {"反馈意见…", std::nullopt, true, false, MenuCommand::openFeedback},
                   {"Quit Tavelo Host", std::nullopt, true, false, MenuCommand::quit},
               },
               "connected/zh");
    expectRows(*menu.items[4].submenu,
               {
                   {"禁止电脑休眠", std::nullopt, true, false, MenuCommand::selectSleepPreventionMode, "preventSleep"},
                   {"禁止锁屏", std::nullopt, true, true, MenuCommand::selectSleepPreventionMode, "preventLock"},
                   {"跟随系统设置", std::nullopt, true, false, MenuCommand::selectSleepPreventionMode, "systemDefault"},
               },
               "sleep/zh");
    // Index 12 where the waiting menu had 16: six permission rows fewer, two login rows more.
    const auto& update = *menu.items[12].submenu;
    expectRows(update,
               {
                   {"Tavelo Host 1.4 (212) \u00B7 稳定版", std::nullopt, false},
                   {"检查更新…", std::nullopt, true, false, MenuCommand::checkForUpdates},
                   {"自动检查更新", std::nullopt, true, true, MenuCommand::toggleUpdateChecks},
                   {"更新通道：公测版", std::nullopt, true, false, std::nullopt, std::nullopt, 2},
               },
               "update/zh");
    // The represented object stays "stable" or "beta" in both languages, so the command does not
    // depend on the translated title.
    expectRows(*update.items[3].submenu,
               {
                   {"稳定版", std::nullopt, true, false, MenuCommand::selectUpdateChannel, "stable"},
                   {"公测版", std::nullopt, true, true, MenuCommand::selectUpdateChannel, "beta"},
               },
               "channels/zh");
}

// Every combination: each dimension changes only its own rows.
TEST(StatusMenuModel, EveryCombinationKeepsEachDimensionToItsRows) {
    // Reads the counter as a number with mixed bases, one digit per dimension, giving 384 cases.
    // For example, 100 means waiting, only Accessibility granted, English, login enabled, a beta
    // build and no session. Each division must match the base just read, and a new dimension needs
    // its factor in the loop bound, or some cases repeat and others never run.
    for (int combination = 0; combination < 2 * 4 * 2 * 3 * 4 * 2; ++combination) {
        int rest = combination;
        const bool connected = rest % 2;
        rest /= 2;
        // This digit has base 4 and carries both permissions, one bit each, hence the division by
        // 4 after the next line.
        const bool screenRecording = rest % 2;
        const bool accessibility = (rest / 2) % 2;
        rest /= 4;
        const bool zh = rest % 2;
        rest /= 2;
        const auto login = std::array{LoginState::enabled, LoginState::disabled, LoginState::requiresApproval}[rest % 3];
        rest /= 3;
        const int channelCause = rest % 4;  // 0 none, 1 Option held, 2 beta build, 3 stored beta
        rest /= 4;
        const bool sessionRunning = rest % 2;

        auto inputs = baseInputs();
        auto state = std::make_shared<HostPublishedState>(*inputs.state);
        if (connected) state->connectedDevice = "Deck";
        state->screenRecordingGranted = screenRecording;
        state->accessibilityGranted = accessibility;
        inputs.state = state;
        inputs.usesChinese = zh;
        inputs.loginState = login;
        // At most one cause is set per case, so each is shown to bring up the channel row by
        // itself.
        inputs.optionKeyHeld = channelCause == 1;
        if (channelCause == 2) inputs.update.releaseChannel = UpdateChannel::beta;
        if (channelCause == 3) inputs.update.storedChannel = UpdateChannel::beta;
        // A running session disables the channel rows only after the start, so without this the
        // session dimension would have no effect.
        inputs.update.started = true;
        inputs.update.canCheckForUpdates = true;
        inputs.update.sessionInProgress = sessionRunning;
        const auto menu = buildStatusMenu(inputs);
        const std::string where = "combination " + std::to_string(combination);
        SCOPED_TRACE(where);

        EXPECT_EQ(menu.items[0].title, connected ? "Connected to Deck" : "Waiting for iPad");
        EXPECT_EQ(menu.items[1].title, connected ? "LAN PIN for another device: 482913" : "LAN PIN: 482913");
        const auto* screenLine = find(menu, zh ? "打开屏幕录制设置" : "Open Screen Recording Settings");
        EXPECT_EQ(screenLine != nullptr, !screenRecording);
        // The Accessibility lines stay English in both languages.
        EXPECT_EQ(find(menu, "Open Accessibility Settings") != nullptr, !accessibility);
        EXPECT_EQ(find(menu, "Accessibility permission needed") != nullptr, !accessibility);
        // Three rows for each missing permission, so 0, 3 or 6; the positions below are offset by
        // it.
        const size_t warningRows = (screenRecording ? 0 : 3) + (accessibility ? 0 : 3);
        // Each warning group ends with its own separator, so the row before Sleep & Lock is a
        // separator in all four cases, at index 3, 6 or 9.
        EXPECT_EQ(menu.items[3 + warningRows].separator, true);
        EXPECT_EQ(menu.items[4 + warningRows].title, zh ? "睡眠与锁屏" : "Sleep & Lock");

        const auto* start = find(menu, zh ? "登录时启动" : "Start at Login");
        // Stops this test before the pointer is used if the row is missing.
        ASSERT_NE(start, nullptr);
        // Waiting for approval counts as switched on: the user has chosen it and only the system's
        // consent is outstanding.
        EXPECT_EQ(start->checked, login != LoginState::disabled);
        EXPECT_EQ(find(menu, zh ? "打开登录项设置" : "Open Login Items Settings") != nullptr,
                  login == LoginState::requiresApproval);
        // Fourteen rows are fixed: three at the top, three from Sleep & Lock to login, the
        // display, the last four, and three separators. With both permissions missing and approval
        // pending that makes 14 + 6 + 2 = 22.
        EXPECT_EQ(menu.items.size(), 14 + warningRows + (login == LoginState::requiresApproval ? 2 : 0));

        const auto& update = *find(menu, zh ? "软件更新" : "Software Update")->submenu;
        // This submenu has the version, the source, the check and the automatic check; the channel
        // row comes fifth and last, which is why back() finds it.
        EXPECT_EQ(update.items.size(), channelCause == 0 ? 4u : 5u);
        if (channelCause != 0) {
            // Holding Option or running a beta build only reveals the choice; the channel in use
            // remains Stable unless beta was stored.
            const bool beta = channelCause == 3;
            const auto& channelItem = update.items.back();
            EXPECT_EQ(channelItem.title, std::string(zh ? "更新通道：" : "Update Channel: ") +
                                             (beta ? (zh ? "公测版" : "Public Beta") : (zh ? "稳定版" : "Stable")));
            ASSERT_EQ(channelItem.submenu->items.size(), 2u);
            for (const auto& row : channelItem.submenu->items) {
                // A session locks both rows but leaves the check mark where it was, so the current
                // channel can still be read.
                EXPECT_EQ(row.enabled, !sessionRunning);
                EXPECT_EQ(row.checked, (*row.representedObject == "beta") == beta);
            }
        }
    }
}

TEST(StatusMenuModel, NoControllerGivesAnEmptyMenu) {
    auto inputs = baseInputs();
    // Without a published state there is nothing to describe, so the builder must return no rows
    // and not follow the null pointer.
    inputs.state.reset();
    EXPECT_TRUE(buildStatusMenu(inputs).items.empty());
}

TEST(StatusMenuModel, ChannelRowsAreEnabledBeforeTheUpdaterStarts) {
    auto inputs = baseInputs();
    // Nothing is stored and the build has no beta channel, so the Option key is what makes the
    // channel row appear here.
    inputs.optionKeyHeld = true;
    inputs.update.sessionInProgress = true;  // not yet started: ignored
    const auto menu = buildStatusMenu(inputs);
    const auto& update = *find(menu, "Software Update")->submenu;
    // Index 2 is the check for updates, after the version and the source. It needs a started
    // updater, while choosing a channel does not.
    EXPECT_FALSE(update.items[2].enabled);
    for (const auto& row : update.items.back().submenu->items) EXPECT_TRUE(row.enabled);
}

TEST(StatusMenuModel, ButtonFollowsTheConnectionAndTheImage) {
    struct Case {
        bool connected, zh, resource, symbol;
        StatusButtonModel expected;
    };
    // The picture is chosen in order: the bundled image if there is one, even when a symbol also
    // exists, then the symbol, then the letters "TL". The last value changes only with the
    // letters. The language affects the "connected" wording but not the name.
    const std::vector<Case> cases = {
        {false, false, true, true, {"HostStatus", std::nullopt, "", "Tavelo Host \u2014 Not connected", "Tavelo Host", -2}},
        {true, false, false, true, {std::nullopt, "laptopcomputer", "", "Tavelo Host \u2014 Connected", "Tavelo Host", -2}},
        {true, true, true, false, {"HostStatus", std::nullopt, "", "Tavelo Host — 已连接", "Tavelo Host", -2}},
        {false, true, false, false, {std::nullopt, std::nullopt, "TL", "Tavelo Host — 未连接", "Tavelo Host", -1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(buildStatusButton(c.connected, c.zh, c.resource, c.symbol), c.expected);
    }
}

}  // namespace
}  // namespace tavelo::host
