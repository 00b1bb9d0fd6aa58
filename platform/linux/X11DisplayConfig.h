#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/DisplayConfig.h"

struct xcb_connection_t;

namespace tavelo::platform {

// The display configuration of an X11 display through RandR: one display per
// RandR 1.5 monitor, identified by its name atom (as the X11 desktop identifies
// them), the whole screen as display 1 without RandR 1.5 monitors. A monitor's size
// is its pixel size: points equal pixels and no mode reports a backing size.
class X11DisplayConfig final : public DisplayConfig {
public:
    // `displayName` empty: the display named by $DISPLAY. Null when the
    // display cannot be opened.
    static std::shared_ptr<X11DisplayConfig> open(const std::string& displayName);
    ~X11DisplayConfig() override;
    X11DisplayConfig(const X11DisplayConfig&) = delete;
    X11DisplayConfig& operator=(const X11DisplayConfig&) = delete;

    DisplayModeReport currentMode(uint32_t displayID) override;

private:
    explicit X11DisplayConfig(xcb_connection_t* connection);

    std::mutex lock_;  // guards the connection
    xcb_connection_t* connection_;
};

}  // namespace tavelo::platform
