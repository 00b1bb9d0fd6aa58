#pragma once

namespace tavelo::platform {

// Opens the menu-bar Control Center so that the user can pick Screen
// Mirroring. Blocking: call it on a queue of its own.
class ControlCenterOpener {
public:
    virtual ~ControlCenterOpener() = default;
    // True when Control Center's menu-bar item was found and clicked.
    virtual bool open() = 0;
};

}  // namespace tavelo::platform
