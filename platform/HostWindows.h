#pragma once

#include <cstdint>
#include <optional>

#include "platform/DesktopGeometry.h"

namespace tavelo::platform {

// One of the host's own windows. Its frame is in screen coordinates, y growing
// upwards (see Screen).
struct HostWindow {
    uint64_t id = 0;
    bool isVisible = false;
    bool isKey = false;
    // A panel that takes key status without activating the application.
    bool isNonactivatingPanel = false;
    // The window this one is a sheet of.
    std::optional<uint64_t> sheetParent;
    DesktopRect frame;
    bool operator==(const HostWindow&) const = default;
};

class HostWindows {
public:
    virtual ~HostWindows() = default;
    virtual bool applicationIsActive() = 0;
    virtual std::optional<uint64_t> keyWindow() = 0;
    virtual std::optional<HostWindow> window(uint64_t id) = 0;
    virtual void setFrameOrigin(uint64_t id, DesktopPoint origin) = 0;
};

}  // namespace tavelo::platform
