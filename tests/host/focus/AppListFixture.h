/*
 * Builds the inputs of the running app list: free functions shape Dock tiles and application
 * records, and one struct holds the simulated desktop and catalog they go into. Tiles pass through
 * setDock, which stores them as preferences in the catalog, while tests add applications to the
 * desktop directly. ports() hands out the same shared objects, so a change made after a service
 * was built on them still reaches what that service reads.
 */
#pragma once

// A simulated Mac with running applications, Dock tiles and bundles for the
// app list tests.

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "host/focus/RunningAppList.h"
#include "platform/sim/SimAppCatalog.h"
#include "platform/sim/SimDesktop.h"

namespace tavelo::test {

// One Dock tile as the Dock writes it; an absent URL leaves out "file-data".
inline nlohmann::json dockTile(const std::string& label, const std::optional<std::string>& url,
                               const std::optional<std::string>& bundleIdentifier = std::nullopt) {
    nlohmann::json data = {{"file-label", label}, {"file-type", 41}};
    if (bundleIdentifier) data["bundle-identifier"] = *bundleIdentifier;
    // The URL sits in a nested dictionary beside its type number, so a tile without one lacks the
    // whole entry, not just the string.
    if (url) data["file-data"] = {{"_CFURLString", *url}, {"_CFURLStringType", 15}};
    return {{"tile-data", data}, {"tile-type", "file-tile"}};
}

inline platform::RunningApplication runningApp(int32_t pid, const std::string& name,
                                               std::optional<std::string> bundleIdentifier,
                                               std::optional<std::string> bundlePath,
                                               std::optional<double> launchDate = std::nullopt) {
    platform::RunningApplication app;
    app.pid = pid;
    app.localizedName = name;
    app.bundleIdentifier = std::move(bundleIdentifier);
    app.bundlePath = std::move(bundlePath);
    app.launchDate = launchDate;
    return app;
}

struct AppListMac {
    std::shared_ptr<platform::SimDesktop> desktop = platform::SimDesktop::create();
    std::shared_ptr<platform::SimAppCatalog> catalog = std::make_shared<platform::SimAppCatalog>();

    // Pinned and recent tiles as JSON lists.
    void setDock(const nlohmann::json& persistent, const std::optional<nlohmann::json>& recent = std::nullopt) {
        auto fixture = nlohmann::json{{"preferences", {{"com.apple.dock", {{"persistent-apps", persistent}}}}}};
        if (recent) fixture["preferences"]["com.apple.dock"]["recent-apps"] = *recent;
        // The JSON goes through the catalog's own parser, so the stored values have the type that
        // setPreference takes.
        const auto parsed = platform::SimAppCatalog::fromJSON(fixture.dump());
        // Both keys are written or removed on each call, so a call replaces the whole Dock:
        // leaving out the recent tiles also removes those of an earlier call.
        for (const char* key : {"persistent-apps", "recent-apps"}) {
            if (auto v = parsed->value(key, "com.apple.dock")) {
                catalog->setPreference("com.apple.dock", key, *v);
            } else {
                catalog->removePreference("com.apple.dock", key);
            }
        }
    }
    // One desktop fills the first two ports and one catalog the other three.
    RunningAppPorts ports() const { return {desktop, desktop, catalog, catalog, catalog}; }
};

}  // namespace tavelo::test
