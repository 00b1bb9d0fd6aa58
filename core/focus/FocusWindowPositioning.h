#pragma once

#include <optional>

#include "core/focus/FocusGeometry.h"

namespace tavelo {

// Has a window's position stopped changing? Positions within 2 points of the
// first position of a quiet run continue it.
struct FocusWindowPositioning {
    static constexpr double tolerance = 2;
    static constexpr double quietDuration = 0.24;

    std::optional<FocusPoint> lastPosition;
    std::optional<double> stableSince;

    // True once the position has stayed put for 0.24 s (uptime). An absent or
    // non-finite position or time clears the record.
    bool isReadyToResize(std::optional<FocusPoint> position, double time);

    bool operator==(const FocusWindowPositioning&) const = default;
};

}  // namespace tavelo
