/*
 * Builds the application list from the running apps and the Dock's pinned ones, and answers
 * lookups on running apps. A snapshot filters and sorts the running apps, lets each pinned app
 * claim its running match or become a placeholder, appends the rest and cuts the list to its
 * maximum. Icons for entries and for single lookups come through the same cache. The collator is
 * opened once, in the constructor, so a later change of locale does not alter the name order.
 */
#include "host/focus/RunningAppList.h"

#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <string>

namespace tavelo {

// The icon cache and the Dock reader are built from the member ports_, as the parameter has been
// moved from by then. This depends on ports_ being declared before them in the class.
RunningAppList::RunningAppList(RunningAppPorts ports, AppIconRenderer renderer)
    : ports_(std::move(ports)), icons_(ports_.icons, std::move(renderer)), dock_(ports_.preferences, ports_.bundles) {
    // Names sort as the user's locale sorts them, without regard to case.
    // The C locale's collation orders by code point, case first: it falls back
    // to the root collation, which, like every other, can ignore case.
    const std::string locale = uloc_getDefault();
    const bool posix = locale.find("POSIX") != std::string::npos;
    UErrorCode status = U_ZERO_ERROR;
    UCollator* collator = ucol_open(posix ? "" : locale.c_str(), &status);
    if (U_SUCCESS(status) && collator) {
        // Secondary strength ignores case but keeps accents apart: "Mail" and "mail" tie, while
        // "resume" and "résumé" do not.
        ucol_setStrength(collator, UCOL_SECONDARY);
        // The closing function is bound here, which lets the header get by with a forward
        // declaration of UCollator.
        collator_.reset(collator, ucol_close);
    } else if (collator) {
        ucol_close(collator);
    }
}

RunningAppList::~RunningAppList() = default;

std::vector<RunningAppInfo> RunningAppList::runningAppsSnapshot() {
    const auto host = ports_.workspace->hostApplication();
    const DockOrder order = dock_.dockAppOrder();
    const auto all = ports_.workspace->runningApplications();
    // Takes the unfiltered list, so that apps left out of the snapshot below still count as
    // running.
    icons_.forgetGoneProcesses(all);

    std::vector<platform::RunningApplication> running;
    for (const auto& app : all) {
        if (app.activationPolicy != platform::ActivationPolicy::regular || app.isTerminated) continue;
        if (!app.localizedName) continue;
        if (app.bundleIdentifier == host.bundleIdentifier) continue;
        running.push_back(app);
    }
    // Launch dates decide only between two apps that both have one, so with
    // some dates missing the order can run in a circle; a merge sort stays
    // within the list whatever the comparisons say.
    std::stable_sort(running.begin(), running.end(),
                     [&](const auto& a, const auto& b) { return compareRunningApps(a, b, order); });

    std::vector<RunningAppInfo> list;
    for (const auto& pinned : dock_.pinnedDockApps(host.bundleIdentifier)) {
        // Picks the first match in sorted order, by bundle identifier or by standardized path. If
        // two processes of one app run, the first takes the pinned place and the other stays among
        // the remaining apps.
        const auto match = std::find_if(running.begin(), running.end(), [&](const platform::RunningApplication& app) {
            if (app.bundleIdentifier && *app.bundleIdentifier == pinned.bundleIdentifier) return true;
            return app.bundlePath && DockPreferences::standardizedPath(*app.bundlePath) == pinned.bundlePath;
        });
        if (match != running.end()) {
            list.push_back(runningAppInfo(*match));
            // Removing the match keeps it from being listed again, by a later pin or by the loop
            // over the remaining apps, and leaves the others in order.
            running.erase(match);
            continue;
        }
        RunningAppInfo placeholder;
        // A pinned app that is not running has no process, so it carries 0 in place of an
        // identifier.
        placeholder.pid = 0;
        placeholder.name = pinned.name;
        placeholder.bundleIdentifier = pinned.bundleIdentifier;
        placeholder.active = false;
        if (auto icon = icons_.appIconPNG(pinned.bundleIdentifier, pinned.bundlePath)) {
            placeholder.iconPNG = std::move(icon->png);
            placeholder.iconHash = icon->hash;
        }
        list.push_back(std::move(placeholder));
    }
    for (const auto& app : running) list.push_back(runningAppInfo(app));
    // The cut falls on the end of the list: with 20 pinned entries and 8 other running apps, the
    // last 4 of those 8 are dropped.
    if (list.size() > maximumEntries) list.resize(maximumEntries);
    return list;
}

bool RunningAppList::compareRunningApps(const platform::RunningApplication& a, const platform::RunningApplication& b,
                                        const DockOrder& dockOrder) const {
    const auto indexA = DockPreferences::dockOrderIndex(a, dockOrder);
    const auto indexB = DockPreferences::dockOrderIndex(b, dockOrder);
    // An app with a Dock index comes before one without. Equal indexes, or none on either side,
    // leave the decision to the later keys.
    if (indexA.has_value() != indexB.has_value()) return indexA.has_value();
    if (indexA && *indexA != *indexB) return *indexA < *indexB;
    // Example of a circle: X, launched at 1, is named "C"; Y, without a date, "B"; Z, launched at
    // 2, "A". X precedes Z by date, Z precedes Y by name, and Y precedes X by name.
    if (a.launchDate && b.launchDate && *a.launchDate != *b.launchDate) return *a.launchDate < *b.launchDate;
    const std::string nameA = a.localizedName.value_or("");
    const std::string nameB = b.localizedName.value_or("");
    int order = 0;
    if (collator_) {
        UErrorCode status = U_ZERO_ERROR;
        order = ucol_strcollUTF8(collator_.get(), nameA.data(), static_cast<int32_t>(nameA.size()), nameB.data(),
                                 static_cast<int32_t>(nameB.size()), &status);
        if (U_FAILURE(status)) order = 0;
    }
    if (order != 0) return order < 0;
    // Also decides when there is no collator or the comparison failed, so two processes with
    // different identifiers never tie.
    return a.pid < b.pid;
}

RunningAppInfo RunningAppList::runningAppInfo(const platform::RunningApplication& application) {
    RunningAppInfo info;
    info.pid = static_cast<uint32_t>(application.pid);
    // Snapshot entries have a localized name, as apps without one are filtered out; the other two
    // names serve direct callers.
    if (application.localizedName) {
        info.name = *application.localizedName;
    } else if (application.bundleIdentifier) {
        info.name = *application.bundleIdentifier;
    } else {
        info.name = "App";
    }
    info.bundleIdentifier = application.bundleIdentifier.value_or("");
    info.active = application.isActive;
    if (auto icon = icons_.appIconPNG(application)) {
        info.iconPNG = std::move(icon->png);
        info.iconHash = icon->hash;
    }
    return info;
}

std::optional<platform::RunningApplication> RunningAppList::runningApplication(
    std::optional<int32_t> pid, std::optional<std::string> bundleIdentifier) {
    for (const auto& app : ports_.workspace->runningApplications()) {
        // Both tests run on each app in turn, so an earlier app with the bundle identifier wins
        // over a later one with the process identifier.
        if (pid && app.pid == *pid) return app;
        if (bundleIdentifier && !bundleIdentifier->empty() && app.bundleIdentifier == bundleIdentifier) return app;
    }
    return std::nullopt;
}

bool RunningAppList::isFrontmost(const platform::RunningApplication& application) {
    const auto front = ports_.workspace->frontmostApplication();
    return front && front->pid == application.pid;
}

bool RunningAppList::isEffectivelyFrontmost(const platform::RunningApplication& application) {
    if (isFrontmost(application)) return true;
    auto& ax = ports_.accessibility;
    if (!ax || !ax->isProcessTrusted()) return false;
    const auto element = ax->applicationElement(application.pid);
    // Set before the attribute is read, because the read waits for an answer from the other
    // application and would otherwise use the default timeout.
    ax->setMessagingTimeout(element, messagingTimeout);
    return ax->boolAttribute(element, "AXFrontmost").value_or(false);
}

std::optional<CachedAppIcon> RunningAppList::resolveAppIcon(const std::string& appID) {
    for (const auto& app : ports_.workspace->runningApplications()) {
        // The first running match decides: if it yields no icon, the pinned apps are not tried.
        // Bundle paths are not compared here, so a path can match only a pinned app.
        if (app.bundleIdentifier && *app.bundleIdentifier == appID) return icons_.appIconPNG(app);
    }
    const auto host = ports_.workspace->hostApplication();
    for (const auto& pinned : dock_.pinnedDockApps(host.bundleIdentifier)) {
        if (pinned.bundleIdentifier == appID || pinned.bundlePath == appID) {
            return icons_.appIconPNG(pinned.bundleIdentifier, pinned.bundlePath);
        }
    }
    return std::nullopt;
}

}  // namespace tavelo
