/*
 * Maps a settings pane to its English title, a string literal the caller must not free.
 */
#include "platform/SystemSettings.h"

namespace tavelo::platform {

const char* paneName(SystemSettingsPane pane) {
    switch (pane) {
        case SystemSettingsPane::accessibility: return "Accessibility";
        case SystemSettingsPane::screenRecording: return "Screen Recording";
        case SystemSettingsPane::sound: return "Sound";
        case SystemSettingsPane::sharing: return "Sharing";
    }
    // Reached for a value outside the enumerators, so the result is never null.
    return "";
}

}  // namespace tavelo::platform
