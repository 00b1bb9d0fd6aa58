#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/DesktopGeometry.h"

namespace tavelo::platform {

// One entry of the window server's window list, front to back. A field the
// server did not give is absent.
struct WindowServerEntry {
    std::optional<int64_t> ownerPID;
    std::optional<int64_t> number;
    std::optional<int64_t> layer;  // 0 for ordinary application windows
    std::optional<DesktopRect> bounds;  // global display points, y downwards
    std::optional<bool> isOnScreen;
    bool operator==(const WindowServerEntry&) const = default;
};

class WindowServer {
public:
    virtual ~WindowServer() = default;
    // Every window but the desktop's own elements, off-screen ones included;
    // absent when the list cannot be read.
    virtual std::optional<std::vector<WindowServerEntry>> windowList() = 0;
};

}  // namespace tavelo::platform
