/*
 * Looks up an application's icon under a string key and, on a miss, fetches the picture, has the
 * renderer turn it into a PNG, hashes that and keeps both. Running applications and bare bundles
 * share one map, so an icon made for one kind of lookup serves the other when their keys agree.
 * Entries keyed by pid also carry a mark of their process, which is compared on lookup and when
 * gone processes are dropped.
 */
#include "host/focus/AppIconCache.h"


#include "core/wire/IconHash.h"

namespace tavelo {

AppIconCache::AppIconCache(std::shared_ptr<platform::IconImages> images, AppIconRenderer renderer)
    : images_(std::move(images)), renderer_(std::move(renderer)) {}

std::string AppIconCache::key(const platform::RunningApplication& application) {
    if (application.bundleIdentifier && !application.bundleIdentifier->empty()) return *application.bundleIdentifier;
    if (application.bundlePath) return *application.bundlePath;
    return std::to_string(application.pid);
}

std::string AppIconCache::key(const std::string& bundleIdentifier, const std::string& bundlePath) {
    return bundleIdentifier.empty() ? bundlePath : bundleIdentifier;
}

AppIconCache::ProcessMark AppIconCache::mark(const platform::RunningApplication& application) {
    return {application.localizedName, application.launchDate};
}

std::optional<CachedAppIcon> AppIconCache::appIconPNG(const platform::RunningApplication& application) {
    const std::string k = key(application);
    // True exactly when the key fell through to the pid. Only such entries get a mark, since only
    // a pid can pass to an unrelated process.
    const bool byProcess = (!application.bundleIdentifier || application.bundleIdentifier->empty()) &&
                           !application.bundlePath;
    if (const auto it = entries_.find(k); it != entries_.end()) {
        if (!byProcess || it->second.process == mark(application)) return it->second.icon;
        // Another process under a reused identifier.
        entries_.erase(it);
    }
    if (!images_) return std::nullopt;
    auto image = images_->applicationIcon(application);
    if (!image && application.bundlePath) image = images_->fileIcon(*application.bundlePath);
    return store(k, image, byProcess ? std::optional<ProcessMark>(mark(application)) : std::nullopt);
}

// A hit may be the icon stored earlier for the running application with the same key.
std::optional<CachedAppIcon> AppIconCache::appIconPNG(const std::string& bundleIdentifier,
                                                      const std::string& bundlePath) {
    const std::string k = key(bundleIdentifier, bundlePath);
    if (const auto it = entries_.find(k); it != entries_.end()) return it->second.icon;
    if (!images_) return std::nullopt;
    return store(k, images_->fileIcon(bundlePath), std::nullopt);
}

// Returns before touching the map when there is no picture or no step of the renderer gives a PNG.
std::optional<CachedAppIcon> AppIconCache::store(const std::string& k, const std::optional<platform::IconImage>& image,
                                                 std::optional<ProcessMark> process) {
    if (!image) return std::nullopt;
    auto png = renderer_.transportIconPNG(*image);
    if (!png) return std::nullopt;
    CachedAppIcon icon;
    icon.hash = AppIconHash::of(*png);
    icon.png = std::move(*png);
    entries_[k] = Entry{icon, std::move(process)};
    return icon;
}

std::optional<CachedAppIcon> AppIconCache::cached(const std::string& k) const {
    const auto it = entries_.find(k);
    if (it == entries_.end()) return std::nullopt;
    return it->second.icon;
}

void AppIconCache::forgetGoneProcesses(const std::vector<platform::RunningApplication>& running) {
    std::map<std::string, ProcessMark> alive;
    for (const auto& app : running) {
        // A terminated process counts as gone even if the list still holds it.
        if (!app.isTerminated) alive.emplace(std::to_string(app.pid), mark(app));
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (!it->second.process) {
            ++it;
            continue;
        }
        // Marked entries are keyed by the decimal pid, so their keys can be looked up among the
        // live pids directly.
        const auto found = alive.find(it->first);
        const bool same = found != alive.end() && found->second == *it->second.process;
        it = same ? std::next(it) : entries_.erase(it);
    }
}

}  // namespace tavelo
