/*
 * Computes window sizes and visible areas for showing a window on a display of another shape. The
 * sizing functions scale a requested shape against a container, the viewport functions work on the
 * part of the window that lies on the display, and the settle checks tell whether a window has
 * stopped changing size. Unusable input leads to a default, an empty result or the unchanged
 * window rather than to a division by zero.
 */
#include "core/focus/FocusGeometry.h"

#include <algorithm>

namespace tavelo::FocusGeometry {

namespace {

// Each side is kept at 1 or more, so an extremely narrow shape can lose its exact ratio.
FocusSize scaled(FocusSize size, double scale) {
    return {std::max(size.width * scale, 1.0), std::max(size.height * scale, 1.0)};
}

// Half a unit of slack keeps rounding in the scaled sizes from failing an exact fit.
bool fitsWithin(FocusSize size, FocusSize container) {
    return size.width <= container.width + 0.5 && size.height <= container.height + 0.5;
}

bool isValidFrame(const FocusRect& r) { return r.isFinite() && r.width > 1 && r.height > 1; }

// The visible part of `window` on `display`; both must be valid frames.
FocusRect intersection(const FocusRect& window, const FocusRect& display) {
    const double left = std::max(window.x, display.x);
    const double top = std::max(window.y, display.y);
    const double right = std::min(window.maxX(), display.maxX());
    const double bottom = std::min(window.maxY(), display.maxY());
    // Width or height comes out zero or negative when the frames do not overlap, so callers must
    // check the result.
    return {left, top, right - left, bottom - top};
}

// Limits a fraction to 0 to 1 with four decimals, so 1/3 becomes 0.3333. NaN passes through min
// and round and ends as 0.
float viewportComponent(double value) {
    value = std::min(value, 1.0);
    value = std::round(value * 10000) / 10000;
    if (std::isnan(value) || value < 0) value = 0;
    return static_cast<float>(value);
}

}  // namespace

// Shrinks to fit but does not enlarge beyond the given size: 4000x2000 in 1000x1000 scales by
// min(1, 0.25, 0.5) to 1000x500.
FocusSize aspectFit(FocusSize size, FocusSize container) {
    if (!container.isUsable()) return defaultTarget;
    if (!size.isUsable()) size = defaultTarget;
    const double scale = std::min({1.0, container.width / size.width, container.height / size.height});
    return scaled(size, scale);
}

// Unlike aspectFit this also enlarges: 800x600 in 1600x900 scales by min(2, 1.5) to 1200x900.
FocusSize maximumAspectMatchedSize(FocusSize requested, FocusSize container) {
    if (!container.isUsable()) return defaultTarget;
    if (!requested.isUsable()) requested = defaultTarget;
    const double scale = std::min(container.width / requested.width, container.height / requested.height);
    return scaled(requested, scale);
}

// Finds the smallest size of the requested shape that covers both the current and the requested
// size. Current 1000x900 with requested 800x600 scales by max(1, 1.25, 1.5) to 1200x900; the
// result is empty if that exceeds the container.
std::optional<FocusSize> aspectMatchedContainingSize(FocusSize current, FocusSize requested, FocusSize container) {
    if (!current.isUsable() || !requested.isUsable() || !container.isUsable()) return std::nullopt;
    const double scale =
        std::max({1.0, current.width / requested.width, current.height / requested.height});
    const FocusSize candidate{requested.width * scale, requested.height * scale};
    if (!fitsWithin(candidate, container)) return std::nullopt;
    return candidate;
}

std::optional<FocusSize> maximumAspectMatchedContainingSize(FocusSize current, FocusSize requested,
                                                            FocusSize container) {
    if (!current.isUsable() || !requested.isUsable() || !container.isUsable()) return std::nullopt;
    const FocusSize candidate = maximumAspectMatchedSize(requested, container);
    // Even the largest size of this shape may be smaller than the current window on one side; then
    // there is no answer.
    if (!fitsWithin(current, candidate)) return std::nullopt;
    return candidate;
}

std::optional<FocusSize> bestAvailableContainingSize(FocusSize current, FocusSize requested, FocusSize container) {
    if (!current.isUsable() || !requested.isUsable() || !container.isUsable()) return std::nullopt;
    if (auto matched = aspectMatchedContainingSize(current, requested, container)) return matched;
    if (!fitsWithin(current, container)) return std::nullopt;
    const double requestedAspect = requested.width / requested.height;
    const double currentAspect = current.width / current.height;
    // With no exact match, only the side that is too short for the requested shape grows, up to
    // the container. Current 1000x900, requested 1600x900 and container 1200x1000 give 1200x900,
    // closer to the shape without shrinking the window.
    if (currentAspect < requestedAspect) {
        return FocusSize{std::min(std::max(current.width, current.height * requestedAspect), container.width),
                         current.height};
    }
    return FocusSize{current.width,
                     std::min(std::max(current.height, current.width / requestedAspect), container.height)};
}

FocusSize constrainedWindowTarget(FocusSize requested, double preferredWidth, FocusSize container) {
    if (!container.isUsable()) return defaultTarget;
    if (!requested.isUsable()) requested = defaultTarget;
    // Tall requests keep their own size as the starting point; others start from the preferred
    // width. A request of 1600x900 with width 1200 becomes 1200x675 before fitting.
    if (requested.height / requested.width >= portraitRecoveryMinimumHeightToWidthRatio) {
        return aspectFit(requested, container);
    }
    const double width = std::isfinite(preferredWidth) ? std::max(preferredWidth, 1.0) : constrainedWindowPreferredWidth;
    return aspectFit({width, width * requested.height / requested.width}, container);
}

// A stated orientation overrides the size; the ratio decides only when it is unspecified.
bool targetNeedsPortraitRecovery(FocusSize size, WindowFocusClientOrientation clientOrientation) {
    switch (clientOrientation) {
        case WindowFocusClientOrientation::portrait: return true;
        case WindowFocusClientOrientation::landscape: return false;
        case WindowFocusClientOrientation::unspecified: break;
    }
    return size.isUsable() && size.height / size.width >= portraitRecoveryMinimumHeightToWidthRatio;
}

bool repeatedWindowSizeIsStable(std::optional<FocusSize> first, std::optional<FocusSize> second, double tolerance) {
    if (!first || !second || !first->isUsable() || !second->isUsable()) return false;
    const double t = std::isfinite(tolerance) ? std::max(tolerance, 0.0) : 2.0;
    return std::abs(first->width - second->width) <= t && std::abs(first->height - second->height) <= t;
}

bool repeatedWindowConstraintCanSettle(std::optional<FocusSize> first, std::optional<FocusSize> second,
                                       bool resizeSucceeded, bool isSizeSettable, bool positionSettled,
                                       double tolerance) {
    // A failed resize is accepted only if the window's size cannot be set at all, and the position
    // must have settled in either case.
    return positionSettled && (resizeSucceeded || !isSizeSettable) &&
           repeatedWindowSizeIsStable(first, second, tolerance);
}

FocusRect focusedViewportFrame(FocusRect window, FocusSize requested, FocusRect display, bool preserveEntireWindow) {
    if (!isValidFrame(window) || !isValidFrame(display)) return window;
    const FocusRect visible = intersection(window, display);
    if (visible.width <= 1 || visible.height <= 1) return window;
    if (preserveEntireWindow) return visible;
    const double aspect = requested.isUsable() ? requested.width / requested.height : 16.0 / 9.0;
    // The cut keeps the top left corner. A visible part of 1600x1000 at 16:9 keeps its width and
    // loses the bottom 100; a part wider than the shape loses its right side.
    if (aspect > visible.width / visible.height) return {visible.x, visible.y, visible.width, visible.width / aspect};
    return {visible.x, visible.y, visible.height * aspect, visible.height};
}

VideoViewport viewport(FocusRect window, FocusRect display, double minimumVisibleDimension) {
    if (!isValidFrame(window) || !isValidFrame(display)) return VideoViewport::fullscreen;
    const FocusRect visible = intersection(window, display);
    if (minimumVisibleDimension > visible.width || minimumVisibleDimension > visible.height) {
        return VideoViewport::fullscreen;
    }
    // Fractions of the display, measured from its origin: a 1000x500 window at (500, 250) on a
    // 2000x1000 display at (0, 0) gives 0.25, 0.25, 0.5, 0.5.
    return {viewportComponent((visible.x - display.x) / display.width),
            viewportComponent((visible.y - display.y) / display.height),
            viewportComponent(visible.width / display.width), viewportComponent(visible.height / display.height)};
}

// Must be fed successive samples; returns true once the size has stayed within tolerance for the
// quiet time. An unusable sample discards the progress made so far.
bool WindowSizeSettleTracker::observe(FocusSize size, double time, double tolerance, double quietDuration) {
    if (!size.isUsable() || !std::isfinite(time)) {
        reset();
        return false;
    }
    const double tol = std::isfinite(tolerance) ? std::max(tolerance, 0.0) : 2.0;
    const double quiet = std::isfinite(quietDuration) ? std::max(quietDuration, 0.0) : 0.3;
    // Compares with the size that began the quiet period, not the previous sample, so slow drift
    // adds up: with tolerance 2, widths 100, 102, 103 restart the period at 103.
    if (!lastSize || !unchangedSince || std::abs(size.width - lastSize->width) > tol ||
        std::abs(size.height - lastSize->height) > tol) {
        lastSize = size;
        unchangedSince = time;
        // With no quiet time required, the first sample already counts as settled.
        return quiet == 0;
    }
    return time - *unchangedSince >= quiet && *unchangedSince <= time;
}

void WindowSizeSettleTracker::reset() {
    lastSize.reset();
    unchangedSince.reset();
}

}  // namespace tavelo::FocusGeometry
