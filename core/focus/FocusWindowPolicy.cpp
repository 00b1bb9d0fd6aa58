/*
 * Chooses one window by narrowing a list in stages. Ineligible windows go first, and the largest
 * remaining area becomes the reference against which small panels are recognised and sizes are
 * scored. A remembered window then wins without any scoring unless a focused main window
 * challenges it; otherwise the best score decides within the first non-empty pool of main, focused
 * or remaining windows. The order matters: a huge minimized window in the reference would make the
 * visible ones look like panels.
 */
#include "core/focus/FocusWindowPolicy.h"

#include <algorithm>

namespace tavelo::FocusWindowPolicy {

namespace {

using Candidate = FocusWindowCandidate;
using Role = Candidate::Role;
using Surface = Candidate::Surface;

double area(const Candidate& c) { return c.size->width * c.size->height; }

bool hasUsableSize(const Candidate& c) { return c.size && c.size->isUsable(); }

bool isEligible(const Candidate& c) {
    if (c.isMinimized || !c.isOnScreen || c.surface == Surface::elevated || !hasUsableSize(c)) return false;
    // At least one of these signs is required whatever the role; a dialog must also be both main
    // and listed.
    if (!(c.isMain || c.isFocused || c.surface == Surface::normal || c.isListedWindow)) return false;
    switch (c.role) {
        case Role::standard:
        case Role::unknown: return true;
        case Role::dialog: return c.isMain && c.isListedWindow;
        case Role::floating:
        case Role::other: return false;
    }
    return false;
}

double referenceArea(const std::vector<const Candidate*>& eligible) {
    double largest = 0;
    for (const Candidate* c : eligible) largest = std::max(largest, area(*c));
    return largest;
}

// Example with an unknown surface and a reference of 1600 x 1000: a 700 x 250 panel has a share of
// 0.11 and counts as an overlay. A 500 x 800 one has 0.25 and is an overlay for its width below
// 560, unless a title or close button, a resizable or movable frame and a listing together clear
// it.
bool isLikelyAuxiliaryOverlay(const Candidate& c, double reference) {
    if (c.surface == Surface::elevated || c.role == Role::floating || c.role == Role::other) return true;
    if (!(reference > 0) || !hasUsableSize(c)) return false;
    // A normal surface settles it whatever the size, so a small ordinary window can still be
    // chosen.
    if (c.surface == Surface::normal) return false;
    const double w = c.size->width;
    const double h = c.size->height;
    const double share = w * h / reference;
    if (w <= 420 && h <= 340) return true;
    if (share >= 0.36) return false;
    if (w < 720 && share < 0.12 && h < 560) return true;
    if ((c.hasTitle || c.hasCloseButton) && (c.isResizable || c.isMovable) && c.isListedWindow) return false;
    return w < 560 || h < 340;
}

// Stricter than eligibility and applied only to the remembered window: an eligible dialog fails
// here, so memory alone does not keep it.
bool isCrediblePrimary(const Candidate& c, double reference) {
    if (c.role != Role::standard && c.role != Role::unknown) return false;
    if (isLikelyAuxiliaryOverlay(c, reference)) return false;
    if (!c.isMain && !c.isFocused && !c.isListedWindow) return c.surface == Surface::normal;
    if (c.surface == Surface::normal && c.isListedWindow) return true;
    if (c.isMain) return true;
    if (hasUsableSize(c) && reference > 0) return area(c) >= 0.36 * reference;
    return c.isFocused;
}

// Compared only within one pool, where the main flag is equal for all, so role, surface, focus,
// listing, area and the small bonuses make the difference. A standard window of half the reference
// area (600 + 450) ends just below an unknown-role one of the full area (160 + 900).
double score(const Candidate& c, double reference) {
    double total = 0;
    switch (c.role) {
        case Role::standard: total += 600; break;
        case Role::dialog: total -= 500; break;
        case Role::floating: total -= 700; break;
        case Role::unknown: total += 160; break;
        case Role::other: total -= 900; break;
    }
    switch (c.surface) {
        case Surface::normal: total += 800; break;
        case Surface::elevated: total -= 3000; break;
        case Surface::unknown: break;
    }
    if (c.isMain) total += 2000;
    if (c.isFocused) total += 520;
    if (c.isListedWindow) total += 300;
    if (!c.isMinimized) total += 360;
    if (c.isOnScreen) total += 220;
    if (c.isResizable) total += 80;
    if (c.isMovable) total += 40;
    if (c.hasCloseButton) total += 24;
    if (c.hasTitle) total += 24;
    if (hasUsableSize(c) && reference > 0) total += 900 * std::min(area(c) / reference, 1.0);
    return total;
}

const Candidate* bestCandidate(const std::vector<const Candidate*>& list, double reference) {
    const Candidate* best = nullptr;
    double bestScore = 0;
    for (const Candidate* c : list) {
        const double s = score(*c, reference);
        // Equal scores go to the lower order and then the smaller id, so the place in the list
        // does not decide.
        const bool better = !best || s > bestScore ||
                            (s == bestScore && (c->order < best->order || (c->order == best->order && c->id < best->id)));
        if (better) {
            best = c;
            bestScore = s;
        }
    }
    return best;
}

template <typename Predicate>
std::vector<const Candidate*> filtered(const std::vector<const Candidate*>& list, Predicate keep) {
    std::vector<const Candidate*> out;
    for (const Candidate* c : list) {
        if (keep(*c)) out.push_back(c);
    }
    return out;
}

}  // namespace

std::optional<std::string> selectedCandidateID(const std::vector<FocusWindowCandidate>& candidates,
                                               const std::optional<std::string>& previousID) {
    if (candidates.empty()) return std::nullopt;
    std::vector<const Candidate*> eligible;
    for (const Candidate& c : candidates) {
        if (isEligible(c)) eligible.push_back(&c);
    }
    const double reference = referenceArea(eligible);
    const auto primary = filtered(eligible, [&](const Candidate& c) { return !isLikelyAuxiliaryOverlay(c, reference); });
    if (primary.empty()) return std::nullopt;

    if (previousID) {
        const auto previous = std::find_if(primary.begin(), primary.end(),
                                           [&](const Candidate* c) { return c->id == *previousID; });
        if (previous != primary.end() && isCrediblePrimary(**previous, reference)) {
            // A challenger replaces the remembered window even if that one would score higher.
            const auto challengers = filtered(primary, [&](const Candidate& c) {
                return c.id != *previousID && c.isFocused && c.isMain && c.surface != Surface::elevated &&
                       (c.surface == Surface::normal || c.isListedWindow);
            });
            if (challengers.empty()) return previousID;
            return bestCandidate(challengers, reference)->id;
        }
    }
    auto pool = filtered(primary, [](const Candidate& c) { return c.isMain; });
    if (pool.empty()) pool = filtered(primary, [](const Candidate& c) { return c.isFocused; });
    // primary is not empty here, so the last pool has an entry and bestCandidate does not return
    // null.
    if (pool.empty()) pool = primary;
    return bestCandidate(pool, reference)->id;
}

}  // namespace tavelo::FocusWindowPolicy
