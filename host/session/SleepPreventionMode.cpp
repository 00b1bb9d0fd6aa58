/*
 * Converts the sleep choice to and from its stored text and picks the choice to restore.
 */
#include "host/session/SleepPreventionMode.h"

namespace tavelo {

std::string_view rawValue(SleepPreventionMode mode) {
    switch (mode) {
        case SleepPreventionMode::systemDefault: return "systemDefault";
        case SleepPreventionMode::preventSleep: return "preventSleep";
        case SleepPreventionMode::preventLock: return "preventLock";
    }
    // Reached only by a value outside the enumerators.
    return "systemDefault";
}

std::optional<SleepPreventionMode> sleepPreventionModeFromRawValue(std::string_view raw) {
    for (auto mode : {SleepPreventionMode::preventSleep, SleepPreventionMode::preventLock,
                      SleepPreventionMode::systemDefault}) {
        // Comparing with rawValue keeps both directions in step; the match is exact, including
        // case.
        if (raw == rawValue(mode)) return mode;
    }
    return std::nullopt;
}

SleepPreventionMode restoredSleepPreventionMode(std::optional<std::string_view> raw, bool legacyPreventSleep) {
    if (raw) {
        // An unknown name does not end the lookup: "other" with the flag set gives preventSleep.
        if (auto mode = sleepPreventionModeFromRawValue(*raw)) return *mode;
    }
    return legacyPreventSleep ? SleepPreventionMode::preventSleep : SleepPreventionMode::systemDefault;
}

}  // namespace tavelo
