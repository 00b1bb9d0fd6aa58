/*
 * Measures how long a window position has held still: the first position of a run stays the
 * reference, so slow drift adds up until it passes 2 points and the wait starts again.
 */
#include "core/focus/FocusWindowPositioning.h"

#include <cmath>

namespace tavelo {

bool FocusWindowPositioning::isReadyToResize(std::optional<FocusPoint> position, double time) {
    if (!position || !std::isfinite(position->x) || !std::isfinite(position->y) || !std::isfinite(time)) {
        lastPosition.reset();
        stableSince.reset();
        return false;
    }
    // A time before the start of the run restarts it too.
    if (!lastPosition || !stableSince || *stableSince > time || std::abs(position->x - lastPosition->x) > tolerance ||
        std::abs(position->y - lastPosition->y) > tolerance) {
        lastPosition = position;
        stableSince = time;
        return false;
    }
    return time - *stableSince >= quietDuration;
}

}  // namespace tavelo
