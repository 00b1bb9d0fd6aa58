#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "base/runtime/Scheduler.h"
#include "host/session/HostDiagnosticLog.h"
#include "host/session/HostServiceFactory.h"
#include "platform/Clipboard.h"
#include "platform/Permissions.h"
#include "platform/linux/XdgSettings.h"

namespace tavelo::app {

// Remote input injection over this machine: the X11 display named by $DISPLAY
// through XTEST, its CLIPBOARD and PRIMARY through the host's own X
// connections and its active window when it
// opens, else the simulated Mac's event tap and pasteboard (one log line says
// which). Input sources exist on the simulated Mac only: here none is listed.
// Files from the deck go under $XDG_RUNTIME_DIR (or $XDG_CACHE_HOME). The
// X11 keyboard keeps the record of the keycodes it lends in `runtimeFolder`
// (the host's private runtime folder; none: no record). Every other subsystem
// comes from `others`. `pasteboard`, when given, receives the pasteboard,
// which the caller closes when the host quits.
std::shared_ptr<HostServiceFactory> withInputInjection(std::shared_ptr<HostServiceFactory> others,
                                                       std::shared_ptr<Scheduler> scheduler,
                                                       std::shared_ptr<HostDiagnosticLog> log,
                                                       const platform::XdgSettings& settings,
                                                       std::optional<std::filesystem::path> runtimeFolder,
                                                       std::shared_ptr<platform::Clipboard>* pasteboard = nullptr);

// The permissions as the X11 display named by $DISPLAY grants them; none
// without a display.
std::shared_ptr<platform::Permissions> desktopPermissions();

}  // namespace tavelo::app
