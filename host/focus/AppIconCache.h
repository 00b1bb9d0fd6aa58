#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/coding/ByteCoding.h"
#include "host/focus/AppIconRendering.h"
#include "platform/IconImages.h"
#include "platform/Workspace.h"

namespace tavelo {

// An application's transport icon and its AppIconHash (never 0).
struct CachedAppIcon {
    Bytes png;
    uint32_t hash = 0;
    bool operator==(const CachedAppIcon&) const = default;
};

// The transport icons of applications, each rendered once per key. Keys: a
// running application's bundle identifier when it has a non-empty one, else
// its bundle path, else its process identifier in decimal; an application
// given by bundle alone (a pinned Dock app that does not run): its non-empty
// bundle identifier, else its bundle path. Identifier and path entries stay
// for the life of the cache. A process-identifier entry belongs to the one
// process that made it: a later process under the same identifier renders
// its own icon, and entries of gone processes are dropped by
// forgetGoneProcesses. A picture that gives no icon caches nothing, so the
// next call tries again. Main thread.
class AppIconCache {
public:
    AppIconCache(std::shared_ptr<platform::IconImages> images, AppIconRenderer renderer = AppIconRenderer());

    static std::string key(const platform::RunningApplication& application);
    static std::string key(const std::string& bundleIdentifier, const std::string& bundlePath);

    // The application's own icon, else the icon of its bundle file.
    std::optional<CachedAppIcon> appIconPNG(const platform::RunningApplication& application);
    // The icon of the bundle file.
    std::optional<CachedAppIcon> appIconPNG(const std::string& bundleIdentifier, const std::string& bundlePath);
    // Whatever is cached under `key`, of any kind.
    std::optional<CachedAppIcon> cached(const std::string& key) const;
    // Drops the process-identifier entries of processes that are not among
    // `running` (the whole, unfiltered list) any more.
    void forgetGoneProcesses(const std::vector<platform::RunningApplication>& running);
    size_t size() const { return entries_.size(); }

private:
    // What tells one process apart from a later one under the same identifier.
    struct ProcessMark {
        std::optional<std::string> localizedName;
        std::optional<double> launchDate;
        bool operator==(const ProcessMark&) const = default;
    };
    struct Entry {
        CachedAppIcon icon;
        std::optional<ProcessMark> process;
    };
    static ProcessMark mark(const platform::RunningApplication& application);
    std::optional<CachedAppIcon> store(const std::string& key, const std::optional<platform::IconImage>& image,
                                       std::optional<ProcessMark> process);

    std::shared_ptr<platform::IconImages> images_;
    AppIconRenderer renderer_;
    std::map<std::string, Entry> entries_;
};

}  // namespace tavelo
