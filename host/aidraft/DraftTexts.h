/*
 * Keeps the user-facing sentences of the draft bridge as compile-time constants, so a wording is
 * changed in one place.
 */
#pragma once

#include <string_view>

// The AI draft bridge speaks Simplified Chinese only.
namespace tavelo::host::draft_text {

inline constexpr std::string_view badReference = "请填写已有 Codex 任务的 UUID，或 codex://threads/任务 UUID 链接。";
// The 256 is plain text, not derived from CodexDraftConfiguration::maximumTaskNameBytes. Change
// both together, or the message names a different limit.
inline constexpr std::string_view badTaskName = "请填写有效的任务名称（最多 256 字节）。";
inline constexpr std::string_view unsafeFile = "AI 设置文件必须由当前用户拥有，并只允许本人读写。";
inline constexpr std::string_view invalidSettings = "AI 草稿设置无效，请重新配置。";
inline constexpr std::string_view unsafeFolder = "AI 设置目录不安全，请检查所有者和写入权限。";
inline constexpr std::string_view cannotCreate = "无法创建私有 AI 设置文件。";
inline constexpr std::string_view cannotSave = "无法保存 AI 设置文件。";
inline constexpr std::string_view badDraft = "草稿不能为空，也不能超过 8192 字节。";
inline constexpr std::string_view cannotBuildLink = "无法生成 Codex 草稿链接。";
inline constexpr std::string_view appMissing =
    "未找到支持 Codex 草稿链接的桌面 App，请先在这台 Mac 安装或更新 Codex。";

}  // namespace tavelo::host::draft_text
