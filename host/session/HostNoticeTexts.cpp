/*
 * Holds the user-facing wording about missing macOS permissions and the fixed names that enum
 * values get in log lines. The functions share no state: a caller settles the language once, for
 * instance through prefersChinese, and passes the flag on. HostNotices compares a notice's text
 * with the last one sent for its code, so a change of wording, language or host name makes a
 * notice count as new.
 */
#include "host/session/HostNoticeTexts.h"

namespace tavelo {

// Later entries are ignored: {"en-US", "zh-Hans"} gives English, while {"zh-Hant-TW"} gives the
// same Chinese text as "zh-Hans". The empty check must stay first, since front() on an empty
// vector is undefined.
bool prefersChinese(const std::vector<std::string>& preferredLanguages) {
    return !preferredLanguages.empty() && preferredLanguages.front().starts_with("zh");
}

std::string screenRecordingNoticeText(const std::string& hostName, bool chinese) {
    if (chinese) {
        return hostName +
               " 缺少“屏幕录制”权限，无法采集画面。请在 Mac 上打开“系统设置 ▸ 隐私与安全性 ▸ 屏幕与系统音频录制”，"
               "勾选 Tavelo Host，然后退出并重新打开 Tavelo Host。";
    }
    return hostName +
           " has no Screen Recording permission, so its screen cannot be captured. On the Mac, open System Settings "
           "▸ Privacy & Security ▸ Screen & System Audio Recording, enable Tavelo Host, then quit and reopen Tavelo "
           "Host.";
}

std::string accessibilityNoticeText(const std::string& hostName, bool chinese) {
    if (chinese) {
        return hostName +
               " 缺少“辅助功能”权限，键盘和触控板输入不会生效。请在 Mac 上打开“系统设置 ▸ 隐私与安全性 ▸ 辅助功能”，"
               "勾选 Tavelo Host。";
    }
    return hostName +
           " has no Accessibility permission, so keyboard and trackpad input has no effect. On the Mac, open System "
           "Settings ▸ Privacy & Security ▸ Accessibility and enable Tavelo Host.";
}

std::string inputWithoutAccessibilityStatus() {
    return "Warning: Input is arriving but Accessibility is OFF \u2014 enable TaveloHost in System Settings \u25B8 "
           "Privacy & Security \u25B8 Accessibility (no relaunch needed).";
}

std::string accessibilityNeededStatus() {
    return "Accessibility permission needed — grant TaveloHost in System Settings ▸ Privacy & Security ▸ "
           "Accessibility.";
}

std::string screenRecordingNeededStatus(bool chinese) {
    if (chinese) {
        return "需要“屏幕录制”权限——请在“系统设置 ▸ 隐私与安全性 ▸ 屏幕与系统音频录制”中勾选 Tavelo Host，"
               "然后退出并重新打开 Tavelo Host。";
    }
    return "Screen Recording permission needed — enable Tavelo Host in System Settings ▸ Privacy & Security ▸ "
           "Screen & System Audio Recording, then quit and reopen Tavelo Host.";
}

// The switch has no default, so compilers that warn about unhandled enumerators can point out a
// newly added code. A value outside the enumerators, such as one cast from a number, falls through
// to "generic". The view refers to a string literal and therefore stays valid for the whole run.
std::string_view caseName(HostNoticeCode code) {
    switch (code) {
        case HostNoticeCode::generic: return "generic";
        case HostNoticeCode::screenRecordingPermissionMissing: return "screenRecordingPermissionMissing";
        case HostNoticeCode::accessibilityPermissionMissing: return "accessibilityPermissionMissing";
        case HostNoticeCode::inputBlockedByElevatedWindow: return "inputBlockedByElevatedWindow";
        case HostNoticeCode::movedToConsole: return "movedToConsole";
        case HostNoticeCode::capturingRdpSession: return "capturingRdpSession";
        case HostNoticeCode::encoderRestarted: return "encoderRestarted";
        case HostNoticeCode::captureBackendDegraded: return "captureBackendDegraded";
        case HostNoticeCode::audioUnavailable: return "audioUnavailable";
    }
    return "generic";
}

std::string_view caseName(HostNoticeSeverity severity) {
    switch (severity) {
        case HostNoticeSeverity::info: return "info";
        case HostNoticeSeverity::warning: return "warning";
        case HostNoticeSeverity::error: return "error";
    }
    return "info";
}

// An unknown action is named "none" here, so the log line in HostNotices::handleDeckAction can't
// tell it from a real none.
std::string_view caseName(HostNoticeAction action) {
    switch (action) {
        case HostNoticeAction::none: return "none";
        case HostNoticeAction::moveToConsole: return "moveToConsole";
        case HostNoticeAction::openHostSettings: return "openHostSettings";
    }
    return "none";
}

}  // namespace tavelo
