#pragma once

#include <limits>
#include <optional>

#include "core/focus/FocusGeometry.h"

namespace tavelo {

// The minimum size a window turned out to enforce on one desktop, learnt from
// resizes it did not follow. A record counts for `lifetime` seconds (uptime)
// after its last observation and only for the desktop size it was learnt on.
struct FocusWindowConstraints {
    static constexpr double lifetime = 30;

    double minimumWidth = 1;
    double minimumHeight = 1;
    double observedAt = -std::numeric_limits<double>::infinity();
    std::optional<FocusSize> desktop;

    // A side that came out more than 2 points larger than asked becomes the
    // minimum; a side that went more than 2 points below the remembered minimum
    // forgets it (back to 1). Ignored unless all three sizes are usable.
    void observeStableResize(FocusSize requested, FocusSize actual, FocusSize desktopSize, double time);
    // The size to ask for instead of `requested` while the learnt minimum is in
    // its way: the best available containing size of the minimum; absent when
    // the record is stale, for another desktop, or no hindrance.
    std::optional<FocusSize> resizeTarget(FocusSize requested, FocusSize desktopSize, double time) const;

    bool operator==(const FocusWindowConstraints&) const = default;

private:
    bool isCurrent(FocusSize desktopSize, double time) const;
};

}  // namespace tavelo
