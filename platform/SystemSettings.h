#pragma once

#include <string>

namespace tavelo::platform {

// The pages of the system's settings the host sends the user to.
enum class SystemSettingsPane { accessibility, screenRecording, sound, sharing };

// Opens settings pages and web links for the user.
class SystemSettings {
public:
    virtual ~SystemSettings() = default;
    virtual void openPane(SystemSettingsPane pane) = 0;
    // Opens `url` in the default browser; false when it is not a web link or
    // cannot be handed on.
    virtual bool openURL(const std::string& url) = 0;
};

// "Accessibility", "Screen Recording", "Sound", "Sharing".
const char* paneName(SystemSettingsPane pane);

}  // namespace tavelo::platform
