#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tavelo::platform {

// One mode as the system's display-panel manager lists it; a field is absent
// when the mode object does not answer for it.
struct PanelMode {
    std::optional<int64_t> width;
    std::optional<int64_t> height;
    std::optional<int64_t> modeNumber;
    std::optional<bool> isHiDPI;
    std::optional<bool> isDefaultMode;
    std::optional<bool> isStretched;
    bool operator==(const PanelMode&) const = default;
};

// A display as the display-panel manager sees it: its modes ("modesOfType:"
// with 0) and the mode number of its default mode, when it tells one.
struct PanelDisplay {
    std::vector<PanelMode> modes;
    std::optional<int64_t> defaultModeNumber;
};

// The system's private display-panel manager, loaded at run time. Main thread.
class DisplayPanel {
public:
    virtual ~DisplayPanel() = default;
    // None when the framework, its manager class or one of the calls is
    // missing, or the manager does not know the display.
    virtual std::optional<PanelDisplay> display(uint32_t displayID) = 0;
};

}  // namespace tavelo::platform
