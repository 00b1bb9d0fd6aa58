#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/CursorSource.h"

struct xcb_connection_t;

namespace tavelo::platform {

// The pointer and cursor of an X11 display: the location from QueryPointer on
// the root window, the image and hotspot from XFIXES GetCursorImage (points
// equal pixels). X has no query of whether the cursor is shown.
class X11CursorSource final : public CursorSource {
public:
    // `displayName` empty: the display named by $DISPLAY. Null when it cannot
    // be opened or offers no XFIXES 2.
    static std::shared_ptr<X11CursorSource> open(const std::string& displayName);
    ~X11CursorSource() override;
    X11CursorSource(const X11CursorSource&) = delete;
    X11CursorSource& operator=(const X11CursorSource&) = delete;

    std::optional<DesktopPoint> pointerLocation() override;
    std::optional<bool> cursorVisible() override { return std::nullopt; }
    std::optional<CursorImage> currentCursor() override;

private:
    X11CursorSource(xcb_connection_t* connection, uint32_t root);

    std::mutex lock_;  // guards the connection
    xcb_connection_t* connection_;
    uint32_t root_;
};

}  // namespace tavelo::platform
