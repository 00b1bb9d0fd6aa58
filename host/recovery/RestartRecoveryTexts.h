/*
 * Holds the sheet's fixed wording as compile-time constants, each a single object shared by every
 * file that includes it.
 */
#pragma once

#include <string_view>

// The restart-recovery sheet speaks Simplified Chinese only.
namespace tavelo::host::recovery_text {

inline constexpr std::string_view title = "重启恢复设置";
inline constexpr std::string_view done = "完成";
inline constexpr std::string_view supportRow = "启动磁盘解锁";
inline constexpr std::string_view supported = "系统支持 SSH 解锁";
// Names the same limits that supportsStartupUnlock() tests, so the two must change together.
inline constexpr std::string_view notSupported = "需要 Apple 芯片和 macOS 26 或更高版本";
inline constexpr std::string_view fileVaultRow = "FileVault";
// The initial value of the FileVault row; it stays until a first probe result is stored.
inline constexpr std::string_view fileVaultChecking = "正在检查";
inline constexpr std::string_view fileVaultOn = "已开启";
inline constexpr std::string_view fileVaultOff = "未开启";
inline constexpr std::string_view fileVaultUnknown = "请在系统设置中检查";
inline constexpr std::string_view userRow = "登录用户";
inline constexpr std::string_view loginSwitch = "登录后自动启动 Tavelo Host";
inline constexpr std::string_view addressField = "启动时可访问的地址";
inline constexpr std::string_view sharingButton = "打开系统共享设置";
inline constexpr std::string_view explanation =
    "需在系统共享设置中开启远程登录，并允许此用户访问。建议接入有线网络；公网使用需有路由器 VPN 或独立网关。";
inline constexpr std::string_view keyHeading = "电脑身份";
inline constexpr std::string_view noKeys = "未找到可用的 SSH 公钥，请开启远程登录后刷新。";
inline constexpr std::string_view refreshButton = "刷新";
inline constexpr std::string_view copyButton = "复制启动解锁配置";
// Makes a promise about the profile's content, so check it again whenever copyProfile() passes
// another field.
inline constexpr std::string_view copied = "已复制。配置不包含密码或私钥。";
inline constexpr std::string_view copyFailed = "复制失败，请重试。";
// Shown for any ValidationError from encoded(), not just one about the address.
inline constexpr std::string_view checkAddress = "请检查电脑地址。";
// Appears in the copy status line, replacing any earlier copy message.
inline constexpr std::string_view loginItemFailed = "登录项设置未成功，请在系统设置中检查。";
inline constexpr std::string_view instructions =
    "在 iPad 或 iPhone 已保存电脑的菜单中打开“启动解锁”，导入此配置。密码仅在解锁时输入。若解锁后仍停在登录窗口，需要系统屏幕共享或现场登录。";

}  // namespace tavelo::host::recovery_text
