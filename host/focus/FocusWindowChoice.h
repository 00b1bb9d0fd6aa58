#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/focus/FocusWindowPolicy.h"
#include "host/focus/AccessibilityReaders.h"
#include "host/focus/FocusDisplays.h"
#include "host/focus/FocusPlatform.h"
#include "host/focus/WindowFocusState.h"

namespace tavelo {

// One window of an application as found through accessibility. `order` is its
// place in the application's window list, or a fixed rank for windows found
// otherwise (focused 10000, main 9000, remembered 20000).
struct WindowCandidate {
    std::string key;
    platform::AXElement window;
    int order = 0;
    bool isFocused = false;
    bool isMain = false;
    bool isListedWindow = false;
    bool operator==(const WindowCandidate&) const = default;
};

// One entry of the window server's list for a process.
struct WindowSnapshot {
    uint32_t number = 0;
    FocusRect bounds;
    int64_t layer = 0;
    bool isOnScreen = true;
    bool operator==(const WindowSnapshot&) const = default;
};

// Which window of an application window focus mode, window controls and
// window surfacing act on, and whether they may act on an application at all.
// Outside focus mode: the main window, else the focused one, else the first
// listed. In focus mode: FocusWindowPolicy over what accessibility and the
// window server say about each window, keeping the remembered window of the
// process while it stays credible. Main thread; reads `state` only.
class FocusWindowChoice {
public:
    FocusWindowChoice(FocusPlatform platform, const WindowFocusState& state);

    std::optional<platform::AXElement> targetWindow(const platform::AXElement& appElement,
                                                    const platform::RunningApplication& app);

    std::vector<WindowCandidate> windowCandidates(const platform::AXElement& appElement,
                                                  const platform::RunningApplication& app);
    FocusWindowCandidate focusWindowDescriptor(const WindowCandidate& candidate,
                                               const std::vector<WindowSnapshot>& snapshots);
    // The process's entries of the window server's list, in list order; empty
    // when the list cannot be read.
    std::vector<WindowSnapshot> windowSnapshots(int32_t pid);
    // By window number, else the entry nearest the frame (summed edge distance
    // at most 48 points, earliest on ties).
    std::optional<WindowSnapshot> matchingWindowSnapshot(const platform::AXElement& window,
                                                         const std::optional<FocusRect>& frame,
                                                         const std::vector<WindowSnapshot>& snapshots);
    // "<pid>:window:<number>", "<pid>:identifier:<identifier>" or
    // "<pid>:element:<hash>".
    std::string focusedWindowKey(const platform::RunningApplication& app, const platform::AXElement& window);

    // A regular, running application other than the host itself.
    bool isWindowFocusTarget(const platform::RunningApplication& app);
    // The application operations on "the frontmost application" act on: the
    // host itself while one of its windows owns the keyboard.
    std::optional<platform::RunningApplication> frontmostApplication();
    std::vector<DisplayBounds> activeDisplays() { return displays_.activeDisplays(); }

    AccessibilityReaders& readers() { return readers_; }

    static constexpr int focusedOrder = 10000;
    static constexpr int mainOrder = 9000;
    static constexpr int rememberedOrder = 20000;
    static constexpr double frameMatchTolerance = 48;

private:
    FocusPlatform platform_;
    const WindowFocusState& state_;
    AccessibilityReaders readers_;
    FocusDisplays displays_;
};

}  // namespace tavelo
