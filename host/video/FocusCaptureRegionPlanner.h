#pragma once

#include <optional>
#include <vector>

#include "core/focus/FocusGeometry.h"
#include "core/wire/VideoMessages.h"

namespace tavelo {

// Chooses the region of a display captured around a focused window: a canvas
// (a size in points, placed on the display so that it holds the window) and the
// window's place inside it. Canvas sizes are remembered, least recently used
// first, and reused while the window is resized within limits, so the stream
// size (which follows the canvas) stays and a window move or small resize
// becomes an in-place move of the capture region.
class FocusCaptureRegionPlanner {
public:
    static constexpr size_t maximumCanvases = 3;
    static constexpr double minimumVisibleDimension = 40;
    static constexpr double canvasStep = 32;
    // A remembered canvas holds a window up to this much larger than itself.
    static constexpr double reuseSlack = 0.5;
    // A remembered canvas is reused only while the window covers this share of it.
    static constexpr double minimumReuseCoverage = 0.35;

    struct Plan {
        // The canvas placed on the display (global points).
        FocusRect sourceRect;
        // The window's visible part inside the canvas, normalised.
        VideoViewport viewport;
        // This plan remembered a canvas size that was not remembered before.
        bool createdCanvas = false;
        bool operator==(const Plan&) const = default;
    };

    // The region for `windowRect` on `displayBounds` (global points); none when
    // less than 40 x 40 points of the window are on the display (the whole
    // display is captured then).
    std::optional<Plan> plan(FocusRect windowRect, FocusRect displayBounds);

    const std::vector<FocusSize>& canvases() const { return canvases_; }
    void clear() { canvases_.clear(); }
    bool operator==(const FocusCaptureRegionPlanner&) const = default;

private:
    std::optional<size_t> reusableCanvasIndex(FocusSize visible, FocusSize displayLimit) const;

    std::vector<FocusSize> canvases_;  // least recently used first
};

}  // namespace tavelo
