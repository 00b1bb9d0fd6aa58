/*
 * Computes the size, anchor and screen position of the pointer image drawn over the streamed
 * picture. Inputs are checked first so that the divisions have positive, finite divisors, then one
 * scale is applied to both sides of the image, and the result is checked again before it is
 * returned.
 */
#include "core/deck/CursorOverlayGeometry.h"

#include <algorithm>
#include <cmath>

namespace tavelo {

namespace {

bool positiveFinite(double width, double height) {
    return std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0;
}

bool finite(FocusPoint p) { return std::isfinite(p.x) && std::isfinite(p.y); }

double unitClamped(double v) {
    if (v <= 0) return 0;
    if (v > 1) return 1;
    return v;
}

}  // namespace

std::optional<CursorOverlayGeometry::Layout> CursorOverlayGeometry::layout(FocusSize pointSize, FocusPoint hotspot,
                                                                           FocusSize displaySize, FocusRect streamFrame,
                                                                           FocusPoint normalizedPosition,
                                                                           double minimumHeight) {
    if (!positiveFinite(pointSize.width, pointSize.height) || !positiveFinite(displaySize.width, displaySize.height) ||
        !positiveFinite(streamFrame.width, streamFrame.height)) {
        return std::nullopt;
    }
    if (!finite(hotspot) || !finite(streamFrame.origin()) || !finite(normalizedPosition) ||
        !std::isfinite(minimumHeight)) {
        return std::nullopt;
    }
    // The larger scale wins, which keeps the image's proportions while enforcing the minimum
    // height. A 1920 wide display shown 960 wide gives 0.5, but a 20 point high image needs 12 /
    // 20 = 0.6, so it is drawn 12 points high.
    const double scale =
        std::max(streamFrame.width / displaySize.width, std::max(minimumHeight, 12.0) / pointSize.height);
    // The anchor is clamped to the image, but the position is not clamped: a normalised position
    // outside 0 to 1 lands outside the stream frame.
    const Layout result{
        .size = {pointSize.width * scale, pointSize.height * scale},
        .anchor = {unitClamped(hotspot.x / pointSize.width), unitClamped(hotspot.y / pointSize.height)},
        .position = {streamFrame.x + streamFrame.width * normalizedPosition.x,
                     streamFrame.y + streamFrame.height * normalizedPosition.y},
    };
    // Finite inputs can still overflow when multiplied or divided, for example with a tiny display
    // width.
    if (!std::isfinite(result.size.width) || !std::isfinite(result.size.height) || !finite(result.position)) {
        return std::nullopt;
    }
    return result;
}

}  // namespace tavelo
