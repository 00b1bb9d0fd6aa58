/*
 * Serves locate, verify and open requests from a map of installed applications. Locating goes by
 * identifier, while verifying and opening search by the bundle's location, so the bundle passed in
 * must carry the location of an installed application to be found. One mutex guards both the
 * applications and the request log.
 */
#include "platform/sim/SimAppOpener.h"

namespace tavelo::platform {

void SimAppOpener::install(const std::string& identifier, App app) {
    std::lock_guard guard(lock_);
    apps_[identifier] = std::move(app);
}

void SimAppOpener::uninstall(const std::string& identifier) {
    std::lock_guard guard(lock_);
    apps_.erase(identifier);
}

std::vector<SimAppOpener::OpenRequest> SimAppOpener::openRequests() const {
    std::lock_guard guard(lock_);
    return requests_;
}

// Call with `lock_` held and use the pointer only while holding it, since it points into `apps_`.
// If two applications share a location, the first by identifier order is returned.
const SimAppOpener::App* SimAppOpener::appAt(const std::filesystem::path& location) const {
    for (const auto& [identifier, app] : apps_) {
        if (app.bundle.location == location) return &app;
    }
    return nullptr;
}

std::optional<AppBundle> SimAppOpener::locateApplication(const std::string& identifier) {
    std::lock_guard guard(lock_);
    const auto found = apps_.find(identifier);
    if (found == apps_.end()) return std::nullopt;
    return found->second.bundle;
}

AppIdentityVerdict SimAppOpener::verifyIdentity(const AppBundle& bundle, const AppRequirement& requirement) {
    std::lock_guard guard(lock_);
    const App* app = appAt(bundle.location);
    if (app == nullptr) return {false, "no application at " + bundle.location.string()};
    if (!app->signature) return {false, "the application is not signed"};
    if (app->signature->identifier != requirement.identifier) {
        return {false, "signed as " + app->signature->identifier + ", expected " + requirement.identifier};
    }
    // The team is compared only when the requirement names one; otherwise a matching identifier is
    // enough.
    if (requirement.signerTeam && app->signature->team != *requirement.signerTeam) {
        return {false, "signed by team " + app->signature->team + ", expected " + *requirement.signerTeam};
    }
    return {true, ""};
}

void SimAppOpener::open(const std::string& url, const AppBundle& bundle, bool activate,
                        std::function<void(AppOpenReport)> done) {
    AppOpenReport report;
    {
        std::lock_guard guard(lock_);
        // Logged before the lookup, so a request for an unknown location is recorded too.
        requests_.push_back({url, bundle.location, activate});
        const App* app = appAt(bundle.location);
        report = app ? app->reportOnOpen : AppOpenReport{"no application at " + bundle.location.string(), std::nullopt};
    }
    // Called after the lock is released, so the callback may use this object again without
    // deadlock. It runs before open() returns and must not be empty.
    done(std::move(report));
}

}  // namespace tavelo::platform
