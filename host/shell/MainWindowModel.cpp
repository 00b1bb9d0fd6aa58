/*
 * Turns the published host state, the view's copy status and the language choice into a plain
 * model of the main window. buildMainWindow keeps nothing between calls, so a change shows only
 * when the model is built again. A connected device switches the connection label and the pairing
 * texts together, and each missing permission adds one warning. The copy button follows
 * remotePairingInfo, so it is enabled just when there is something to copy.
 */
#include "host/shell/MainWindowModel.h"

namespace tavelo::host {

std::optional<RemotePairingInfo> remotePairingInfo(const HostShellState& state) {
    // state.published is dereferenced without a check, so callers must have set it. Whether the
    // three values make usable pairing details is left to make(), whose empty result passes
    // straight through.
    return RemotePairingInfo::make(state.hostName, state.hostFingerprint, state.published->relayCode);
}

namespace {

PermissionWarningModel screenRecordingWarning(HostText text) {
    PermissionWarningModel w;
    w.kind = PermissionWarningKind::screenRecording;
    w.symbol = "exclamationmark.shield";
    w.tint = ShellTint::red;
    w.fillOpacity = 0.1;
    if (text.usesChinese) {
        w.title = "需要“屏幕录制”权限";
        w.detail =
            "请在“系统设置 → 隐私与安全性 → 屏幕与系统音频录制”中勾选 Tavelo Host，才能串流画面；勾选后退出并重新打开 "
            "Tavelo Host。";
        w.button = "打开屏幕录制设置";
    } else {
        w.title = "Screen Recording permission needed";
        w.detail =
            "Enable Tavelo Host in System Settings → Privacy & Security → Screen & System Audio Recording so it can "
            "stream the screen, then quit and reopen Tavelo Host.";
        w.button = "Open Screen Recording Settings";
    }
    return w;
}

PermissionWarningModel accessibilityWarning() {
    PermissionWarningModel w;
    w.kind = PermissionWarningKind::accessibility;
    w.symbol = "exclamationmark.shield";
    w.tint = ShellTint::orange;
    w.fillOpacity = 0.12;
    w.title = "Accessibility permission needed";
    w.detail =
        "Grant Tavelo Host access in System Settings → Privacy & Security → Accessibility so it can control the "
        "keyboard and trackpad.";
    w.button = "Open Accessibility Settings";
    return w;
}

}  // namespace

MainWindowModel buildMainWindow(const HostShellState& state, const MainWindowViewState& view, HostText text) {
    const HostPublishedState& p = *state.published;
    // Presence alone counts: a device with an empty name is still connected.
    const bool connected = p.connectedDevice.has_value();
    MainWindowModel m;
    // The internet is named only once the relay holds the registration.
    const char* waiting = p.relayRegistration == RelayRegistration::notRegistered ? "等待设备连接 · 局域网"
                                                                                  : "等待设备连接 · 局域网与互联网均可用";
    // The device name is read only on the connected branch, where it is known to exist; "iPad"
    // gives "已连接 · iPad".
    m.connection = connected ? ShellLabel{"checkmark.circle.fill", "已连接 · " + *p.connectedDevice, ShellTint::green}
                             : ShellLabel{"circle.fill", waiting, ShellTint::orange};
    m.statusLine = p.statusText;
    m.pinTitle = connected ? "新设备局域网配对码" : "在设备上输入配对码";
    m.pin = p.pin;
    // The 5 tries and 60 seconds are only words here; nothing in this function counts attempts or
    // times a lock.
    m.pinExplanation = connected ? "当前连接保持不变，可继续配对其他设备" : "配对成功后更换；输错 5 次锁定 60 秒";
    // An empty code means none has been published yet, so the row shows a placeholder instead of a
    // blank.
    m.codeRow = {"互联网连接码", p.relayCode.empty() ? "正在生成…" : p.relayCode};
    m.macIDRow = {"Mac ID", state.hostFingerprint};
    // Any other copy status leaves copyFeedback as the model's default.
    if (view.connectionInfoCopyStatus == ConnectionInfoCopyStatus::copied) {
        m.copyFeedback =
            ShellLabel{"checkmark.circle.fill", "已复制连接信息，可在 iPad/iPhone 上整段粘贴", ShellTint::green};
    } else if (view.connectionInfoCopyStatus == ConnectionInfoCopyStatus::failed) {
        m.copyFeedback =
            ShellLabel{"exclamationmark.circle.fill", "复制失败，请手动复制 Host ID 和连接码", ShellTint::red};
    }
    m.copyButton = "复制连接信息";
    m.copyEnabled = remotePairingInfo(state).has_value();
    // The order of these two checks is the order of the warnings: with both permissions missing,
    // screen recording comes first, and with both granted nothing is added.
    if (!p.screenRecordingGranted) m.warnings.push_back(screenRecordingWarning(text));
    if (!p.accessibilityGranted) m.warnings.push_back(accessibilityWarning());
    m.pairedDevicesButton = {"checkmark.shield", "已配对设备…", ShellTint::primary};
    m.restartRecoveryButton = {"arrow.clockwise.circle", "重启恢复…", ShellTint::primary};
    m.feedbackTooltip = "反馈意见";
    return m;
}

}  // namespace tavelo::host
