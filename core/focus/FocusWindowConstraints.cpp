/*
 * Turns refused resizes into a better next request. Each settled resize updates a minimum per
 * side, and a later request that runs into it is replaced, as long as the record is recent and
 * from the same desktop size.
 */
#include "core/focus/FocusWindowConstraints.h"

#include <algorithm>
#include <cmath>

namespace tavelo {

namespace {

constexpr double tolerance = 2;

// Example: asked for 500, got 700, so 700 is the minimum. If a later resize to 600 succeeds, 600
// lies more than 2 below 700 and the minimum drops to 1; at 699 it stays.
double learnt(double requested, double actual, double remembered) {
    if (actual > requested + tolerance) return actual;
    if (remembered - tolerance > actual) return 1;
    return remembered;
}

}  // namespace

bool FocusWindowConstraints::isCurrent(FocusSize desktopSize, double time) const {
    return desktop && *desktop == desktopSize && observedAt <= time && time - observedAt <= lifetime;
}

void FocusWindowConstraints::observeStableResize(FocusSize requested, FocusSize actual, FocusSize desktopSize,
                                                 double time) {
    if (!requested.isUsable() || !actual.isUsable() || !desktopSize.isUsable()) return;
    const bool current = isCurrent(desktopSize, time);
    const double rememberedWidth = current ? minimumWidth : 1;
    const double rememberedHeight = current ? minimumHeight : 1;
    minimumWidth = learnt(requested.width, actual.width, rememberedWidth);
    minimumHeight = learnt(requested.height, actual.height, rememberedHeight);
    observedAt = time;
    desktop = desktopSize;
}

std::optional<FocusSize> FocusWindowConstraints::resizeTarget(FocusSize requested, FocusSize desktopSize,
                                                              double time) const {
    if (!requested.isUsable() || !std::isfinite(time)) return std::nullopt;
    if (!isCurrent(desktopSize, time)) return std::nullopt;
    if (requested.width + tolerance >= minimumWidth && requested.height + tolerance >= minimumHeight) {
        return std::nullopt;
    }
    // A request of 500 x 400 against a minimum of 700 x 1 becomes 700 x 400, which is then
    // enlarged to 700 x 560 if the desktop has room.
    const FocusSize minimum{std::max(requested.width, minimumWidth), std::max(requested.height, minimumHeight)};
    return FocusGeometry::bestAvailableContainingSize(minimum, requested, desktopSize);
}

}  // namespace tavelo
