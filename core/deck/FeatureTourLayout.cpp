/*
 * Places a card by building candidate regions around the target and scoring each by how much of
 * the preferred card it can hold. The card is then centred on the target within the winning region
 * and pushed back inside where it would stick out. When no region qualifies, the whole safe area
 * serves as the region, so the card may cover the target.
 */
#include "core/deck/FeatureTourLayout.h"

#include <algorithm>
#include <vector>

namespace tavelo {

FocusRect FeatureTourLayout::cardFrame(FocusRect safe, std::optional<FocusRect> target, FocusSize preferred,
                                       double gap) {
    std::vector<FocusRect> candidates;
    if (!target) {
        candidates.push_back(safe);
    } else {
        const FocusRect& t = *target;
        const double belowY = std::max(safe.minY(), t.maxY() + gap);
        candidates.push_back({safe.minX(), belowY, safe.width, std::max(0.0, safe.maxY() - belowY)});
        candidates.push_back(
            {safe.minX(), safe.minY(), safe.width, std::max(0.0, std::min(safe.maxY(), t.minY() - gap) - safe.minY())});
        const double rightX = std::max(safe.minX(), t.maxX() + gap);
        candidates.push_back({rightX, safe.minY(), std::max(0.0, safe.maxX() - rightX), safe.height});
        candidates.push_back(
            {safe.minX(), safe.minY(), std::max(0.0, std::min(safe.maxX(), t.minX() - gap) - safe.minX()), safe.height});
    }

    // A region narrower than 65 % of the preferred width is skipped however tall it is: with 400
    // preferred, anything under 260. A narrower safe area lowers the bar to its own width.
    const double minimumWidth = std::min(safe.width, 0.65 * preferred.width);
    std::optional<FocusRect> chosen;
    double bestScore = 0;
    for (const FocusRect& region : candidates) {
        if (!(region.width >= minimumWidth && region.height > 0)) continue;
        const double score = std::min(region.width, preferred.width) * std::min(region.height, preferred.height);
        // The strict comparison lets the earlier candidate win a tie.
        if (!chosen || score > bestScore) {
            chosen = region;
            bestScore = score;
        }
    }
    const FocusRect region = chosen.value_or(safe);

    const double width = std::max(1.0, std::min(region.width, preferred.width));
    const double height = std::max(1.0, std::min(region.height, preferred.height));
    const FocusPoint anchor = target ? target->center() : safe.center();
    return {
        std::min(region.maxX() - width, std::max(region.minX(), anchor.x - width / 2)),
        std::min(region.maxY() - height, std::max(region.minY(), anchor.y - height / 2)),
        width,
        height,
    };
}

}  // namespace tavelo
