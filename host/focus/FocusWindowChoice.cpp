/*
 * Picks the window of an application to act on by joining two views of it: what accessibility
 * reports and what the window server lists. Windows are first gathered under a string key that
 * merges duplicates; in focus mode each is then paired with its window server entry, described,
 * and handed to FocusWindowPolicy together with the remembered key. The winning key is mapped back
 * to its accessibility element. The window mode and the remembered windows are read from the
 * shared state, which is not changed here.
 */
#include "host/focus/FocusWindowChoice.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "base/text/UnicodeText.h"
#include "host/focus/HostWindowPresentation.h"

namespace tavelo {

namespace {

using platform::AXElement;
using Role = FocusWindowCandidate::Role;
using Surface = FocusWindowCandidate::Surface;

// Touching edges do not count: a rectangle ending at x 100 and one starting at x 100 do not
// intersect. The size checks are needed because an empty rectangle lying inside the other one
// would pass the edge comparisons.
bool intersects(const FocusRect& a, const FocusRect& b) {
    return a.x < b.maxX() && b.x < a.maxX() && a.y < b.maxY() && b.y < a.maxY() && a.width > 0 && a.height > 0 &&
           b.width > 0 && b.height > 0;
}

// A role that cannot be read gives unknown, while a readable role that is not a window gives
// other. A window without a subrole counts as standard.
Role roleOf(const std::optional<std::string>& role, const std::optional<std::string>& subrole) {
    if (!role) return Role::unknown;
    if (*role != "AXWindow") return Role::other;
    if (!subrole || *subrole == "AXStandardWindow") return Role::standard;
    if (*subrole == "AXDialog" || *subrole == "AXSystemDialog") return Role::dialog;
    if (*subrole == "AXFloatingWindow") return Role::floating;
    return Role::other;
}

}  // namespace

// The readers and displays are built from the member platform_, not from the parameter, which has
// been moved from by then; platform_ therefore has to stay declared before them. The state is held
// by reference and must outlive this object.
FocusWindowChoice::FocusWindowChoice(FocusPlatform platform, const WindowFocusState& state)
    : platform_(std::move(platform)), state_(state), readers_(*platform_.accessibility),
      displays_(*platform_.displays) {}

// The window number is preferred, then a non-empty identifier, then the element's hash. Process
// 512 with window number 88 gives "512:window:88". The key also indexes the saved, applied and
// pending layouts in the state, so changing its form cuts a window off from its entries there.
std::string FocusWindowChoice::focusedWindowKey(const platform::RunningApplication& app, const AXElement& window) {
    const std::string pid = std::to_string(app.pid);
    if (const auto number = readers_.axIntAttribute("AXWindowNumber", window)) {
        return pid + ":window:" + std::to_string(*number);
    }
    if (const auto identifier = readers_.axStringAttribute("AXIdentifier", window); identifier && !identifier->empty()) {
        return pid + ":identifier:" + *identifier;
    }
    return pid + ":element:" + std::to_string(platform_.accessibility->elementHash(window));
}

// A window found in several ways becomes one candidate with the flags combined and the lowest
// order kept. One that is focused and also first in the list ends with order 0, not 10000, and
// both flags set.
std::vector<WindowCandidate> FocusWindowChoice::windowCandidates(const AXElement& appElement,
                                                                 const platform::RunningApplication& app) {
    std::vector<WindowCandidate> list;
    std::map<std::string, size_t> index;
    enum class Flag { none, focused, main, listed };
    const auto add = [&](const AXElement& window, int order, Flag flag) {
        const std::string key = focusedWindowKey(app, window);
        auto found = index.find(key);
        if (found == index.end()) {
            index[key] = list.size();
            list.push_back(WindowCandidate{key, window, order});
            found = index.find(key);
        }
        WindowCandidate& c = list[found->second];
        c.order = std::min(c.order, order);
        if (flag == Flag::focused) c.isFocused = true;
        if (flag == Flag::main) c.isMain = true;
        if (flag == Flag::listed) c.isListedWindow = true;
    };
    if (const auto focused = readers_.axElementAttribute("AXFocusedWindow", appElement)) {
        add(*focused, focusedOrder, Flag::focused);
    }
    if (const auto main = readers_.axElementAttribute("AXMainWindow", appElement)) add(*main, mainOrder, Flag::main);
    const auto windows = readers_.axWindows(appElement);
    for (size_t i = 0; i < windows.size(); ++i) add(windows[i], static_cast<int>(i), Flag::listed);
    // The remembered window is added even when accessibility did not report it this time. If it
    // was found already, its flags stay as they are and its lower order wins.
    if (state_.windowFocusMode.enabled) {
        if (const auto remembered = state_.focusedWindowSelections.find(app.pid);
            remembered != state_.focusedWindowSelections.end()) {
            add(remembered->second.window, rememberedOrder, Flag::none);
        }
    }
    return list;
}

std::optional<AXElement> FocusWindowChoice::targetWindow(const AXElement& appElement,
                                                         const platform::RunningApplication& app) {
    const auto candidates = windowCandidates(appElement, app);
    if (!state_.windowFocusMode.enabled) {
        // The flags form the outer loop, so a main window wins even when a focused one stands
        // earlier among the candidates.
        for (bool WindowCandidate::*flag :
             {&WindowCandidate::isMain, &WindowCandidate::isFocused, &WindowCandidate::isListedWindow}) {
            for (const auto& c : candidates) {
                if (c.*flag) return c.window;
            }
        }
        return std::nullopt;
    }
    const auto snapshots = windowSnapshots(app.pid);
    std::vector<FocusWindowCandidate> described;
    described.reserve(candidates.size());
    for (const auto& c : candidates) described.push_back(focusWindowDescriptor(c, snapshots));
    std::optional<std::string> previousID;
    if (const auto remembered = state_.focusedWindowSelections.find(app.pid);
        remembered != state_.focusedWindowSelections.end()) {
        previousID = remembered->second.key;
    }
    // The policy answers with a candidate's key, or with nothing when it selects none; in that
    // case there is no target and no fallback to the main window.
    const auto id = FocusWindowPolicy::selectedCandidateID(described, previousID);
    if (!id) return std::nullopt;
    for (const auto& c : candidates) {
        if (c.key == *id) return c.window;
    }
    return std::nullopt;
}

std::vector<WindowSnapshot> FocusWindowChoice::windowSnapshots(int32_t pid) {
    std::vector<WindowSnapshot> list;
    const auto entries = platform_.windowServer->windowList();
    if (!entries) return list;
    for (const auto& entry : *entries) {
        // Entries lacking an owner, number, layer or bounds are dropped, since matching and
        // describing need those values. A missing on-screen flag counts as on screen.
        if (!entry.ownerPID || *entry.ownerPID != pid || !entry.number || !entry.layer || !entry.bounds) continue;
        const auto& b = *entry.bounds;
        list.push_back(WindowSnapshot{static_cast<uint32_t>(*entry.number), FocusRect{b.x, b.y, b.width, b.height},
                                      *entry.layer, entry.isOnScreen.value_or(true)});
    }
    return list;
}

std::optional<WindowSnapshot> FocusWindowChoice::matchingWindowSnapshot(const AXElement& window,
                                                                        const std::optional<FocusRect>& frame,
                                                                        const std::vector<WindowSnapshot>& snapshots) {
    // The range check comes before the narrowing cast; a larger number would otherwise wrap round
    // and could equal another window's number. A number that matches no entry falls through to the
    // comparison by frame.
    if (const auto number = readers_.axIntAttribute("AXWindowNumber", window);
        number && *number >= 0 && *number <= std::numeric_limits<uint32_t>::max()) {
        for (const auto& s : snapshots) {
            if (s.number == static_cast<uint32_t>(*number)) return s;
        }
    }
    // Leaving on an empty list also guarantees that best is set when it is dereferenced below.
    if (!frame || snapshots.empty()) return std::nullopt;
    const WindowSnapshot* best = nullptr;
    double bestDistance = 0;
    for (const auto& s : snapshots) {
        // An entry off by 10 in x, 10 in y, 20 in width and 8 in height sums to 48 and is still
        // accepted; one more point rejects it.
        const double distance = std::abs(s.bounds.x - frame->x) + std::abs(s.bounds.y - frame->y) +
                                std::abs(s.bounds.width - frame->width) + std::abs(s.bounds.height - frame->height);
        if (!best || distance < bestDistance) {
            best = &s;
            bestDistance = distance;
        }
    }
    if (bestDistance <= frameMatchTolerance) return *best;
    return std::nullopt;
}

// Attributes that cannot be read fall back to plain values, such as not minimised, so a window
// that answers poorly still gets a descriptor for the policy to judge.
FocusWindowCandidate FocusWindowChoice::focusWindowDescriptor(const WindowCandidate& candidate,
                                                              const std::vector<WindowSnapshot>& snapshots) {
    const AXElement& window = candidate.window;
    FocusWindowCandidate d;
    d.id = candidate.key;
    d.order = candidate.order;
    d.isFocused = candidate.isFocused;
    d.isMain = candidate.isMain;
    d.isListedWindow = candidate.isListedWindow;
    d.role = roleOf(readers_.axStringAttribute("AXRole", window), readers_.axStringAttribute("AXSubrole", window));
    d.isMinimized = readers_.axBoolAttribute("AXMinimized", window).value_or(false);
    const auto frame = readers_.axFrame(window);
    if (const auto match = matchingWindowSnapshot(window, frame, snapshots)) {
        d.surface = match->layer == 0 ? Surface::normal : Surface::elevated;
        d.isOnScreen = match->isOnScreen;
    } else {
        // Without a window server entry the layer is unknown, and being on screen is judged by
        // whether the frame overlaps an active display.
        d.surface = Surface::unknown;
        d.isOnScreen = false;
        if (frame) {
            for (const auto& display : activeDisplays()) {
                if (intersects(*frame, display.bounds)) d.isOnScreen = true;
            }
        }
    }
    const auto title = readers_.axStringAttribute("AXTitle", window);
    // A title of nothing but whitespace counts as no title.
    d.hasTitle = title && !trimmingWhitespaceAndNewlines(*title).empty();
    d.isResizable = readers_.isSettable("AXSize", window);
    d.isMovable = readers_.isSettable("AXPosition", window);
    d.hasCloseButton = readers_.axElementAttribute("AXCloseButton", window).has_value();
    d.size = readers_.axSize(window);
    return d;
}

// The host is recognised by its bundle identifier, not by its process, so another running copy
// with the same identifier is refused too.
bool FocusWindowChoice::isWindowFocusTarget(const platform::RunningApplication& app) {
    if (app.activationPolicy != platform::ActivationPolicy::regular || app.isTerminated) return false;
    return app.bundleIdentifier != platform_.workspace->hostApplication().bundleIdentifier;
}

std::optional<platform::RunningApplication> FocusWindowChoice::frontmostApplication() {
    if (HostWindowPresentation::ownsKeyboardFocus(*platform_.hostWindows)) {
        return platform_.workspace->hostApplication();
    }
    return platform_.workspace->frontmostApplication();
}

}  // namespace tavelo
