// The main window as a model: each state of the controller and each language.
#include <gtest/gtest.h>

#include "host/shell/MainWindowModel.h"

namespace tavelo::host {
namespace {

// The same text has to come back unchanged in the Mac ID row and in the Host ID line of the copied
// info.
constexpr const char* kFingerprint = "ba7816bf8f01cfea";

// Applies the change to a freshly made state before it is handed over, so tests share nothing. The
// host name and fingerprint are set in any case; a test that needs a bad one overwrites it on the
// result.
HostShellState stateWith(const std::function<void(HostPublishedState&)>& change) {
    HostShellState s;
    auto p = std::make_shared<HostPublishedState>();
    change(*p);
    s.published = p;
    // The double space is deliberate: the copied connection info must carry the name as "Studio
    // Mac" with one space.
    s.hostName = "Studio  Mac";
    s.hostFingerprint = kFingerprint;
    return s;
}

// Leaves connectedDevice alone, so this is a host that runs and waits. Tests call it first and
// then override single fields.
void started(HostPublishedState& p) {
    p.pin = "482913";
    p.statusText = "Waiting for a deck";
    p.relayCode = "ABCDE-12345";
    p.accessibilityGranted = true;
    p.screenRecordingGranted = true;
}

TEST(MainWindowModel, BeforeStartShowsThePlaceholdersAndDisablesCopy) {
    // One set of expectations serves both languages, because these texts stay the same whatever
    // the language flag says.
    for (bool chinese : {false, true}) {
        const auto m = buildMainWindow(stateWith([](auto&) {}), {}, HostText{chinese});
        EXPECT_EQ(m.title, "Tavelo Host");
        EXPECT_EQ(m.pin, "------");
        EXPECT_EQ(m.statusLine, "Starting\u2026");
        EXPECT_EQ(m.codeRow, (HostValueRow{"互联网连接码", "正在生成…"}));
        EXPECT_EQ(m.macIDRow, (HostValueRow{"Mac ID", kFingerprint}));
        // The fingerprint is already there, but without a relay code there is nothing complete to
        // copy.
        EXPECT_FALSE(m.copyEnabled);
        EXPECT_EQ(m.copyButton, "复制连接信息");
        EXPECT_EQ(m.connection, (ShellLabel{"circle.fill", "等待设备连接 · 局域网与互联网均可用", ShellTint::orange}));
        EXPECT_EQ(m.pinTitle, "在设备上输入配对码");
        EXPECT_EQ(m.pinExplanation, "配对成功后更换；输错 5 次锁定 60 秒");
        EXPECT_FALSE(m.copyFeedback);
        EXPECT_EQ(m.pairedDevicesButton.text, "已配对设备…");
        EXPECT_EQ(m.restartRecoveryButton.text, "重启恢复…");
        EXPECT_EQ(m.feedbackTooltip, "反馈意见");
        // Both permissions start missing here: both cards, Screen Recording first.
        ASSERT_EQ(m.warnings.size(), 2u);
        EXPECT_EQ(m.warnings[0].kind, PermissionWarningKind::screenRecording);
        EXPECT_EQ(m.warnings[1].kind, PermissionWarningKind::accessibility);
    }
}

TEST(MainWindowModel, StartedAndConnected) {
    const auto waiting = buildMainWindow(stateWith(started), {}, HostText{false});
    EXPECT_EQ(waiting.pin, "482913");
    EXPECT_EQ(waiting.codeRow.value, "ABCDE-12345");
    EXPECT_TRUE(waiting.copyEnabled);
    EXPECT_TRUE(waiting.warnings.empty());

    // started has to run first: only the device differs from the waiting case, so each changed
    // text below comes from the connection.
    const auto connected = buildMainWindow(stateWith([](auto& p) {
                                               started(p);
                                               p.connectedDevice = "Kitchen iPad";
                                           }),
                                           {}, HostText{false});
    EXPECT_EQ(connected.connection, (ShellLabel{"checkmark.circle.fill", "已连接 · Kitchen iPad", ShellTint::green}));
    EXPECT_EQ(connected.pinTitle, "新设备局域网配对码");
    EXPECT_EQ(connected.pinExplanation, "当前连接保持不变，可继续配对其他设备");
    // The PIN stays visible while a device is connected, since further devices can still be paired
    // with it.
    EXPECT_EQ(connected.pin, "482913");
}

TEST(MainWindowModel, PermissionWarningsByLanguage) {
    struct Case {
        bool screen, accessibility, chinese;
        std::vector<std::string> titles;
        std::vector<std::string> buttons;
    };
    // Only the Screen Recording card follows the language. The Accessibility card is in English
    // either way, so with both permissions missing in Chinese the list mixes the two, with Screen
    // Recording first.
    const std::vector<Case> cases = {
        {false, true, true, {"需要“屏幕录制”权限"}, {"打开屏幕录制设置"}},
        {false, true, false, {"Screen Recording permission needed"}, {"Open Screen Recording Settings"}},
        {true, false, true, {"Accessibility permission needed"}, {"Open Accessibility Settings"}},
        {true, false, false, {"Accessibility permission needed"}, {"Open Accessibility Settings"}},
        {false,
         false,
         true,
         {"需要“屏幕录制”权限", "Accessibility permission needed"},
         {"打开屏幕录制设置", "Open Accessibility Settings"}},
        {true, true, true, {}, {}},
    };
    for (const auto& c : cases) {
        const auto m = buildMainWindow(stateWith([&](auto& p) {
                                           started(p);
                                           p.screenRecordingGranted = c.screen;
                                           p.accessibilityGranted = c.accessibility;
                                       }),
                                       {}, HostText{c.chinese});
        std::vector<std::string> titles, buttons;
        for (const auto& w : m.warnings) {
            titles.push_back(w.title);
            buttons.push_back(w.button);
        }
        // On a mismatch the three flags print as digits: 011 is the first case, with just Screen
        // Recording missing and Chinese on.
        EXPECT_EQ(titles, c.titles) << c.screen << c.accessibility << c.chinese;
        EXPECT_EQ(buttons, c.buttons);
    }
    const auto zh = buildMainWindow(stateWith([](auto& p) { started(p); p.screenRecordingGranted = false; }), {},
                                    HostText{true});
    EXPECT_EQ(zh.warnings[0].detail,
              "请在“系统设置 → 隐私与安全性 → 屏幕与系统音频录制”中勾选 Tavelo Host，才能串流画面；勾选后退出并重新打开 Tavelo Host。");
    EXPECT_EQ(zh.warnings[0].tint, ShellTint::red);
    EXPECT_DOUBLE_EQ(zh.warnings[0].fillOpacity, 0.1);
    // Both permissions are withdrawn so that the Accessibility card exists at index 1; with one
    // missing the list would hold a single card.
    const auto en = buildMainWindow(stateWith([](auto& p) { started(p); p.screenRecordingGranted = false; p.accessibilityGranted = false; }), {},
                                    HostText{false});
    EXPECT_EQ(en.warnings[0].detail,
              "Enable Tavelo Host in System Settings → Privacy & Security → Screen & System Audio Recording so it can "
              "stream the screen, then quit and reopen Tavelo Host.");
    EXPECT_EQ(en.warnings[1].detail,
              "Grant Tavelo Host access in System Settings → Privacy & Security → Accessibility so it can control the "
              "keyboard and trackpad.");
    EXPECT_EQ(en.warnings[1].tint, ShellTint::orange);
    EXPECT_DOUBLE_EQ(en.warnings[1].fillOpacity, 0.12);
}

TEST(MainWindowModel, CopyFeedbackLines) {
    MainWindowViewState view;
    view.connectionInfoCopyStatus = ConnectionInfoCopyStatus::copied;
    EXPECT_EQ(buildMainWindow(stateWith(started), view, {}).copyFeedback,
              (ShellLabel{"checkmark.circle.fill", "已复制连接信息，可在 iPad/iPhone 上整段粘贴", ShellTint::green}));
    // The same view is reused: the feedback depends on the current status alone, so failed
    // replaces the copied line and nothing has to be reset.
    view.connectionInfoCopyStatus = ConnectionInfoCopyStatus::failed;
    EXPECT_EQ(buildMainWindow(stateWith(started), view, {}).copyFeedback,
              (ShellLabel{"exclamationmark.circle.fill", "复制失败，请手动复制 Host ID 和连接码", ShellTint::red}));
}

TEST(MainWindowModel, ConnectionInfoNeedsACodeAndAFingerprint) {
    // Here the fingerprint is good and the code is missing; the next case has the code and a bad
    // fingerprint. Each condition is thus shown to block the info by itself.
    EXPECT_FALSE(remotePairingInfo(stateWith([](auto&) {})));
    auto bad = stateWith(started);
    bad.hostFingerprint = "not hex";
    EXPECT_FALSE(remotePairingInfo(bad));
    // The button has to follow the same rule as remotePairingInfo, or it would offer a copy that
    // can't be made.
    EXPECT_FALSE(buildMainWindow(bad, {}, {}).copyEnabled);
    EXPECT_EQ(remotePairingInfo(stateWith(started))->clipboardText(),
              "Tavelo\nName: Studio Mac\nHost ID: ba7816bf8f01cfea\nCode: ABCDE-12345");
}

// Later entries are not consulted: "en-US" before "zh-Hans" gives English, and so does "ja",
// although it is neither language. The match is on a lower-case "zh" start, so "ZH-cn" fails, and
// an empty list means not Chinese.
TEST(HostText, FirstPreferredLanguageDecides) {
    EXPECT_TRUE(HostText::prefersChinese({"zh-Hans-CN"}));
    EXPECT_TRUE(HostText::prefersChinese({"zh-TW", "en"}));
    EXPECT_FALSE(HostText::prefersChinese({"en-US", "zh-Hans"}));
    EXPECT_FALSE(HostText::prefersChinese({"ja", "zh-Hans"}));
    EXPECT_FALSE(HostText::prefersChinese({"ZH-cn"}));
    EXPECT_FALSE(HostText::prefersChinese({}));
}

}  // namespace
}  // namespace tavelo::host
