#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/wire/AppMessages.h"
#include "host/focus/AppIconCache.h"
#include "host/focus/DockPreferences.h"
#include "platform/Accessibility.h"
#include "platform/Bundles.h"
#include "platform/DomainPreferences.h"
#include "platform/IconImages.h"
#include "platform/Workspace.h"

struct UCollator;

namespace tavelo {

// What the app list reads: the running applications, accessibility (for the
// frontmost test), the Dock's preferences, bundles and icon pictures. Without
// preferences or bundles the Dock is empty; without icons no entry has one.
struct RunningAppPorts {
    std::shared_ptr<platform::Workspace> workspace;
    std::shared_ptr<platform::Accessibility> accessibility;
    std::shared_ptr<platform::DomainPreferences> preferences;
    std::shared_ptr<platform::Bundles> bundles;
    std::shared_ptr<platform::IconImages> icons;
};

// The deck's dock of the Mac's applications: the Dock's pinned apps first, in
// Dock order, running or not, then the other running regular apps by Dock
// index, launch date, name and process identifier, at most 24 entries; and the
// running-application queries app activation and the layout use. Rebuilt from
// the system on every call; only the icon cache lasts. Main thread.
class RunningAppList {
public:
    static constexpr size_t maximumEntries = 24;
    static constexpr double messagingTimeout = 0.5;

    explicit RunningAppList(RunningAppPorts ports, AppIconRenderer renderer = AppIconRenderer());
    ~RunningAppList();
    RunningAppList(const RunningAppList&) = delete;
    RunningAppList& operator=(const RunningAppList&) = delete;

    // Every entry with its icon (PNG and hash) when it has one.
    std::vector<RunningAppInfo> runningAppsSnapshot();
    bool compareRunningApps(const platform::RunningApplication& a, const platform::RunningApplication& b,
                            const DockOrder& dockOrder) const;
    RunningAppInfo runningAppInfo(const platform::RunningApplication& application);

    // The first running application, in the system's order, with that process
    // identifier or (a non-empty) bundle identifier.
    std::optional<platform::RunningApplication> runningApplication(std::optional<int32_t> pid,
                                                                   std::optional<std::string> bundleIdentifier);
    bool isFrontmost(const platform::RunningApplication& application);
    // Frontmost, or (with accessibility trusted) its application element says "AXFrontmost".
    bool isEffectivelyFrontmost(const platform::RunningApplication& application);

    // The icon for an identifier the cache does not hold: a running app with
    // that bundle identifier, else a pinned app with that bundle identifier
    // or bundle path.
    std::optional<CachedAppIcon> resolveAppIcon(const std::string& appID);

    AppIconCache& iconCache() { return icons_; }
    DockPreferences& dock() { return dock_; }

private:
    RunningAppPorts ports_;
    AppIconCache icons_;
    DockPreferences dock_;
    // Absent when the locale's collation cannot be opened: names then tie.
    std::shared_ptr<UCollator> collator_;
};

}  // namespace tavelo
