#pragma once

#include <optional>

#include "core/focus/FocusGeometry.h"

namespace tavelo {

// Where the tour's card goes next to the highlighted control. Points, origin at
// the top left, y growing downwards.
struct FeatureTourLayout {
    FeatureTourLayout() = delete;

    // The card's rectangle inside the safe area: in the largest of the regions
    // below, above, right and left of the target (in that order on equal room),
    // as close to the target's centre as the region allows, at most the preferred
    // size and at least 1 x 1. Without a target the region is the safe area.
    static FocusRect cardFrame(FocusRect safe, std::optional<FocusRect> target, FocusSize preferred, double gap);
};

}  // namespace tavelo
