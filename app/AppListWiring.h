#pragma once

#include <memory>

#include "base/runtime/Scheduler.h"
#include "host/session/HostDiagnosticLog.h"
#include "host/session/HostServiceFactory.h"

namespace tavelo::app {

// The deck's app list and app icons over this machine: the X11 display named
// by $DISPLAY when it opens (its clients' processes, their `_NET_WM_ICON`; no
// Dock, so the list holds the running apps alone), else the simulated Mac's
// applications, Dock tiles and bundles (one log line says which). The rest of
// window focus, and every other subsystem, comes from `others`.
std::shared_ptr<HostServiceFactory> withAppList(std::shared_ptr<HostServiceFactory> others,
                                                std::shared_ptr<Scheduler> scheduler,
                                                std::shared_ptr<HostDiagnosticLog> log);

}  // namespace tavelo::app
