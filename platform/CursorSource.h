#pragma once

#include <optional>

#include "platform/DesktopGeometry.h"
#include "platform/IconImages.h"

namespace tavelo::platform {

// The system cursor as it is drawn: its picture (RGBA pixels, straight alpha),
// its size in points and its hotspot in points from the picture's top left.
struct CursorImage {
    IconImage pixels;
    double width = 0;
    double height = 0;
    double hotspotX = 0;
    double hotspotY = 0;
    bool operator==(const CursorImage&) const = default;
};

// Where the pointer is and what it looks like. Callable from any thread.
class CursorSource {
public:
    virtual ~CursorSource() = default;
    // The pointer in global display points (y downwards); none when it cannot be read.
    virtual std::optional<DesktopPoint> pointerLocation() = 0;
    // Whether the cursor is shown; none when the system has no such query.
    virtual std::optional<bool> cursorVisible() = 0;
    // The current cursor; none when there is no cursor image.
    virtual std::optional<CursorImage> currentCursor() = 0;
};

}  // namespace tavelo::platform
