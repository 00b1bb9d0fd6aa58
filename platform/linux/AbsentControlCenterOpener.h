#pragma once

#include "platform/ControlCenterOpener.h"

namespace tavelo::platform {

// Linux desktops have no Control Center with a Screen Mirroring item: opening
// it always fails, and the user is told where to look instead.
class AbsentControlCenterOpener final : public ControlCenterOpener {
public:
    bool open() override { return false; }
};

}  // namespace tavelo::platform
