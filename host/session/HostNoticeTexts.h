#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/wire/HostNoticeMessages.h"

namespace tavelo {

// The language rule of user texts: Chinese when the first preferred language
// begins with "zh" (case-sensitive), English otherwise and for an empty list.
bool prefersChinese(const std::vector<std::string>& preferredLanguages);

// The permission notices for the deck, each starting with the computer's name.
std::string screenRecordingNoticeText(const std::string& hostName, bool chinese);
std::string accessibilityNoticeText(const std::string& hostName, bool chinese);

// Status lines after a permission request that was not granted. The
// Accessibility line exists in English only.
std::string accessibilityNeededStatus();
// The status line when deck input arrives while Accessibility is off.
std::string inputWithoutAccessibilityStatus();
std::string screenRecordingNeededStatus(bool chinese);

// Case names for the diagnostic log ("screenRecordingPermissionMissing", "error", "openHostSettings").
std::string_view caseName(HostNoticeCode code);
std::string_view caseName(HostNoticeSeverity severity);
std::string_view caseName(HostNoticeAction action);

}  // namespace tavelo
