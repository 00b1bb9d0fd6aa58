#pragma once

#include <memory>

#include "base/runtime/Scheduler.h"
#include "host/session/HostDiagnosticLog.h"
#include "host/session/HostServiceFactory.h"
#include "platform/Permissions.h"

namespace tavelo::app {

// Remote input injection over this machine: the X11 display named by $DISPLAY
// through XTEST when it opens, else the simulated Mac's event tap (one log line
// says which). Every other subsystem comes from `others`.
std::shared_ptr<HostServiceFactory> withInputInjection(std::shared_ptr<HostServiceFactory> others,
                                                       std::shared_ptr<Scheduler> scheduler,
                                                       std::shared_ptr<HostDiagnosticLog> log);

// The permissions as the X11 display named by $DISPLAY grants them; none
// without a display.
std::shared_ptr<platform::Permissions> desktopPermissions();

}  // namespace tavelo::app
