/*
 * Chooses the control arrangement from the window size and discards keyboard overlaps measured at
 * another size. All three functions are stateless, and each has its own fallback for an unusable
 * size.
 */
#include "core/deck/DeckWindowLayoutPolicy.h"

#include <algorithm>
#include <cmath>

namespace tavelo {

bool DeckWindowLayoutPolicy::usesCompactControls(FocusSize size, bool isPhone) {
    if (!isPhone) return false;
    if (!size.isUsable()) return true;
    return std::min(size.width, size.height) < 600;
}

bool DeckWindowLayoutPolicy::usesStackedPhoneLandscape(FocusSize size, bool isPhone) {
    if (!isPhone || !size.isUsable()) return false;
    if (!(size.height < size.width)) return false;
    if (size.height < 320 || size.height >= 600) return false;
    // 800 by 500 has a ratio of 1.6 and is stacked; 844 by 390 has about 2.16 and is not.
    return size.width / size.height <= 1.65;
}

double DeckWindowLayoutPolicy::keyboardOverlap(double overlap, FocusSize measuredIn, FocusSize current) {
    if (!std::isfinite(overlap) || overlap <= 0) return 0;
    if (!measuredIn.isUsable() || !current.isUsable()) return 0;
    // A larger difference, such as after a rotation, means the overlap belongs to an old window
    // shape.
    if (std::abs(measuredIn.width - current.width) > 2 || std::abs(measuredIn.height - current.height) > 2) return 0;
    return overlap;
}

}  // namespace tavelo
