/*
 * Chooses what stands behind window focus and the app list, then wraps it in one
 * WindowFocusServiceFactory. The choice is made once, at the call: either two X11 objects opened
 * on the same display, or a simulated desktop with a catalog parsed from the JSON below. Both
 * paths fill the same two port structures, so the code after the branch does not know which was
 * taken. There is no mixing: if either X11 object fails to open, the simulation supplies
 * everything.
 */
#include "app/FocusWiring.h"

#include <cstdlib>
#include <string>

#include "host/focus/WindowFocusServiceFactory.h"
#include "platform/linux/X11AppIcons.h"
#include "platform/linux/X11Desktop.h"
#include "platform/sim/SimAppCatalog.h"
#include "platform/sim/SimDesktop.h"

namespace tavelo::app {

namespace {

// The simulated Mac's Dock and bundles: three pinned apps (one not running),
// one recent app.
constexpr const char* simulatedApplications = R"({
  "preferences": {"com.apple.dock": {
    "persistent-apps": [
      {"tile-data": {"file-label": "Finder", "bundle-identifier": "com.apple.finder",
                     "file-data": {"_CFURLString": "file:///System/Library/CoreServices/Finder.app/", "_CFURLStringType": 15}}},
      {"tile-data": {"file-label": "Safari", "bundle-identifier": "com.apple.Safari",
                     "file-data": {"_CFURLString": "file:///Applications/Safari.app/", "_CFURLStringType": 15}}},
      {"tile-data": {"file-label": "Mail", "bundle-identifier": "com.apple.mail",
                     "file-data": {"_CFURLString": "file:///System/Applications/Mail.app/", "_CFURLStringType": 15}}}
    ],
    "recent-apps": [
      {"tile-data": {"file-label": "Terminal", "bundle-identifier": "com.apple.Terminal",
                     "file-data": {"_CFURLString": "file:///System/Applications/Utilities/Terminal.app/", "_CFURLStringType": 15}}}
    ]}},
  "bundles": {
    "/System/Library/CoreServices/Finder.app": {"identifier": "com.apple.finder", "icon": {"width": 256, "height": 256, "gradient": true}},
    "/Applications/Safari.app": {"identifier": "com.apple.Safari", "icon": {"width": 256, "height": 256, "fill": [30, 120, 240, 255]}},
    "/System/Applications/Mail.app": {"identifier": "com.apple.mail", "icon": {"width": 128, "height": 128, "fill": [60, 160, 250, 255]}},
    "/System/Applications/Utilities/Terminal.app": {"identifier": "com.apple.Terminal", "icon": {"width": 64, "height": 64, "fill": [20, 20, 20, 255]}},
    "/System/Applications/Notes.app": {"identifier": "com.apple.Notes", "icon": {"width": 512, "height": 512, "fill": [250, 210, 60, 255]}}
  }
})";

// The identifiers and paths passed in below repeat those in simulatedApplications, so keep the two
// in step when an app is added or renamed. Fields not set here keep their defaults.
platform::RunningApplication simulatedApp(int32_t pid, const char* name, const char* identifier, const char* path,
                                          double launchDate) {
    platform::RunningApplication app;
    app.pid = pid;
    app.localizedName = name;
    app.bundleIdentifier = identifier;
    app.bundlePath = path;
    app.launchDate = launchDate;
    return app;
}

}  // namespace

std::shared_ptr<HostServiceFactory> withWindowFocus(std::shared_ptr<HostServiceFactory> others,
                                                    std::shared_ptr<Scheduler> scheduler,
                                                    std::shared_ptr<HostDiagnosticLog> log, bool simulated) {
    RunningAppPorts ports;
    FocusPlatform platform;
    const char* display = std::getenv("DISPLAY");
    // An unset variable, an empty one and `simulated` all give an empty name, which skips the X11
    // attempt and leads to the simulation.
    const std::string displayName = display && !simulated ? display : "";
    std::shared_ptr<platform::X11Desktop> desktop;
    std::shared_ptr<platform::X11AppIcons> icons;
    // Both pointers stay null when there is no name, so the test below covers "not tried" and "did
    // not open" alike.
    if (!displayName.empty()) {
        desktop = platform::X11Desktop::open(displayName);
        icons = platform::X11AppIcons::open(displayName);
    }
    if (desktop && icons) {
        // The two null ports are the places the simulation fills with its catalog; here only the
        // icon source exists. One desktop object serves all the remaining roles.
        ports = RunningAppPorts{desktop, desktop, nullptr, nullptr, icons};
        platform = FocusPlatform{desktop, desktop, desktop, desktop, desktop};
        log->record("lifecycle", "apps: X11 display " + displayName + " (window icons, no Dock)");
    } else {
        auto mac = platform::SimDesktop::create();
        // Four apps run, with launch dates 1 to 4 in the order Finder, Terminal, Notes, Safari.
        // The pids must match the list in the window loop further down.
        mac->addApplication(simulatedApp(301, "Finder", "com.apple.finder", "/System/Library/CoreServices/Finder.app", 1));
        mac->addApplication(simulatedApp(302, "Terminal", "com.apple.Terminal",
                                         "/System/Applications/Utilities/Terminal.app", 2));
        mac->addApplication(simulatedApp(303, "Notes", "com.apple.Notes", "/System/Applications/Notes.app", 3));
        mac->addApplication(simulatedApp(304, "Safari", "com.apple.Safari", "/Applications/Safari.app", 4));
        // Notes is in front although it is in neither Dock list, so the simulation also covers a
        // running app without a tile.
        mac->setFrontmost(303);
        // One 1920 x 1080 display under a 25 pt menu bar, and a window of each app.
        mac->addDisplay({1, {0, 0, 1920, 1080}, platform::DesktopRect{0, 0, 1920, 1055}});
        // Numbers the windows from 1 and also staggers them: window 1 has its origin at (180,
        // 140), window 4 at (360, 260). The last one ends at x 1360 and y 960, still inside the
        // 1920 x 1055 area below the menu bar's share.
        int64_t number = 1;
        for (const int32_t pid : {301, 302, 303, 304}) {
            platform::SimDesktop::Window window;
            window.number = number;
            window.frame = platform::DesktopRect{120.0 + 60 * double(number), 100.0 + 40 * double(number), 1000, 700};
            // The window has to be added first, since the element returned here is what names it
            // as the app's main and focused window.
            const auto element = mac->addWindow(pid, window);
            mac->setMainWindow(pid, element);
            mac->setFocusedWindow(pid, element);
            ++number;
        }
        // Registered, not added: Mail is the pinned app that is not running, and this entry
        // describes the process it would have, pid 305.
        mac->registerApplication("com.apple.mail", "/System/Applications/Mail.app",
                                 simulatedApp(305, "Mail", "com.apple.mail", "/System/Applications/Mail.app", 5));
        std::shared_ptr<platform::SimAppCatalog> catalog = platform::SimAppCatalog::fromJSON(simulatedApplications);
        // JSON that does not parse costs the Dock tiles and icons but not the host: an empty
        // catalog takes its place, so the three catalog ports are never null on this path.
        if (!catalog) catalog = std::make_shared<platform::SimAppCatalog>();
        ports = RunningAppPorts{mac, mac, catalog, catalog, catalog};
        platform = FocusPlatform{mac, mac, mac, mac, mac};
        log->record("lifecycle", "apps: simulated Mac");
    }
    return std::make_shared<WindowFocusServiceFactory>(std::move(platform), std::move(ports), std::move(scheduler), log,
                                                       std::move(others));
}

}  // namespace tavelo::app
