#pragma once

#include <xcb/xcb.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/IconImages.h"

namespace tavelo::platform {

// Application icons of an X11 desktop: an application's icon is the largest
// `_NET_WM_ICON` picture among its client windows (those of the window
// manager's client list whose `_NET_WM_PID` is its process identifier). Files
// show no icons here. Owns its own connection; calls are serialised.
class X11AppIcons final : public IconImages {
public:
    // `displayName` empty: $DISPLAY. Null when the display cannot be opened.
    static std::shared_ptr<X11AppIcons> open(const std::string& displayName);
    ~X11AppIcons() override;
    X11AppIcons(const X11AppIcons&) = delete;
    X11AppIcons& operator=(const X11AppIcons&) = delete;

    std::optional<IconImage> applicationIcon(const RunningApplication& application) override;
    std::optional<IconImage> fileIcon(const std::string& path) override;

private:
    X11AppIcons(xcb_connection_t* connection, xcb_window_t root);
    xcb_atom_t atom(const char* name);
    // The property's 32-bit values, at most `limit` of them.
    std::vector<uint32_t> cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, uint32_t limit);

    std::mutex lock_;
    xcb_connection_t* connection_;
    xcb_window_t root_;
    std::map<std::string, xcb_atom_t> atoms_;
};

}  // namespace tavelo::platform
