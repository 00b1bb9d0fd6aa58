#pragma once

#include <memory>

#include "base/runtime/Scheduler.h"
#include "host/session/HostDiagnosticLog.h"
#include "host/session/HostServiceFactory.h"

namespace tavelo::app {

// Window focus mode and app control (the deck's app list and icons, window
// focus mode, window controls, app activation) over this machine: the X11
// display named by $DISPLAY when it opens and `simulated` is false (its
// clients' processes and windows through EWMH/ICCCM, their `_NET_WM_ICON`; no
// Dock, so the list holds the running apps alone; no application opens by
// bundle identifier), else the simulated Mac's applications, windows, Dock
// tiles and bundles (one log line says which). The video side, the pointer and
// the event poster are those of the services `others` makes; every other
// subsystem comes from `others`.
std::shared_ptr<HostServiceFactory> withWindowFocus(std::shared_ptr<HostServiceFactory> others,
                                                    std::shared_ptr<Scheduler> scheduler,
                                                    std::shared_ptr<HostDiagnosticLog> log, bool simulated);

}  // namespace tavelo::app
