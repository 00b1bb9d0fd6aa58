#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/runtime/RepeatingTimer.h"
#include "core/focus/FocusWindowConstraints.h"
#include "core/wire/AppMessages.h"
#include "host/focus/FocusLayoutRecords.h"
#include "platform/Accessibility.h"

namespace tavelo {

// The window most recently laid out for a process.
struct FocusedWindowSelection {
    std::string key;
    platform::AXElement window;
    bool operator==(const FocusedWindowSelection&) const = default;
};

// The state window focus mode keeps between its steps. Main thread only; the
// generation and request counters are the only guard against stale delayed
// work. Per-window tables are keyed by the window key ("<pid>:window:<number>",
// "<pid>:identifier:<identifier>" or "<pid>:element:<hash>").
struct WindowFocusState {
    // Off, 960 x 640, orientation unspecified.
    static WindowFocusMode defaultMode() {
        WindowFocusMode mode;
        mode.enabled = false;
        mode.targetWidth = 960;
        mode.targetHeight = 640;
        mode.clientOrientation = WindowFocusClientOrientation::unspecified;
        return mode;
    }

    // The mode in force; only `enabled` matters to the window choice.
    WindowFocusMode windowFocusMode = defaultMode();
    // Process identifier -> the window last laid out for it.
    std::map<int32_t, FocusedWindowSelection> focusedWindowSelections;

    // The 1.0 s follow-up timer; exists only while the mode is on.
    std::unique_ptr<RepeatingTimer> windowFocusTimer;
    uint64_t windowFocusGeneration = 0;
    uint64_t windowFocusLayoutRequestID = 0;
    // The layout request in flight.
    std::optional<uint64_t> activeWindowFocusLayoutRequestID;

    std::map<std::string, SavedWindowFrame> savedFocusedWindowFrames;
    std::map<std::string, AppliedFocusedWindowLayout> appliedFocusedWindowLayouts;
    std::map<std::string, PendingFocusedWindowConstraint> pendingFocusedWindowConstraints;
    // What each window turned out to need at least.
    std::map<std::string, FocusWindowConstraints> knownFocusedWindowConstraints;
    std::map<std::string, FocusedWindowExpansionTarget> focusedWindowExpansionTargets;
    // Fallbacks started or refused per window; at most 2.
    std::map<std::string, int> constrainedFallbackAttemptCounts;
    std::map<std::string, PendingFocusedWindowSystemZoom> pendingFocusedWindowSystemZooms;
    // Windows that had their one zoom.
    std::set<std::string> systemZoomFailedFocusedWindowKeys;
    // Windows an attempt found minimised and unminimised.
    std::set<std::string> minimizedFocusedWindowKeys;
    // Windows the deck minimised; the layout leaves them alone.
    std::set<std::string> userMinimizedFocusedWindowKeys;
    // The window on which the pointer was last centred.
    std::optional<std::string> lastPointerCenteredWindowKey;
    // Request key -> uptime (seconds) of the last window asked of the
    // application; a later request within 1.4 s does nothing. Uptime, so that
    // a wall clock stepped back cannot hold requests off.
    std::map<std::string, double> appWindowRequestTimes;
};

}  // namespace tavelo
