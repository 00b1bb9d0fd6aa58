/*
 * Builds the short list of resolutions a display can be switched to and turns a chosen entry back
 * into a concrete display mode. The panel's own list is checked and merged first; if it is
 * unusable it comes back empty, and a list derived from the raw modes takes its place. Later steps
 * depend on one entry being marked as default, since the larger-text choice is measured against
 * it. Mode lists are fetched afresh on each call, so the pointers used inside a method refer to
 * its own local copy.
 */
#include "host/video/DisplayScaleSwitcher.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tavelo {

namespace {

using platform::DisplayMode;

// The first mode whose refresh rate is closest to the current one's; the
// first of the list without a current mode.
const DisplayMode* closestRefresh(const std::vector<const DisplayMode*>& modes, const std::optional<DisplayMode>& current) {
    if (modes.empty()) return nullptr;
    if (!current) return modes.front();
    const DisplayMode* best = modes.front();
    for (const DisplayMode* m : modes) {
        if (std::abs(m->refreshRate - current->refreshRate) < std::abs(best->refreshRate - current->refreshRate)) {
            best = m;
        }
    }
    return best;
}

double ratio(int width, int height) { return height > 0 ? double(width) / double(height) : 0; }

}  // namespace

DisplayScaleSwitcher::DisplayScaleSwitcher(std::shared_ptr<platform::DisplayPanel> panel,
                                           std::shared_ptr<platform::DisplayConfiguration> displays)
    : panel_(std::move(panel)), displays_(std::move(displays)) {}

std::vector<DisplayScaleSwitcher::Option> DisplayScaleSwitcher::systemOptions(uint32_t displayID) const {
    if (!panel_) return {};
    const auto display = panel_->display(displayID);
    if (!display) return {};
    std::vector<Option> list;
    for (const auto& m : display->modes) {
        // One incomplete mode discards the whole panel list, which sends options to the fallback.
        if (!m.width || !m.height || !m.modeNumber || *m.width < 1 || *m.height < 1) return {};
        Option o;
        o.width = int(*m.width);
        o.height = int(*m.height);
        o.modeID = int32_t(*m.modeNumber);
        o.isHiDPI = m.isHiDPI.value_or(false);
        o.isDefault = m.isDefaultMode.value_or(false);
        o.isStretched = m.isStretched.value_or(false);
        // Modes of the same size and HiDPI kind become one entry, whatever else differs between
        // them.
        const auto same = std::find_if(list.begin(), list.end(), [&o](const Option& listed) {
            return listed.width == o.width && listed.height == o.height && listed.isHiDPI == o.isHiDPI;
        });
        if (same == list.end()) {
            list.push_back(o);
        } else if (o.isDefault && !same->isDefault) {
            // The default mode takes over the entry, including its ID, but the entry keeps its
            // place in the list.
            same->modeID = o.modeID;
            same->isDefault = true;
            same->isStretched = o.isStretched;
        }
    }
    const auto hasDefault = [&list] {
        return std::any_of(list.begin(), list.end(), [](const Option& o) { return o.isDefault; });
    };
    // No mode was flagged as default, so the panel's default mode number is tried instead.
    if (!hasDefault() && display->defaultModeNumber) {
        const int32_t number = int32_t(*display->defaultModeNumber);
        auto byNumber = std::find_if(list.begin(), list.end(), [number](const Option& o) { return o.modeID == number; });
        if (byNumber != list.end()) {
            byNumber->isDefault = true;
        } else {
            // The number may belong to a mode merged away above. If modes 5 and 6 are both 1440 x
            // 900 HiDPI, the entry holds 5; a default number of 6 is then traced through its size
            // to that entry.
            for (const auto& mode : displays_->allModes(displayID)) {
                if (mode.ioModeID != number) continue;
                auto match = std::find_if(list.begin(), list.end(), [&mode](const Option& o) {
                    return o.width == mode.width && o.height == mode.height && o.isHiDPI == mode.isHiDPI();
                });
                if (match != list.end()) match->isDefault = true;
                break;
            }
        }
    }
    if (!hasDefault()) return {};
    const auto firstDefault = std::find_if(list.begin(), list.end(), [](const Option& o) { return o.isDefault; });
    if (list.size() >= 9 && firstDefault->isHiDPI) return {};
    // Widest first, with equal widths left in the panel's order. The larger-text search in option
    // walks this list from the back.
    std::stable_sort(list.begin(), list.end(), [](const Option& a, const Option& b) { return a.width > b.width; });
    return list;
}

std::vector<DisplayScaleSwitcher::Option> DisplayScaleSwitcher::fallbackOptions(uint32_t displayID) const {
    const auto modes = displays_->allModes(displayID);
    const auto current = displays_->activeMode(displayID);
    std::vector<const DisplayMode*> defaults;
    std::vector<const DisplayMode*> hiDPIDefaults;
    for (const auto& m : modes) {
        if (!m.isDefault()) continue;
        defaults.push_back(&m);
        if (m.isHiDPI()) hiDPIDefaults.push_back(&m);
    }
    // HiDPI defaults win whenever there are some; the refresh rate only chooses among the modes
    // that remain.
    const DisplayMode* base = closestRefresh(hiDPIDefaults.empty() ? defaults : hiDPIDefaults, current);
    if (!base) return {};
    std::vector<Option> list{{base->width, base->height, base->isHiDPI(), base->ioModeID, true, false}};

    const double baseRatio = ratio(base->width, base->height);
    std::vector<const DisplayMode*> candidates;
    for (const auto& m : modes) {
        // Fewer points across the same panel make text larger, so only narrower modes of the same
        // kind and nearly the same shape qualify.
        if (m.isHiDPI() == base->isHiDPI() && m.width < base->width && m.width >= 800 &&
            std::abs(ratio(m.width, m.height) - baseRatio) < 0.01) {
            candidates.push_back(&m);
        }
    }
    if (!candidates.empty()) {
        // Aims at 78 percent of the default width. For 1440 the goal is 1123.2, so of 1280, 1152
        // and 1024 the width 1152 is nearest. On a tie the earlier candidate stays.
        const double goal = 0.78 * base->width;
        int target = candidates.front()->width;
        for (const DisplayMode* m : candidates) {
            if (std::abs(m->width - goal) < std::abs(target - goal)) target = m->width;
        }
        std::vector<const DisplayMode*> ofWidth;
        for (const DisplayMode* m : candidates) {
            if (m->width == target) ofWidth.push_back(m);
        }
        // Never null, because the target width was taken from one of the candidates.
        const DisplayMode* pick = closestRefresh(ofWidth, current);
        list.push_back({pick->width, pick->height, base->isHiDPI(), pick->ioModeID, false, false});
    }
    return list;
}

std::vector<DisplayScaleSwitcher::Option> DisplayScaleSwitcher::options(uint32_t displayID) const {
    auto list = systemOptions(displayID);
    return list.empty() ? fallbackOptions(displayID) : list;
}

std::optional<DisplayScaleSwitcher::Option> DisplayScaleSwitcher::currentOption(uint32_t displayID) const {
    const auto current = displays_->activeMode(displayID);
    if (!current) return std::nullopt;
    for (const auto& o : options(displayID)) {
        // Matched by size and kind rather than by ID, so the same resolution at another refresh
        // rate still counts as current.
        if (o.width == current->width && o.height == current->height && o.isHiDPI == current->isHiDPI()) return o;
    }
    return std::nullopt;
}

std::optional<DisplayScaleSwitcher::Option> DisplayScaleSwitcher::option(Kind kind, const std::vector<Option>& options) {
    const auto def = std::find_if(options.begin(), options.end(), [](const Option& o) { return o.isDefault; });
    if (def == options.end()) return std::nullopt;
    if (kind != Kind::largerText) return *def;
    const double r = ratio(def->width, def->height);
    // Starts at the end, where a list from systemOptions has its narrowest entries. With a 1920 x
    // 1080 default and 1600 x 900, 1280 x 720 and 960 x 540 after it, 960 is below the limit and
    // 1280 x 720 is returned.
    for (auto it = options.rbegin(); it != options.rend(); ++it) {
        if (it->width >= 1024 && it->width < def->width && !it->isStretched && it->height >= 640 &&
            std::abs(ratio(it->width, it->height) - r) < 0.02) {
            return *it;
        }
    }
    return std::nullopt;
}

// Prefers the mode with the option's own ID, but tries to keep the current refresh rate: a
// matching mode near that rate beats the ID's mode when the latter is not near it.
std::optional<platform::DisplayMode> DisplayScaleSwitcher::mode(const Option& option, uint32_t displayID) const {
    const auto modes = displays_->allModes(displayID);
    const auto current = displays_->activeMode(displayID);
    const DisplayMode* byID = nullptr;
    for (const auto& m : modes) {
        if (m.ioModeID == option.modeID) {
            byID = &m;
            break;
        }
    }
    const auto closeRefresh = [&current](const DisplayMode& m) {
        // Reads the current mode unchecked, so it may be called only where one is known to exist;
        // the test below checks that first.
        return std::abs(m.refreshRate - current->refreshRate) <= 0.5;
    };
    if (byID && (!current || closeRefresh(*byID))) return *byID;
    const auto matches = [&option](const DisplayMode& m) {
        return m.width == option.width && m.height == option.height && m.isHiDPI() == option.isHiDPI;
    };
    if (!current) {
        for (const auto& m : modes) {
            if (matches(m)) return m;
        }
        return std::nullopt;
    }
    std::vector<const DisplayMode*> collected;
    for (const auto& m : modes) {
        // A mode also qualifies by having the same pixel dimensions as the mode found by ID.
        if (matches(m) ||
            (byID && m.pixelWidth == byID->pixelWidth && m.pixelHeight == byID->pixelHeight)) {
            collected.push_back(&m);
        }
    }
    // With 60 Hz active and the ID's mode at 120 Hz, a collected mode at 59.94 Hz is within 0.5
    // and is chosen.
    for (const DisplayMode* m : collected) {
        if (closeRefresh(*m)) return *m;
    }
    // No collected mode is near the current rate, so the resolution now counts for more than the
    // rate.
    if (byID) return *byID;
    if (!collected.empty()) return *collected.front();
    return std::nullopt;
}

}  // namespace tavelo
