#pragma once

#include <optional>
#include <string_view>

namespace tavelo {

// The user's sleep and lock choice: follow the system, keep the computer
// awake, or keep it from locking itself.
enum class SleepPreventionMode { systemDefault, preventSleep, preventLock };

namespace sleep_prevention_keys {
// The stored choice, as its raw value.
inline constexpr const char* mode = "tavelo.host.sleepPreventionMode";
// The flag of earlier versions; read only when no valid mode is stored, never written.
inline constexpr const char* legacyPreventComputerSleep = "tavelo.host.preventComputerSleep";
}  // namespace sleep_prevention_keys

// "systemDefault", "preventSleep", "preventLock".
std::string_view rawValue(SleepPreventionMode mode);
std::optional<SleepPreventionMode> sleepPreventionModeFromRawValue(std::string_view raw);

// The stored raw value when it names a mode; otherwise the legacy flag decides:
// true gives preventSleep, false (or missing) systemDefault.
SleepPreventionMode restoredSleepPreventionMode(std::optional<std::string_view> rawValue, bool legacyPreventSleep);

}  // namespace tavelo
