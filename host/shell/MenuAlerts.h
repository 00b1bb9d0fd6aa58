#pragma once

#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <vector>

#include "host/audio/MicDriverInstallerError.h"
#include "host/session/MicrophoneService.h"

namespace tavelo::host {

// The look of an alert; `standard` is the platform's default.
enum class MenuAlertStyle { standard, informational, warning };

struct MenuAlertButton {
    std::string title;
    bool enabled = true;
    bool operator==(const MenuAlertButton&) const = default;
};

// An alert of the menu-bar item, as data: the renderer draws it and reports
// the response (1000 + the index of the pressed button; 0 for Escape or
// closing it).
struct MenuAlert {
    MenuAlertStyle style = MenuAlertStyle::standard;
    std::string message;
    std::string informativeText;
    std::vector<MenuAlertButton> buttons;
    bool operator==(const MenuAlert&) const = default;
};

inline constexpr int firstButtonResponse = 1000;
inline constexpr int cancelResponse = 0;

// An alert on screen.
class ShownMenuAlert {
public:
    virtual ~ShownMenuAlert() = default;
    // Closes it; its completion runs with 0 unless it already ran.
    virtual void close() = 0;
    virtual void bringToFront() = 0;
};

// Shows alerts without blocking anything; several may be open at once. The
// completion runs once, as the last step, so it may show the next alert.
class MenuAlertPresenter {
public:
    virtual ~MenuAlertPresenter() = default;
    virtual std::shared_ptr<ShownMenuAlert> present(MenuAlert alert, std::function<void(int response)> completion) = 0;
};

// The alerts of the menu-bar item, in the user's language.
namespace menu_alerts {

// Shown once, shortly after launch, while Screen Recording is not granted.
MenuAlert screenRecordingPrompt(bool chinese);
// Before switching the update channel to `beta` (true) or back to stable.
MenuAlert updateChannelConfirmation(bool toBeta, bool chinese);
// "Status: installed" and its siblings, from the driver's availability.
std::string driverStatusLine(const MicrophoneMenuState& state, bool chinese);
// The virtual audio devices: install, update or reinstall, the sound
// settings, cancel, and uninstall when the driver is installed.
MenuAlert audioDevices(const MicrophoneMenuState& state, bool chinese);
// Before installing (true) or removing the driver.
MenuAlert driverConfirmation(bool install, bool chinese);
// The outcome of an installation or removal; nothing when the user cancelled.
std::optional<MenuAlert> driverResult(const std::optional<MicDriverInstallerError>& error, bool installed,
                                      bool chinese);
// The login item could not be switched; `description` is the system's text.
MenuAlert loginItemFailure(bool enabling, const std::string& description, bool chinese);

}  // namespace menu_alerts

}  // namespace tavelo::host
