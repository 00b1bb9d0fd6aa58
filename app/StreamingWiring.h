#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/runtime/Scheduler.h"
#include "host/session/HostDiagnosticLog.h"
#include "host/session/HostServiceFactory.h"
#include "host/shell/DisplayScaleMenuController.h"
#include "host/shell/StatusMenuModel.h"
#include "platform/CursorSource.h"
#include "platform/DisplayConfig.h"
#include "platform/DisplayConfiguration.h"
#include "platform/Displays.h"
#include "platform/Permissions.h"
#include "platform/ScreenCapture.h"

namespace tavelo::app {

// The screen tavelo-host streams: the X11 display named by $DISPLAY when it can
// be captured, else the simulated Mac's moving picture, so the video path
// always does real work.
struct StreamedScreen {
    std::shared_ptr<platform::ScreenCapture> capture;
    // The displays' current modes: RandR of the same X display, or the
    // simulated Mac's display at the size it is streamed.
    std::shared_ptr<platform::DisplayConfig> displayConfig;
    // The displays and the cursor of the same X display; none on the simulated Mac.
    std::shared_ptr<platform::Displays> displays;
    std::shared_ptr<platform::CursorSource> cursorSource;
    // RandR modes of the same X display (the external 16:9 desktop); none on
    // the simulated Mac, whose one streamed display is 16:9 already.
    std::shared_ptr<platform::DisplayConfiguration> displayConfiguration;
    bool simulated = true;
    uint32_t displayID = 1;
    // The first display's size, rounded down to even numbers for 4:2:0 pictures.
    int width = 1920;
    int height = 1080;
    std::string description;
};
StreamedScreen chooseStreamedScreen(const std::shared_ptr<Scheduler>& scheduler,
                                    const std::shared_ptr<HostDiagnosticLog>& log);

// The permissions the host reports: input from `desktop`; Screen Recording from
// `desktop` for a real display, granted for the simulated one.
std::shared_ptr<platform::Permissions> permissionsForScreen(std::shared_ptr<platform::Permissions> desktop,
                                                            const StreamedScreen& screen);

// Screen streaming over `screen` through the x265 encoder; every other
// subsystem comes from `others`.
std::shared_ptr<HostServiceFactory> withScreenStreaming(std::shared_ptr<HostServiceFactory> others,
                                                        std::shared_ptr<Scheduler> scheduler,
                                                        std::shared_ptr<HostDiagnosticLog> log,
                                                        std::shared_ptr<platform::Permissions> permissions,
                                                        StreamedScreen screen,
                                                        std::function<void(const std::string&)> systemLog);

// The display the Display Scale submenu is for: the streamed one, with its
// name and size in points.
host::MenuDisplay menuDisplayOf(const StreamedScreen& screen);

// The Display Scale submenu's controller over the X display's RandR modes and
// its bell; none on the simulated Mac (its streamed picture has no modes to
// switch, and the display-panel manager exists only on a Mac).
std::shared_ptr<host::DisplayScaleMenuController> displayScaleMenuFor(const StreamedScreen& screen, bool usesChinese);

}  // namespace tavelo::app
