#pragma once

#include <cmath>
#include <optional>

#include "core/wire/AppMessages.h"
#include "core/wire/VideoMessages.h"

namespace tavelo {

// Plain geometry values in points. On the host: global display space, origin at
// the top-left corner of the main display, y growing downwards. On the deck: its
// own surface, origin top left, y downwards.
struct FocusSize {
    double width = 0;
    double height = 0;

    // Both sides finite and greater than 1.
    bool isUsable() const { return std::isfinite(width) && std::isfinite(height) && width > 1 && height > 1; }
    bool operator==(const FocusSize&) const = default;
};

struct FocusPoint {
    double x = 0;
    double y = 0;
    bool operator==(const FocusPoint&) const = default;
};

// Origin is the top-left corner.
struct FocusRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    FocusPoint origin() const { return {x, y}; }
    FocusSize size() const { return {width, height}; }
    FocusPoint center() const { return {x + width / 2, y + height / 2}; }
    bool isFinite() const {
        return std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height);
    }
    bool operator==(const FocusRect&) const = default;
};

// Window focus arithmetic shared by the host and the deck: fixed target sizes and
// pure size functions. Everything is deterministic and works in double precision.
namespace FocusGeometry {

inline constexpr FocusSize maximumTarget{1600, 1000};
inline constexpr FocusSize padPortraitMaximumTarget{1200, 1600};
inline constexpr FocusSize phonePortraitMaximumTarget{420, 672};
inline constexpr FocusSize phoneLandscapeMaximumTarget{960, 600};
inline constexpr double phonePortraitMinimumTargetWidth = 480;
inline constexpr double layoutMinimumTargetHeight = 600;
inline constexpr FocusSize largestLayoutTarget{2560, 1600};
inline constexpr FocusSize minimumTarget{320, 260};
inline constexpr FocusSize defaultTarget{1280, 720};
inline constexpr double constrainedWindowPreferredWidth = 1200;
inline constexpr double portraitRecoveryMinimumHeightToWidthRatio = 0.72;
inline constexpr double minimumInteractivePreviewDimension = 96;

// Shrinks `size` to fit `container`, keeping its aspect ratio; never enlarges.
// An unusable container gives the default target; an unusable size is replaced
// by it. Each side is at least 1; nothing is rounded.
FocusSize aspectFit(FocusSize size, FocusSize container);

// Grows or shrinks `requested` to the largest size of its aspect inside
// `container`, with the same fallbacks as aspectFit.
FocusSize maximumAspectMatchedSize(FocusSize requested, FocusSize container);

// Complete window sizes for a window that will not shrink below `current`.
// Each is absent unless all three sizes are usable.
//
// The requested size enlarged just enough to hold `current` on both sides;
// absent when that passes the container by more than half a point.
std::optional<FocusSize> aspectMatchedContainingSize(FocusSize current, FocusSize requested, FocusSize container);
// The largest size of the requested aspect inside the container, when it holds
// `current`.
std::optional<FocusSize> maximumAspectMatchedContainingSize(FocusSize current, FocusSize requested,
                                                            FocusSize container);
// aspectMatchedContainingSize when it fits; else `current` kept on one side and
// the other stretched towards the requested aspect as far as the container
// allows. Absent when `current` itself passes the container.
std::optional<FocusSize> bestAvailableContainingSize(FocusSize current, FocusSize requested, FocusSize container);

// The size to try when a window refuses the requested one: a tall request is
// fitted as it is; a wide one is narrowed to `preferredWidth` at its aspect.
FocusSize constrainedWindowTarget(FocusSize requested, double preferredWidth, FocusSize container);

// Whether a window should be laid out for a portrait deck: the deck's
// orientation decides; unspecified means a target at least 0.72 times as high
// as wide.
bool targetNeedsPortraitRecovery(FocusSize size, WindowFocusClientOrientation clientOrientation);

// Both sizes present, usable and within `tolerance` on both sides (a tolerance
// that is not finite counts as 2, a negative one as 0).
bool repeatedWindowSizeIsStable(std::optional<FocusSize> first, std::optional<FocusSize> second, double tolerance);
bool repeatedWindowConstraintCanSettle(std::optional<FocusSize> first, std::optional<FocusSize> second,
                                       bool resizeSucceeded, bool isSizeSettable, bool positionSettled,
                                       double tolerance);

// The capture crop of a laid-out window: its visible part on the display (with
// `preserveEntireWindow`), or the largest rectangle of the requested aspect at
// the visible part's top-left corner. A window that is invalid or not visible
// on the display is returned unchanged.
FocusRect focusedViewportFrame(FocusRect window, FocusSize requested, FocusRect display, bool preserveEntireWindow);

// The visible part of `window` as fractions of `display`, each rounded to four
// decimal places; full screen when either rectangle is invalid or the visible
// part is smaller than `minimumVisibleDimension` on a side.
VideoViewport viewport(FocusRect window, FocusRect display, double minimumVisibleDimension);

// Has a window's size stopped changing? Every size within the tolerance of the
// first size of a quiet run continues the run, so slow drift restarts it.
struct WindowSizeSettleTracker {
    std::optional<FocusSize> lastSize;
    std::optional<double> unchangedSince;

    // True once the size has stayed within `tolerance` for `quietDuration`
    // seconds (uptime). An unusable size or a time that is not finite clears
    // the tracker. Tolerance not finite: 2; quiet duration not finite: 0.3.
    bool observe(FocusSize size, double time, double tolerance, double quietDuration);
    void reset();
    bool operator==(const WindowSizeSettleTracker&) const = default;
};

}  // namespace FocusGeometry

}  // namespace tavelo
