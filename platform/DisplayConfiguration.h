#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/DesktopGeometry.h"

namespace tavelo::platform {

// One mode of a display: its size in points, its backing pixels, the system's
// mode id, refresh rate and I/O flags.
struct DisplayMode {
    static constexpr uint32_t defaultFlag = 0x4;

    int width = 0;
    int height = 0;
    int pixelWidth = 0;
    int pixelHeight = 0;
    int32_t ioModeID = 0;
    double refreshRate = 0;
    uint32_t ioFlags = 0;

    bool isHiDPI() const { return pixelWidth > width; }
    bool isDefault() const { return (ioFlags & defaultFlag) != 0; }
    bool operator==(const DisplayMode&) const = default;
};

// How long a configuration lasts: until the application quits, the login
// session ends, or for good.
enum class ConfigureScope : int { forAppOnly = 0, forSession = 1, permanently = 2 };

// One change inside a display configuration.
struct ConfigurationStep {
    enum class Kind { setMode, setOrigin, mirror };
    Kind kind = Kind::setMode;
    uint32_t display = 0;
    DisplayMode mode;                 // setMode
    int32_t x = 0;                    // setOrigin
    int32_t y = 0;
    std::optional<uint32_t> mirrorOf;  // mirror: none ends mirroring
    // A failure of this step is ignored; the others still apply.
    bool mayFail = false;
    bool operator==(const ConfigurationStep&) const = default;
};

// The displays' modes, mirroring and arrangement, read and changed in
// configurations. Main thread.
class DisplayConfiguration {
public:
    // The error code of a step the system cannot carry out at all.
    static constexpr int unsupported = 1004;

    virtual ~DisplayConfiguration() = default;
    virtual std::vector<uint32_t> onlineDisplays() = 0;
    // Global bounds in points, y downwards; none for a display that is not online.
    virtual std::optional<DesktopRect> boundsOf(uint32_t displayID) = 0;
    // Every mode the display's desktop can use, the HiDPI variants included.
    virtual std::vector<DisplayMode> allModes(uint32_t displayID) = 0;
    // The mode the display runs in now.
    virtual std::optional<DisplayMode> activeMode(uint32_t displayID) = 0;
    // The display this one mirrors; none when it mirrors nothing.
    virtual std::optional<uint32_t> mirrorSource(uint32_t displayID) = 0;
    // Applies the steps as one configuration: 0 on success, else the system's
    // error code, and the configuration is cancelled (nothing changes).
    virtual int configure(const std::vector<ConfigurationStep>& steps, ConfigureScope scope) = 0;
};

}  // namespace tavelo::platform
