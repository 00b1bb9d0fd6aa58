#pragma once

#include <cstdint>
#include <memory>

#include "host/shell/StatusMenuModel.h"
#include "host/video/DisplayScaleSwitcher.h"
#include "platform/Beeper.h"

namespace tavelo::host {

// The Display Scale submenu: the display's scaled resolutions, narrowest at the
// top, labelled "Default", "Larger Text" and "More Space" where they apply,
// the current one checked; choosing one sets its mode for good. Main thread.
class DisplayScaleMenuController : public std::enable_shared_from_this<DisplayScaleMenuController> {
public:
    using Option = DisplayScaleSwitcher::Option;

    DisplayScaleMenuController(std::shared_ptr<DisplayScaleSwitcher> switcher, std::shared_ptr<platform::Beeper> beeper,
                               bool usesChinese);

    // The submenu's items for the display (a dimmed placeholder without options).
    StatusMenu populate(uint32_t displayID);
    // Sets the option's mode permanently; beeps when there is none or it fails.
    void chooseOption(uint32_t displayID, const Option& option);

private:
    std::shared_ptr<DisplayScaleSwitcher> switcher_;
    std::shared_ptr<platform::Beeper> beeper_;
    bool usesChinese_;
};

}  // namespace tavelo::host
