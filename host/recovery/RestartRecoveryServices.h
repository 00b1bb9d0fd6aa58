#pragma once

#include <optional>
#include <string>

namespace tavelo::host {

// The few things the restart-recovery sheet asks of the shell around it.

// The general pasteboard, as far as copying one text goes.
class TextPasteboard {
public:
    virtual ~TextPasteboard() = default;
    // Clears the pasteboard and puts `text` on it as plain text; false when refused.
    virtual bool replaceWithText(const std::string& text) = 0;
};

// The login item that starts the host when the user logs in.
class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    // True only when the service reports the item as enabled.
    virtual bool isEnabled() const = 0;
    // Registers (true) or unregisters (false) the item; the error's description on failure.
    virtual std::optional<std::string> setEnabled(bool enabled) = 0;
};

// Opens the system settings pane where remote login (SSH) is turned on.
class SharingSettingsOpener {
public:
    virtual ~SharingSettingsOpener() = default;
    virtual void openSharingSettings() = 0;
};

// Facts about this machine that the sheet shows or writes into the profile.
struct RecoverySystemFacts {
    std::string userName;  // the current account's short name
    std::string hostName;  // the network host name; the address starts as this
    bool appleSilicon = false;
    int osMajorVersion = 0;

    // Startup unlock over SSH needs Apple silicon and macOS 26 or later.
    bool supportsStartupUnlock() const { return appleSilicon && osMajorVersion >= 26; }
};

}  // namespace tavelo::host
