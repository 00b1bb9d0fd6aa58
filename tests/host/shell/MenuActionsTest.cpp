/*
 * Checks what the status item controller does when a menu item is chosen or an alert is answered,
 * by comparing the calls recorded on fakes. MenuRig wires the session, login item, updater and
 * alert presenter to one controller whose queue runs on virtual time, so delayed and next-turn
 * work happens when a test moves the scheduler. A test usually picks an item by title from a
 * freshly built menu, runs the queue if the alert is deferred, and ends the alert with a number.
 * Buttons count from 1000 in list order, so 1001 is the second and 1003 the fourth, while 0 stands
 * for Escape.
 */
#include <gtest/gtest.h>

#include "base/runtime/VirtualScheduler.h"
#include "host/shell/StatusMenuController.h"
#include "platform/sim/SimLoginItemService.h"
#include "platform/sim/SimSettings.h"
#include "platform/sim/SimSystemSettings.h"
#include "platform/sim/SimUpdater.h"
#include "support/RecordingDiagnosticSink.h"
#include "MenuFakes.h"

namespace tavelo::host {
namespace {

using Kind = MicDriverInstallerError::Kind;

// The callbacks built in the constructor capture this, so a rig has to stay where it was made and
// must not be copied or moved.
struct MenuRig {
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<test::FakeMenuSession> session = std::make_shared<test::FakeMenuSession>();
    std::shared_ptr<test::FakeAlertPresenter> presenter = std::make_shared<test::FakeAlertPresenter>();
    std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
    std::shared_ptr<platform::SimSystemSettings> panes = std::make_shared<platform::SimSystemSettings>();
    std::shared_ptr<platform::SimLoginItemService> loginService = std::make_shared<platform::SimLoginItemService>();
    // The wrapper records each write. The update controller and the login item controller share
    // it, so an exact comparison of writes covers both.
    std::shared_ptr<test::WriteRecordingSettings> settings =
        std::make_shared<test::WriteRecordingSettings>(std::make_shared<platform::SimSettings>());
    std::shared_ptr<test::RecordingDiagnosticSink> log = std::make_shared<test::RecordingDiagnosticSink>();
    // Filled by makeUpdater below, so a test holds the very object the update controller talks to.
    std::shared_ptr<platform::SimUpdater> updater;
    std::shared_ptr<HostUpdateController> update;
    std::shared_ptr<HostStatusItemController> item;
    // Asked for through a callback and not copied at construction, so a test can change it after
    // the rig is built.
    bool optionHeld = false;

    explicit MenuRig(bool chinese = false, bool screenRecordingGranted = true) {
        // Permissions have to be in place before install, which decides from them whether to
        // schedule the Screen Recording prompt.
        session->state.screenRecordingGranted = screenRecordingGranted;
        session->state.accessibilityGranted = true;
        HostUpdateController::Options updateOptions;
        updateOptions.defaults = settings;
        updateOptions.build = {"1.4", "212", std::nullopt, std::nullopt};
        updateOptions.makeUpdater = [this](auto driver, auto delegate) {
            updater = std::make_shared<platform::SimUpdater>(std::move(driver), std::move(delegate));
            return updater;
        };
        updateOptions.standardInterface = std::make_shared<platform::SimStandardUpdateInterface>();
        updateOptions.presenter = presenter;
        updateOptions.usesChinese = chinese;
        update = HostUpdateController::create(std::move(updateOptions));

        HostStatusItemController::Options options;
        options.mainQueue = scheduler->mainQueue();
        options.presenter = presenter;
        options.shell = shell;
        options.systemSettings = panes;
        options.loginItem = std::make_shared<LoginItemController>(loginService, settings, log);
        options.update = update;
        options.usesChinese = chinese;
        options.optionKeyHeld = [this] { return optionHeld; };
        item = HostStatusItemController::create(std::move(options));
        // Comes last because it connects the finished controller to the session; tests may then
        // assume the settings handler is set and the prompt timer, if needed, is running.
        item->install(session);
    }

    // Walks one title per menu level and returns a reference into menu_, which the next call
    // replaces, so don't keep the result across calls. The menu is rebuilt each time and titles
    // must match its current state: once beta is stored, the channel entry is found as "Update
    // Channel: Public Beta".
    const StatusMenuItem& menuItem(const std::vector<std::string>& path) {
        menu_ = item->menuNeedsUpdate();
        const StatusMenu* menu = &menu_;
        const StatusMenuItem* found = nullptr;
        for (const auto& title : path) {
            // Cleared at each level; otherwise the parent's match would hide a title that is
            // missing further down.
            found = nullptr;
            for (const auto& candidate : menu->items) {
                if (candidate.title == title) found = &candidate;
            }
            // Throwing ends the test with the missing title in its report, which the reference
            // return type could not express.
            if (!found) throw std::runtime_error("no menu item " + title);
            // An item without a submenu makes this null, so only the last title of a path may name
            // such an item.
            menu = found->submenu.get();
        }
        return *found;
    }
    void choose(const std::vector<std::string>& path) { item->choose(menuItem(path)); }
    // Reads the latest alert and needs at least one: calling back() on an empty list is undefined,
    // so tests check or trigger an alert beforehand.
    std::vector<std::string> buttonTitles() const {
        std::vector<std::string> titles;
        for (const auto& b : presenter->presented.back()->alert.buttons) titles.push_back(b.title);
        return titles;
    }

private:
    StatusMenu menu_;
};

TEST(StatusItem, ScreenRecordingPromptOnceAfterSixTenths) {
    MenuRig rig(false, false);
    rig.item->install(rig.session);  // a second install schedules nothing more
    // The two steps enclose the 0.6 second delay: nothing at 0.59, the alert by 0.61. A second
    // timer from the repeated install would show up as a second alert.
    rig.scheduler->advance(0.59);
    EXPECT_TRUE(rig.presenter->presented.empty());
    rig.scheduler->advance(0.02);
    ASSERT_EQ(rig.presenter->presented.size(), 1u);
    const auto& alert = rig.presenter->last().alert;
    EXPECT_EQ(alert.style, MenuAlertStyle::warning);
    EXPECT_EQ(alert.message, "Screen Recording permission needed");
    EXPECT_EQ(alert.informativeText,
              "Tavelo Host cannot stream this Mac's screen until it is enabled in System Settings \u25B8 Privacy & "
              "Security \u25B8 Screen & System Audio Recording. After enabling it, quit and reopen Tavelo Host.");
    EXPECT_EQ(rig.buttonTitles(), (std::vector<std::string>{"Open Screen Recording Settings", "Later"}));
    // 1000 is the first button, Open Screen Recording Settings. It both requests the permission
    // and opens the pane.
    rig.presenter->last().finish(1000);
    EXPECT_EQ(rig.session->calls, (std::vector<std::string>{"requestScreenRecordingPermission"}));
    EXPECT_EQ(rig.panes->opened, (std::vector<std::string>{"pane Screen Recording"}));
    rig.scheduler->advance(10);
    EXPECT_EQ(rig.presenter->presented.size(), 1u);
}

TEST(StatusItem, ScreenRecordingPromptSkippedWhenGrantedMeanwhileOrAlready) {
    MenuRig granted(false, true);
    // With the permission already granted nothing is scheduled at all, which is stricter than a
    // timer that fires and does nothing.
    EXPECT_EQ(granted.scheduler->pendingCount(), 0u);

    MenuRig rig(false, false);
    // Granted after install but before the delay ends, so the timer has to read the state again
    // when it fires.
    rig.session->state.screenRecordingGranted = true;
    rig.scheduler->advance(1);
    EXPECT_TRUE(rig.presenter->presented.empty());
}

TEST(StatusItem, ButtonReadsTheStateAfterTheChange) {
    MenuRig rig(true);
    EXPECT_EQ(rig.item->button()->toolTip, "Tavelo Host — 未连接");
    rig.session->change([](HostPublishedState& s) { s.connectedDevice = "Deck"; });
    // The tooltip is compared after the queue has run, because the button must reflect the state
    // as it is once the change is complete.
    rig.scheduler->runUntilIdle();
    EXPECT_EQ(rig.item->button()->toolTip, "Tavelo Host — 已连接");
}

TEST(StatusItem, NoSessionMeansAnEmptyMenuAndNoAlerts) {
    MenuRig rig;
    // Drops the rig's own reference. The menu being empty afterwards shows that the controller
    // does not keep the session alive, so each action has to cope with its absence.
    rig.session.reset();
    EXPECT_TRUE(rig.item->menuNeedsUpdate().items.empty());
    rig.item->showAudioDeviceSettings();
    rig.item->installMicrophoneDriver();
    rig.scheduler->runUntilIdle();
    EXPECT_TRUE(rig.presenter->presented.empty());
    rig.item->openAccessibilitySettings();  // the pane still opens
    EXPECT_EQ(rig.panes->opened, (std::vector<std::string>{"pane Accessibility"}));
}

TEST(MenuActions, SleepModeSelectionPassesOnlyKnownModes) {
    MenuRig rig;
    rig.choose({"Sleep & Lock", "Prevent Automatic Lock"});
    // None of these three values is accepted: "PreventSleep" with a capital P, an empty string and
    // no value. The single recorded call comes from the menu choice above.
    rig.item->selectSleepPreventionMode(std::string("PreventSleep"));
    rig.item->selectSleepPreventionMode(std::string(""));
    rig.item->selectSleepPreventionMode(std::nullopt);
    EXPECT_EQ(rig.session->calls, (std::vector<std::string>{"setSleepPreventionMode preventLock"}));
}

TEST(MenuActions, AudioDevicesAlertButtonsFollowTheDriver) {
    struct Case {
        MicrophoneMenuState state;
        bool chinese;
        std::vector<MenuAlertButton> buttons;
        std::string status;
    };
    // The four flags act in order. The first turns "not installed" into "installed" and adds
    // Uninstall; the second, when false on an installed driver, adds the not-loaded hint; the
    // third changes Reinstall to Update; the fourth disables the install and uninstall buttons but
    // leaves Sound Settings and Cancel usable. Uninstall is added at the end, so the first three
    // buttons keep their response numbers.
    const std::vector<Case> cases = {
        {{false, false, false, false}, false,
         {{"Install\u2026", true}, {"Sound Settings\u2026", true}, {"Cancel", true}}, "Status: not installed"},
        {{true, true, true, false}, false,
         {{"Update\u2026", true}, {"Sound Settings\u2026", true}, {"Cancel", true}, {"Uninstall\u2026", true}},
         "Status: installed"},
        {{true, false, false, false}, false,
         {{"Reinstall\u2026", true}, {"Sound Settings\u2026", true}, {"Cancel", true}, {"Uninstall\u2026", true}},
         "Status: installed, not loaded \u2014 reinstall or restart the Mac"},
        {{true, true, false, true}, false,
         {{"Reinstall\u2026", false}, {"Sound Settings\u2026", true}, {"Cancel", true}, {"Uninstall\u2026", false}},
         "Status: installed"},
        {{false, false, false, true}, true, {{"安装…", false}, {"声音设置…", true}, {"取消", true}}, "状态：未安装"},
        {{true, false, true, false}, true, {{"更新…", true}, {"声音设置…", true}, {"取消", true}, {"卸载…", true}},
         "状态：已安装，尚未加载（请重新安装或重启电脑）"},
    };
    for (const auto& c : cases) {
        // A new rig for each case keeps the count of presented alerts at one and lets the language
        // vary.
        MenuRig rig(c.chinese);
        rig.session->mic.state = c.state;
        rig.item->showAudioDeviceSettings();
        ASSERT_EQ(rig.presenter->presented.size(), 1u);
        const auto& alert = rig.presenter->last().alert;
        EXPECT_EQ(alert.message, c.chinese ? "Tavelo 虚拟音频设备" : "Tavelo Audio Devices");
        EXPECT_EQ(alert.informativeText, c.status);
        EXPECT_EQ(alert.buttons, c.buttons);
    }
}

TEST(MenuActions, ManageDevicesOpensTheAudioAlertOnTheNextTurn) {
    MenuRig rig;
    rig.choose({"Sound", "Manage Audio Devices\u2026"});
    // Choosing the item just queues the alert, so it opens after the menu's own handling is over;
    // calling showAudioDeviceSettings directly presents at once.
    EXPECT_TRUE(rig.presenter->presented.empty());
    rig.scheduler->runUntilIdle();
    ASSERT_EQ(rig.presenter->presented.size(), 1u);
    // 1001 is Sound Settings, the second button whether or not a driver is installed.
    rig.presenter->last().finish(1001);
    EXPECT_EQ(rig.panes->opened, (std::vector<std::string>{"pane Sound"}));
}

TEST(MenuActions, TheSoundEntryNamesItsSourceAsTheOwnerToTellWhileOpen) {
    MenuRig rig;
    // The Sound entry carries a source for updates while its submenu is open; Sleep & Lock has
    // none and stays as it was built.
    EXPECT_NE(rig.menuItem({"Sound"}).liveSubmenu, nullptr);
    EXPECT_EQ(rig.menuItem({"Sleep & Lock"}).liveSubmenu, nullptr);
}

TEST(MenuActions, DriverInstallChainAndResults) {
    MenuRig rig;
    rig.item->showAudioDeviceSettings();
    rig.presenter->last().finish(1000);
    EXPECT_EQ(rig.presenter->presented.size(), 1u);  // the confirmation waits for the next turn
    rig.scheduler->runUntilIdle();
    ASSERT_EQ(rig.presenter->presented.size(), 2u);
    EXPECT_EQ(rig.presenter->last().alert.style, MenuAlertStyle::informational);
    EXPECT_EQ(rig.presenter->last().alert.message, "Install Tavelo Audio Devices?");
    EXPECT_EQ(rig.buttonTitles(), (std::vector<std::string>{"Install", "Cancel"}));
    rig.presenter->last().finish(1000);
    // The confirmation's answer starts the install right away, with no further queue turn, unlike
    // the step from the first alert to the confirmation.
    ASSERT_EQ(rig.session->mic.calls, (std::vector<std::string>{"installDriver"}));

    // The administrator prompt was cancelled: nothing is shown.
    rig.session->mic.pending(MicDriverInstallerError::of(Kind::userCancelled));
    // The count stays at 2: the audio alert and the confirmation. Cancelling was the user's own
    // decision, so it is not reported as a failure.
    EXPECT_EQ(rig.presenter->presented.size(), 2u);

    // The second argument tells install from uninstall, and no error means success; together they
    // choose among the texts checked below.
    rig.item->presentMicrophoneDriverResult(std::nullopt, true);
    EXPECT_EQ(rig.presenter->last().alert.message, "Tavelo audio devices are installed");
    EXPECT_EQ(rig.buttonTitles(), (std::vector<std::string>{"OK"}));

    rig.item->presentMicrophoneDriverResult(std::nullopt, false);
    EXPECT_EQ(rig.presenter->last().alert.message, "Tavelo Microphone was uninstalled");
    EXPECT_EQ(rig.presenter->last().alert.informativeText, "");

    rig.item->presentMicrophoneDriverResult(MicDriverInstallerError::scriptFailed(3, "denied"), false);
    EXPECT_EQ(rig.presenter->last().alert.style, MenuAlertStyle::warning);
    EXPECT_EQ(rig.presenter->last().alert.message, "Could not uninstall Tavelo Microphone");
    // A script failure keeps its exit code and message in the text, here 3 and "denied".
    EXPECT_EQ(rig.presenter->last().alert.informativeText, "Could not change the audio driver (3: denied).");
}

TEST(MenuActions, DriverRemovalConfirmedInChineseReportsTheFailure) {
    MenuRig rig(true);
    rig.session->mic.state = {true, true, false, false};
    rig.item->showAudioDeviceSettings();
    // 1003 is Uninstall, the fourth button, which exists because the state above marks the driver
    // as installed.
    rig.presenter->last().finish(1003);
    rig.scheduler->runUntilIdle();
    EXPECT_EQ(rig.presenter->last().alert.message, "卸载 Tavelo 虚拟音频设备？");
    EXPECT_EQ(rig.presenter->last().alert.style, MenuAlertStyle::warning);
    rig.presenter->last().finish(1000);
    ASSERT_EQ(rig.session->mic.calls, (std::vector<std::string>{"uninstallDriver"}));
    // Calls the completion the fake kept from uninstallDriver, as if the removal had just ended.
    // Unlike a cancelled prompt, a refused authorization is shown.
    rig.session->mic.pending(MicDriverInstallerError::of(Kind::notAuthorized));
    EXPECT_EQ(rig.presenter->last().alert.message, "无法卸载“Tavelo 麦克风”");
    EXPECT_EQ(rig.presenter->last().alert.informativeText, "需要管理员密码才能更改音频驱动。");
    EXPECT_EQ(rig.buttonTitles(), (std::vector<std::string>{"好"}));

    // Cancel on the confirmation, and Escape on the first alert, do nothing.
    rig.item->showAudioDeviceSettings();
    // 0 is below the first button number, so it picks no action, and the driver calls stay at the
    // one from the earlier removal.
    rig.presenter->last().finish(0);
    rig.scheduler->runUntilIdle();
    EXPECT_EQ(rig.session->mic.calls.size(), 1u);
}

TEST(MenuActions, UpdateChannelConfirmation) {
    MenuRig rig;
    // Set before the first lookup, because the menu reads the key while it is being built.
    rig.optionHeld = true;
    // The channel already stored: nothing.
    rig.choose({"Software Update", "Update Channel: Stable", "Stable"});
    EXPECT_TRUE(rig.presenter->presented.empty());

    rig.choose({"Software Update", "Update Channel: Stable", "Public Beta"});
    ASSERT_EQ(rig.presenter->presented.size(), 1u);
    EXPECT_EQ(rig.presenter->last().alert.message, "Receive Public Beta Updates?");
    EXPECT_EQ(rig.presenter->last().alert.informativeText,
              "Beta releases may be less reliable. Installation still requires your confirmation.");
    EXPECT_EQ(rig.buttonTitles(), (std::vector<std::string>{"Switch Channel", "Cancel"}));
    // 1001 is Cancel. Nothing may be stored, and the next lookup still finds the entry under
    // "Update Channel: Stable".
    rig.presenter->last().finish(1001);
    EXPECT_TRUE(rig.settings->writes.empty());

    rig.update->start();
    rig.choose({"Software Update", "Update Channel: Stable", "Public Beta"});
    rig.presenter->last().finish(1000);
    EXPECT_EQ(rig.settings->writes, (std::vector<std::string>{"set TaveloHost.updateChannel=beta"}));
    // The list starts with "start", so neither choosing the current channel nor the cancelled
    // confirmation reached the updater. Confirming ends in a reset of the update cycle and a check
    // at once on the new channel.
    EXPECT_EQ(rig.updater->calls(), (std::vector<std::string>{"start", "clearFeedURLFromUserDefaults",
                                                              "resetUpdateCycle", "checkForUpdates"}));

    // Back to stable; a session that starts while the alert is open wins.
    rig.choose({"Software Update", "Update Channel: Public Beta", "Stable"});
    EXPECT_EQ(rig.presenter->last().alert.message, "Return to Stable Updates?");
    // The session begins between the question and the answer, so the controller has to check again
    // on confirmation; checking only before the alert would switch the channel in mid-session.
    rig.updater->inSession = true;
    rig.presenter->last().finish(1000);
    EXPECT_EQ(rig.update->updateChannel(), HostUpdateController::UpdateChannel::beta);
    // During a session the item does nothing at all.
    const size_t shown = rig.presenter->presented.size();
    // "stable" differs from the stored beta and would otherwise raise the confirmation, so the
    // running session is what stops it.
    rig.item->selectUpdateChannel(std::string("stable"));
    rig.item->selectUpdateChannel(std::string("Stable"));
    EXPECT_EQ(rig.presenter->presented.size(), shown);
}

TEST(MenuActions, UpdateChecksAndTheirSetting) {
    MenuRig rig;
    rig.choose({"Software Update", "Automatically Check for Updates"});
    EXPECT_TRUE(rig.updater->automaticChecks);
    // Looks the item up again, since the check mark is set while the menu is built and the earlier
    // copy would be out of date.
    EXPECT_TRUE(rig.menuItem({"Software Update", "Automatically Check for Updates"}).checked);
    rig.item->checkForUpdates();
    EXPECT_EQ(rig.updater->calls().back(), "checkForUpdates");
}

TEST(MenuActions, LoginToggleFollowsTheServiceStatus) {
    using Status = platform::LoginItemService::Status;
    MenuRig rig;
    // Waiting for approval counts as on, so the first choice unregisters. notFound counts as off,
    // so the second registers. The status is set by hand before each choice, so neither depends on
    // the other's result.
    rig.loginService->setStatus(Status::requiresApproval);
    rig.choose({"Start at Login"});
    rig.loginService->setStatus(Status::notFound);
    rig.choose({"Start at Login"});
    EXPECT_EQ(rig.loginService->calls(), (std::vector<std::string>{"unregister", "register"}));
    EXPECT_TRUE(rig.menuItem({"Start at Login"}).checked);
    rig.scheduler->runUntilIdle();
    // Alerts are deferred, so the queue has to run before their absence proves anything.
    EXPECT_TRUE(rig.presenter->presented.empty());
}

TEST(MenuActions, LoginToggleFailureAlertInBothLanguages) {
    for (const bool zh : {false, true}) {
        MenuRig rig(zh);
        // The failure text passes through unchanged in both languages; only the sentence around it
        // is translated.
        rig.loginService->registerFailure = platform::LoginItemService::Failure{"Permission denied"};
        rig.item->toggleStartAtLogin();
        EXPECT_TRUE(rig.presenter->presented.empty());  // after the menu has closed
        rig.scheduler->runUntilIdle();
        ASSERT_EQ(rig.presenter->presented.size(), 1u);
        const auto& alert = rig.presenter->last().alert;
        EXPECT_EQ(alert.style, MenuAlertStyle::warning);
        if (zh) {
            EXPECT_EQ(alert.message, "无法开启“登录时启动”");
            EXPECT_EQ(alert.informativeText, "Permission denied\n也可以在“系统设置 ▸ 通用 ▸ 登录项”中管理。");
            EXPECT_EQ(rig.buttonTitles(), (std::vector<std::string>{"打开登录项", "好"}));
        } else {
            EXPECT_EQ(alert.message, "Could not enable Start at Login");
            EXPECT_EQ(alert.informativeText,
                      "Permission denied\nYou can also manage it in System Settings \u25B8 General \u25B8 Login Items.");
            EXPECT_EQ(rig.buttonTitles(), (std::vector<std::string>{"Open Login Items", "OK"}));
        }
        // The first button leads to the system's login items. The dismissed failure must not set
        // the configured flag, or the first-run default would never be tried again.
        rig.presenter->last().finish(1000);
        EXPECT_EQ(rig.loginService->calls().back(), "openSystemSettingsLoginItems");
        EXPECT_FALSE(rig.settings->boolean(LoginItemController::configuredKey).has_value());
    }
    // The opposite direction needs a rig of its own whose service starts as enabled; only then
    // does the toggle try to unregister and reach unregisterFailure.
    MenuRig rig;
    rig.loginService->setStatus(platform::LoginItemService::Status::enabled);
    rig.loginService->unregisterFailure = platform::LoginItemService::Failure{"Busy"};
    rig.item->toggleStartAtLogin();
    rig.scheduler->runUntilIdle();
    EXPECT_EQ(rig.presenter->last().alert.message, "Could not disable Start at Login");
}

TEST(MenuActions, WindowPanesFeedbackAndQuit) {
    MenuRig rig;
    rig.choose({"Show Window"});
    rig.choose({"Send Feedback\u2026"});
    rig.choose({"Quit Tavelo Host"});
    rig.item->showWindowRequested();
    rig.item->openScreenRecordingSettings();
    // The fake shell just records "terminate", so the test goes on and the later showWindow call
    // still lands in the list.
    EXPECT_EQ(rig.shell->calls, (std::vector<std::string>{"showWindow", "terminate", "showWindow"}));
    EXPECT_EQ(rig.panes->opened, (std::vector<std::string>{"url https://tavelo.invalid/feedback",
                                                           "pane Screen Recording"}));
    // Opening the Screen Recording pane also requests the permission, while the window, feedback
    // and quit items make no session call.
    EXPECT_EQ(rig.session->calls, (std::vector<std::string>{"requestScreenRecordingPermission"}));
}

TEST(MenuActions, DeckNoticeOpensTheWindowAndThePane) {
    MenuRig rig;
    // Calling an empty std::function throws, so the test stops here if install did not set the
    // handler.
    ASSERT_TRUE(rig.session->settingsHandler);
    rig.session->settingsHandler(HostNoticeCode::accessibilityPermissionMissing);
    // Both notices bring up the window, but this one concerns no permission, so it adds no request
    // and opens no pane.
    rig.session->settingsHandler(HostNoticeCode::encoderRestarted);
    EXPECT_EQ(rig.shell->calls, (std::vector<std::string>{"showWindow", "showWindow"}));
    EXPECT_EQ(rig.session->calls, (std::vector<std::string>{"requestAccessibilityPermission"}));
    EXPECT_EQ(rig.panes->opened, (std::vector<std::string>{"pane Accessibility"}));
}

}  // namespace
}  // namespace tavelo::host
