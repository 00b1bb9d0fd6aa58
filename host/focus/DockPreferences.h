#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Bundles.h"
#include "platform/DomainPreferences.h"
#include "platform/Workspace.h"

namespace tavelo {

// One pinned application of the Dock.
struct PinnedDockApp {
    std::string bundleIdentifier;  // never empty
    std::string bundlePath;        // standardized
    std::string name;
    bool operator==(const PinnedDockApp&) const = default;
};

// Order key -> tile index, counted from 0 in the order tiles are met: pinned
// tiles, then recent ones. Keys are "bundle:" + a bundle identifier and
// "path:" + a standardized bundle path; the keys of one tile share its index.
using DockOrder = std::map<std::string, int>;

// The Dock's pinned ("persistent-apps") and recent ("recent-apps") tiles of the
// "com.apple.dock" preferences, read afresh on every call. Tiles of the wrong
// shape, with an unusable URL or a bundle gone from disk add nothing. Without
// preferences or bundles (a system without a Dock) both lists are empty.
class DockPreferences {
public:
    static constexpr const char* domain = "com.apple.dock";
    static constexpr const char* persistentApps = "persistent-apps";
    static constexpr const char* recentApps = "recent-apps";

    DockPreferences(std::shared_ptr<platform::DomainPreferences> preferences,
                    std::shared_ptr<platform::Bundles> bundles);

    DockOrder dockAppOrder();
    // In Dock order; one entry per app (identifiers compared without case, the
    // first tile wins); never the host itself.
    std::vector<PinnedDockApp> pinnedDockApps(const std::optional<std::string>& hostBundleIdentifier);

    void appendDockEntries(const std::optional<platform::PreferenceValue>& tiles, DockOrder& order, int& nextIndex);
    std::vector<std::string> dockOrderKeys(const platform::PreferenceValue& tile);
    // Gives the tile the smallest index its keys already hold, else the next one.
    static void addDockOrderKeys(std::vector<std::string> keys, DockOrder& order, int& nextIndex);
    // "bundle:" + the identifier when non-empty, then "path:" + the standardized bundle path.
    static std::vector<std::string> dockOrderKeys(const platform::RunningApplication& application);
    static std::optional<int> dockOrderIndex(const platform::RunningApplication& application, const DockOrder& order);

    // The standardized path of a tile's URL text: "file://" URLs (percent
    // escapes decoded) and plain absolute paths; nothing for anything else.
    static std::optional<std::string> dockFilePath(std::string_view urlText);
    // "." and ".." resolved, repeated and trailing slashes removed.
    static std::string standardizedPath(std::string_view path);

private:
    // The tile's "tile-data" when the tile is a dictionary holding a non-empty one.
    static const platform::PreferenceValue* tileData(const platform::PreferenceValue& tile);
    // The path of "file-data" / "_CFURLString", when it parses.
    static std::optional<std::string> tilePath(const platform::PreferenceValue& data);

    std::shared_ptr<platform::DomainPreferences> preferences_;
    std::shared_ptr<platform::Bundles> bundles_;
};

}  // namespace tavelo
