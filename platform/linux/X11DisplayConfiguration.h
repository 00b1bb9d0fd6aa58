#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/DisplayConfiguration.h"

struct xcb_connection_t;
struct xcb_screen_t;

namespace tavelo::platform {

// Modes and arrangement of an X11 display through RandR: one display per
// active RandR 1.5 monitor, identified by its name atom (as the X11 desktop
// identifies them); a display's modes are its first output's modes (points
// equal pixels, the server's preferred modes carry the default flag, the mode
// id is the RandR mode's XID), and a mode or origin is set on the output's CRTC,
// the screen growing or shrinking to hold every CRTC. X11 has no mirroring in
// this sense and no per-application scope: every change lasts until it is
// changed back, whatever the scope asked for.
class X11DisplayConfiguration final : public DisplayConfiguration {
public:
    // `displayName` empty: the display named by $DISPLAY. Null when it cannot
    // be opened or has no RandR 1.5.
    static std::shared_ptr<X11DisplayConfiguration> open(const std::string& displayName);
    ~X11DisplayConfiguration() override;
    X11DisplayConfiguration(const X11DisplayConfiguration&) = delete;
    X11DisplayConfiguration& operator=(const X11DisplayConfiguration&) = delete;

    std::vector<uint32_t> onlineDisplays() override;
    std::optional<DesktopRect> boundsOf(uint32_t displayID) override;
    std::vector<DisplayMode> allModes(uint32_t displayID) override;
    std::optional<DisplayMode> activeMode(uint32_t displayID) override;
    std::optional<uint32_t> mirrorSource(uint32_t displayID) override;
    int configure(const std::vector<ConfigurationStep>& steps, ConfigureScope scope) override;

private:
    struct Crtc;
    X11DisplayConfiguration(xcb_connection_t* connection, const xcb_screen_t* screen);
    std::optional<Crtc> crtcOf(uint32_t displayID);
    int setCrtc(const Crtc& crtc);
    uint32_t configTimestamp();
    void fitScreen(const Crtc* pending, bool growOnly);

    std::mutex lock_;  // guards the connection
    xcb_connection_t* connection_;
    const xcb_screen_t* screen_;
};

}  // namespace tavelo::platform
