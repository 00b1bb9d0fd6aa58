#pragma once

#include <memory>

#include "platform/Accessibility.h"
#include "platform/Displays.h"
#include "platform/HostWindows.h"
#include "platform/WindowServer.h"
#include "platform/Workspace.h"

namespace tavelo {

// The desktop facilities window focus mode and app control read and act
// through. Main thread.
struct FocusPlatform {
    std::shared_ptr<platform::Accessibility> accessibility;
    std::shared_ptr<platform::WindowServer> windowServer;
    std::shared_ptr<platform::Displays> displays;
    std::shared_ptr<platform::Workspace> workspace;
    std::shared_ptr<platform::HostWindows> hostWindows;
};

}  // namespace tavelo
