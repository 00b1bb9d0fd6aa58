/*
 * Turns a window rectangle and a display rectangle into a capture region of a stable size. `plan`
 * clips the window to the display, takes a remembered canvas through `reusableCanvasIndex` or
 * makes a rounded one, and then shifts it to fit the display. Each successful plan moves its
 * canvas to the end of `canvases_`, so the result depends on earlier calls.
 */
#include "host/video/FocusCaptureRegionPlanner.h"

#include <algorithm>
#include <cmath>

namespace tavelo {

std::optional<FocusCaptureRegionPlanner::Plan> FocusCaptureRegionPlanner::plan(FocusRect windowRect,
                                                                                 FocusRect displayBounds) {
    if (!windowRect.isFinite() || !displayBounds.isFinite()) return std::nullopt;
    if (displayBounds.width < 1 || displayBounds.height < 1) return std::nullopt;
    const double left = std::max(windowRect.minX(), displayBounds.minX());
    const double top = std::max(windowRect.minY(), displayBounds.minY());
    const double right = std::min(windowRect.maxX(), displayBounds.maxX());
    const double bottom = std::min(windowRect.maxY(), displayBounds.maxY());
    const FocusRect visible{left, top, right - left, bottom - top};
    // A window wholly off the display gives a negative width or height here and is refused by the
    // same test.
    if (visible.width < minimumVisibleDimension || visible.height < minimumVisibleDimension) return std::nullopt;

    // A canvas never passes the display's whole points: one remembered on a
    // larger display is not reused here, so the region always lies on the display.
    const FocusSize displayLimit{std::floor(displayBounds.width), std::floor(displayBounds.height)};
    FocusSize canvas;
    bool created = false;
    if (const auto index = reusableCanvasIndex(visible.size(), displayLimit)) {
        canvas = canvases_[*index];
        canvases_.erase(canvases_.begin() + static_cast<std::ptrdiff_t>(*index));
    } else {
        // Rounding up to steps of 32 leaves room for small growth: 1000 x 700 becomes 1024 x 704,
        // unless the display is smaller.
        canvas = {std::min(std::ceil(visible.width / canvasStep) * canvasStep, displayLimit.width),
                  std::min(std::ceil(visible.height / canvasStep) * canvasStep, displayLimit.height)};
        const auto same = std::find(canvases_.begin(), canvases_.end(), canvas);
        if (same != canvases_.end()) {
            canvases_.erase(same);
        } else {
            if (canvases_.size() >= maximumCanvases) canvases_.erase(canvases_.begin());
            created = true;
        }
    }
    canvases_.push_back(canvas);

    // The canvas starts at the window's corner and is pushed back where it would cross the far
    // edge: on a display from 0 to 1440, a 1024-wide canvas for a window at 600 starts at 416.
    const double x = std::min(std::max(visible.minX(), displayBounds.minX()), displayBounds.maxX() - canvas.width);
    const double y = std::min(std::max(visible.minY(), displayBounds.minY()), displayBounds.maxY() - canvas.height);
    Plan result;
    result.sourceRect = {x, y, canvas.width, canvas.height};
    result.viewport = FocusGeometry::viewport(visible, result.sourceRect, minimumVisibleDimension);
    result.createdCanvas = created;
    return result;
}

// Picks the smallest canvas that fits. One of 1024 x 704 needs at least 252,314 square points of
// window: 600 x 430 reuses it, 600 x 400 does not.
std::optional<size_t> FocusCaptureRegionPlanner::reusableCanvasIndex(FocusSize visible, FocusSize displayLimit) const {
    std::optional<size_t> best;
    double bestArea = 0;
    for (size_t i = 0; i < canvases_.size(); ++i) {
        const FocusSize c = canvases_[i];
        const double area = c.width * c.height;
        if (!(area > 0)) continue;
        if (visible.width > c.width + reuseSlack || visible.height > c.height + reuseSlack) continue;
        if (minimumReuseCoverage * area > visible.width * visible.height) continue;
        if (c.width > displayLimit.width || c.height > displayLimit.height) continue;
        if (!best || area < bestArea) {
            best = i;
            bestArea = area;
        }
    }
    return best;
}

}  // namespace tavelo
