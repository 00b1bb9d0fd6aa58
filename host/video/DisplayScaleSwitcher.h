#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/DisplayConfiguration.h"
#include "platform/DisplayPanel.h"

namespace tavelo {

// The scaled resolutions a display offers: the system display-panel manager's
// list when it gives a usable one, else one or two options picked from the
// display's modes (its default and a larger-text one). Keeps no state.
// Main thread.
class DisplayScaleSwitcher {
public:
    struct Option {
        int width = 0;   // points
        int height = 0;
        bool isHiDPI = false;
        int32_t modeID = 0;  // the mode's I/O display mode id
        bool isDefault = false;
        bool isStretched = false;
        bool operator==(const Option&) const = default;
    };
    enum class Kind { largerText, defaultOption };

    // `panel` none: no display-panel manager (the fallback options only).
    DisplayScaleSwitcher(std::shared_ptr<platform::DisplayPanel> panel,
                         std::shared_ptr<platform::DisplayConfiguration> displays);

    std::vector<Option> systemOptions(uint32_t displayID) const;
    std::vector<Option> fallbackOptions(uint32_t displayID) const;
    // The system options, or the fallback ones when those are empty.
    std::vector<Option> options(uint32_t displayID) const;
    std::optional<Option> currentOption(uint32_t displayID) const;
    // The larger-text option of a list; any other kind: its default option.
    static std::optional<Option> option(Kind kind, const std::vector<Option>& options);
    std::optional<platform::DisplayMode> mode(const Option& option, uint32_t displayID) const;

    platform::DisplayConfiguration& displays() const { return *displays_; }

private:
    std::shared_ptr<platform::DisplayPanel> panel_;
    std::shared_ptr<platform::DisplayConfiguration> displays_;
};

}  // namespace tavelo
