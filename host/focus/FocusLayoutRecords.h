#pragma once

#include <optional>

#include "base/runtime/Scheduler.h"
#include "core/focus/FocusGeometry.h"
#include "core/focus/FocusWindowPositioning.h"
#include "platform/Accessibility.h"

namespace tavelo {

// What one layout attempt, or one of its verifiers, achieved. Frames are in
// global display points, y downwards.
struct FocusedWindowLayoutOutcome {
    // The attempt reached the target window and a layout of it stands or is in
    // progress; false when nothing could be applied.
    bool available = false;
    // The layout is complete; the run stops.
    bool settled = false;
    // The window frame the attempt observed or committed.
    std::optional<FocusRect> windowFrame;
    // A system zoom, initial resize or constrained fallback is still under way.
    bool verificationPending = false;

    static const FocusedWindowLayoutOutcome unavailable;
    bool operator==(const FocusedWindowLayoutOutcome&) const = default;
};

inline const FocusedWindowLayoutOutcome FocusedWindowLayoutOutcome::unavailable{};

// A window's state before window focus mode first moved it.
struct SavedWindowFrame {
    platform::AXElement window;
    FocusPoint position;
    FocusSize size;
    // Minimised when the mode met it, and unminimised by the layout.
    bool wasMinimized = false;
    bool wasZoomed = false;
    bool operator==(const SavedWindowFrame&) const = default;
};

// Times named "...At" or "...Since" below are seconds of the scheduler's uptime,
// so that a step of the wall clock changes no wait; `acceptedAt` alone is a
// wall date, kept for the record.

// The layout a window is known to have.
struct AppliedFocusedWindowLayout {
    FocusSize requestedSize;  // the window focus size this layout serves
    FocusPoint settledPosition;
    FocusSize settledSize;
    bool layoutApplied = true;
    WallTime acceptedAt;
    // A frame seen away from the settled one, under observation.
    std::optional<FocusPoint> pendingPosition;
    std::optional<FocusSize> pendingSize;
    std::optional<double> pendingObservedAt;  // uptime
    bool operator==(const AppliedFocusedWindowLayout&) const = default;
};

// A size the layout means to write once its move of the window has settled.
struct PendingFocusedWindowConstraint {
    FocusSize requestedSize;  // the window focus size the resize serves
    FocusSize resizeTarget;   // the size to write
    // The size write reported success, or no write was needed.
    bool resizeAccepted = false;
    // Start of the current wait: creation, then the moment the size was written.
    double requestedAt = 0;  // uptime
    FocusPoint position;  // last recorded
    FocusSize size;       // last recorded
    // Since when position and size have stayed within tolerance of the recorded ones.
    double firstObservedAt = 0;  // uptime
    // Present while the size has not been written yet.
    std::optional<FocusWindowPositioning> positioning;
    bool operator==(const PendingFocusedWindowConstraint&) const = default;
};

// A constrained fallback under way for one window: first the window is moved
// and the size written once the move has settled (`positioning` present), then
// the size and position are watched until they settle.
struct FocusedWindowExpansionTarget {
    FocusSize requestedSize;  // the window focus size served
    FocusSize expandedSize;   // the size chosen for the window
    double requestedAt = 0;   // uptime: start of the current phase
    FocusGeometry::WindowSizeSettleTracker settleTracker;
    std::optional<FocusPoint> lastObservedPosition;
    std::optional<double> positionUnchangedSince;  // uptime
    bool positionCorrectionAttempted = false;
    std::optional<FocusWindowPositioning> positioning;
    bool operator==(const FocusedWindowExpansionTarget&) const = default;
};

// A zoom asked of a window, watched until its frame is still.
struct PendingFocusedWindowSystemZoom {
    FocusSize requestedSize;         // the window focus size served
    FocusSize sourceConstraintSize;  // the window's size before the zoom
    double requestedAt = 0;          // uptime
    std::optional<FocusRect> lastFrame;
    std::optional<double> lastFrameObservedAt;  // uptime
    bool usedTitlebarDoubleClick = false;
    bool operator==(const PendingFocusedWindowSystemZoom&) const = default;
};

}  // namespace tavelo
