/*
 * Builds the texts, styles and buttons of the menu-bar item's alerts as plain MenuAlert values, in
 * Chinese or English. Nothing is shown from here: the callers hand the value to a
 * MenuAlertPresenter and get back 1000 plus the index of the pressed button. The order of the
 * buttons is therefore a contract with the callers' completions, and a moved button changes what a
 * press does. The functions keep no state between calls and depend on their arguments alone.
 */
#include "host/shell/MenuAlerts.h"

namespace tavelo::host::menu_alerts {

namespace {
// Both texts are literals, so the returned pointer stays valid for the whole run and the caller's
// std::string makes its own copy.
const char* pick(bool chinese, const char* zh, const char* en) { return chinese ? zh : en; }
}  // namespace

MenuAlert screenRecordingPrompt(bool zh) {
    return MenuAlert{
        MenuAlertStyle::warning,
        pick(zh, "需要“屏幕录制”权限", "Screen Recording permission needed"),
        pick(zh,
             "在“系统设置 ▸ 隐私与安全性 ▸ 屏幕与系统音频录制”中勾选 Tavelo Host 之前，无法串流这台 Mac 的画面。勾选后请退出并重新打开 Tavelo Host。",
             "Tavelo Host cannot stream this Mac's screen until it is enabled in System Settings \u25B8 Privacy & "
             "Security \u25B8 Screen & System Audio Recording. After enabling it, quit and reopen Tavelo Host."),
        {{pick(zh, "打开屏幕录制设置", "Open Screen Recording Settings")}, {pick(zh, "稍后", "Later")}}};
}

// The style stays `standard` in both directions. Switching is the first button, and
// selectUpdateChannel acts on response 1000 alone.
MenuAlert updateChannelConfirmation(bool toBeta, bool zh) {
    MenuAlert alert;
    if (toBeta) {
        alert.message = pick(zh, "接收公测版更新？", "Receive Public Beta Updates?");
        alert.informativeText = pick(zh, "公测版可能存在未发现的问题。下载后仍由你确认安装。",
                                     "Beta releases may be less reliable. Installation still requires your "
                                     "confirmation.");
    } else {
        alert.message = pick(zh, "恢复稳定版更新？", "Return to Stable Updates?");
        alert.informativeText = pick(zh, "已安装的版本将保留，之后只接收构建号更高的稳定版。",
                                     "The installed version stays in place until a newer stable release is "
                                     "available.");
    }
    alert.buttons = {{pick(zh, "切换通道", "Switch Channel")}, {pick(zh, "取消", "Cancel")}};
    return alert;
}

// The order of the tests matters. A live virtual microphone reads as installed whatever
// driverInstalled says, so the last line is reached only by a driver that is installed but not
// live.
std::string driverStatusLine(const MicrophoneMenuState& state, bool zh) {
    if (state.virtualMicrophoneLive) return pick(zh, "状态：已安装", "Status: installed");
    if (!state.driverInstalled) return pick(zh, "状态：未安装", "Status: not installed");
    return pick(zh, "状态：已安装，尚未加载（请重新安装或重启电脑）",
                "Status: installed, not loaded \u2014 reinstall or restart the Mac");
}

MenuAlert audioDevices(const MicrophoneMenuState& state, bool zh) {
    MenuAlert alert;
    alert.message = pick(zh, "Tavelo 虚拟音频设备", "Tavelo Audio Devices");
    alert.informativeText = driverStatusLine(state, zh);
    // A missing driver is tested first, so driverNeedsUpdate counts only for an installed one.
    // Installed with an update due gives "Update…", and installed without one gives "Reinstall…".
    const char* first = !state.driverInstalled   ? pick(zh, "安装…", "Install\u2026")
                        : state.driverNeedsUpdate ? pick(zh, "更新…", "Update\u2026")
                                                  : pick(zh, "重新安装…", "Reinstall\u2026");
    // Disabled while an installation is running, as is Uninstall below. Sound Settings and Cancel
    // stay enabled.
    alert.buttons.push_back({first, !state.installing});
    alert.buttons.push_back({pick(zh, "声音设置…", "Sound Settings\u2026")});
    alert.buttons.push_back({pick(zh, "取消", "Cancel")});
    // Added last because it is optional: the three buttons before it keep responses 1000 to 1002
    // whether or not it is there, and this one is 1003.
    if (state.driverInstalled) alert.buttons.push_back({pick(zh, "卸载…", "Uninstall\u2026"), !state.installing});
    return alert;
}

// The confirming button comes first in both directions, so changeMicrophoneDriver can test for
// response 1000 without knowing which text was shown.
MenuAlert driverConfirmation(bool install, bool zh) {
    MenuAlert alert;
    if (install) {
        alert.style = MenuAlertStyle::informational;
        alert.message = pick(zh, "安装 Tavelo 虚拟音频设备？", "Install Tavelo Audio Devices?");
        alert.informativeText = pick(
            zh,
            "添加 Tavelo 麦克风（接收 iPad/iPhone 声音）和 Tavelo 扬声器（向 iPad/iPhone 传声）。macOS 会要求输入管理员密码，电脑声音会中断片刻。Typeless 请使用系统默认麦克风，并将快捷键设为点按开始、再点结束。",
            "Adds Tavelo Microphone (input from iPad/iPhone) and Tavelo Speaker (output to iPad/iPhone). macOS "
            "asks for an administrator password and audio pauses briefly. For Typeless, choose the system default "
            "microphone and tap-to-toggle shortcut mode.");
        alert.buttons = {{pick(zh, "安装", "Install")}, {pick(zh, "取消", "Cancel")}};
    } else {
        alert.style = MenuAlertStyle::warning;
        alert.message = pick(zh, "卸载 Tavelo 虚拟音频设备？", "Uninstall Tavelo Audio Devices?");
        alert.informativeText = pick(
            zh, "卸载后，这台 Mac 上的会议软件和语音输入工具将听不到 iPad 的声音。macOS 会要求输入管理员密码，电脑的声音会中断片刻。",
            "Meeting apps and dictation tools on this Mac will no longer hear the iPad. macOS asks for an "
            "administrator password, and the Mac's sound stops for a moment.");
        alert.buttons = {{pick(zh, "卸载", "Uninstall")}, {pick(zh, "取消", "Cancel")}};
    }
    return alert;
}

// `installed` tells which operation was attempted, not whether it worked; success is the absence
// of `error`. A true value with an error gives "Could not install", and a false value without one
// gives the uninstalled message.
std::optional<MenuAlert> driverResult(const std::optional<MicDriverInstallerError>& error, bool installed, bool zh) {
    // A cancellation is the user's own choice, so the caller gets no alert to show.
    if (error && error->kind == MicDriverInstallerError::Kind::userCancelled) return std::nullopt;
    MenuAlert alert;
    if (!error && installed) {
        alert.style = MenuAlertStyle::informational;
        alert.message = pick(zh, "Tavelo 虚拟音频设备已安装", "Tavelo audio devices are installed");
        alert.informativeText = pick(
            zh,
            "系统设置 → 声音中，输入列表可选 Tavelo 麦克风，输出列表可选 Tavelo Speaker。只有系统输出选择它，且 iPad 已开启“作为 Mac 扬声器”时才传声。Typeless 使用系统默认输入和点按切换。",
            "Sound Settings lists Tavelo Microphone under Input and Tavelo Speaker under Output. Audio streams "
            "only while Tavelo Speaker is the system output and the iPad's speaker switch is on. For Typeless use "
            "the system default input and tap-to-toggle.");
    } else if (!error) {
        alert.style = MenuAlertStyle::informational;
        // The informative text stays empty after a removal.
        alert.message = pick(zh, "“Tavelo 麦克风”已卸载", "Tavelo Microphone was uninstalled");
    } else {
        alert.style = MenuAlertStyle::warning;
        alert.message = installed ? pick(zh, "无法安装“Tavelo 麦克风”", "Could not install Tavelo Microphone")
                                  : pick(zh, "无法卸载“Tavelo 麦克风”", "Could not uninstall Tavelo Microphone");
        // `error` holds a value here, since both cases without one were taken by the branches
        // above.
        alert.informativeText = error->description(zh);
    }
    alert.buttons = {{pick(zh, "好", "OK")}};
    return alert;
}

// `enabling` is the direction that was attempted, not the present state of the login item.
MenuAlert loginItemFailure(bool enabling, const std::string& description, bool zh) {
    MenuAlert alert;
    alert.style = MenuAlertStyle::warning;
    alert.message = enabling ? pick(zh, "无法开启“登录时启动”", "Could not enable Start at Login")
                             : pick(zh, "无法关闭“登录时启动”", "Could not disable Start at Login");
    // The system's description comes first on its own line, followed by the hint on where to
    // change the setting by hand.
    alert.informativeText = description + "\n" +
                            pick(zh, "也可以在“系统设置 ▸ 通用 ▸ 登录项”中管理。",
                                 "You can also manage it in System Settings \u25B8 General \u25B8 Login Items.");
    // Opening the settings is the first button, the response that toggleStartAtLogin acts on. OK
    // merely closes the alert.
    alert.buttons = {{pick(zh, "打开登录项", "Open Login Items")}, {pick(zh, "好", "OK")}};
    return alert;
}

}  // namespace tavelo::host::menu_alerts
