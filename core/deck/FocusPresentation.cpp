/*
 * Turns preview, surface and viewport measurements into target sizes, layout rectangles and stream
 * positions, using functions that share no mutable state. Target sizes are fitted into a box as
 * unrounded values and made even only at the end. The layout functions first replace unusable
 * sides and insets, then cut the insets down until a minimum area remains. Touch mapping lays the
 * stream out again with the same presentation code as drawing and inverts the result, so both must
 * be given the same viewport, insets, fill choice and alignment.
 */
#include "core/deck/FocusPresentation.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavelo {

namespace {

// v when finite and not negative, else 0.
double clean(double v) { return std::isfinite(v) && v >= 0 ? v : 0; }

// Rounds down to an even number, so 7.9 gives 6; used on a maximum, it never exceeds it.
double evenFloor(double v) { return 2 * std::floor(v / 2); }

// Halves away from zero.
double evenRound(double v) { return 2 * std::round(v / 2); }

FocusSize evenRounded(FocusSize size) { return {evenRound(size.width), evenRound(size.height)}; }

// 1 for a side that is not finite, else at least 1.
double surfaceSide(double v) { return std::isfinite(v) ? std::max(v, 1.0) : 1.0; }

// The dimension a frame must keep: the minimum when finite and at least 1, else 1.
double keptMinimum(double minimumDimension) {
    return std::isfinite(minimumDimension) && minimumDimension >= 1 ? minimumDimension : 1.0;
}

// Whether two aspects differ by less than 1.2 % either way.
bool aspectsMatch(double a, double b) {
    // The lower bound is the reciprocal of the upper one, which makes the test treat both argument
    // orders alike.
    const double ratio = a / b;
    return ratio > 1 / 1.012 && ratio < 1.012;
}

// Fits the preview's aspect into the box by letting the box's tighter side decide. The result is
// not yet even-sided, so callers can scale it before rounding.
FocusSize unroundedTargetSize(FocusSize preview, FocusSize maximum, bool preserveAspect) {
    // A maximum that is not finite falls back to 1600 x 1000, and a small one is raised to 320 x
    // 260. The raised box can therefore be larger than the maximum passed in.
    const double boxWidth = std::isfinite(maximum.width) ? std::max(evenFloor(maximum.width), 320.0) : 1600.0;
    const double boxHeight = std::isfinite(maximum.height) ? std::max(evenFloor(maximum.height), 260.0) : 1000.0;
    if (!preview.isUsable()) {
        if (boxWidth >= FocusGeometry::defaultTarget.width && boxHeight >= FocusGeometry::defaultTarget.height) {
            return FocusGeometry::defaultTarget;
        }
        // The box passed on is already even and raised, so the nested call arrives at the same
        // box.
        return unroundedTargetSize(FocusGeometry::defaultTarget, {boxWidth, boxHeight}, false);
    }
    double aspect = preview.width / preview.height;
    // These bounds keep the fitted width at 320 or more and the height at 260 or more. In a 1600 x
    // 1000 box, a 100 x 1000 preview has its aspect raised from 0.1 to 0.32, which gives 320 x
    // 1000.
    if (!preserveAspect) aspect = std::clamp(aspect, 320.0 / boxHeight, boxWidth / 260.0);
    // A box wider than the aspect is limited by its height, otherwise by its width.
    if (boxWidth / boxHeight > aspect) return {boxHeight * aspect, boxHeight};
    return {boxWidth, boxWidth / aspect};
}

// Shrinks both insets of one axis in proportion when they leave less than the
// kept minimum of the side.
void scaleInsets(double side, double keep, double& first, double& second) {
    // Slack is what the insets may use together. For a side of 100 that must keep 40, insets of 60
    // and 30 share a slack of 60 and become 40 and 20. A minimum as large as the side reduces both
    // to zero.
    const double slack = std::max(side - keep, 0.0);
    const double sum = first + second;
    if (sum > 0 && slack / sum < 1) {
        const double ratio = slack / sum;
        first *= ratio;
        second *= ratio;
    }
}

FocusRect interactiveSurfaceFrame(FocusSize surface, FocusInsets insets, double minimumDimension) {
    const double width = surfaceSide(surface.width);
    const double height = surfaceSide(surface.height);
    const double minimum = keptMinimum(minimumDimension);
    double leading = clean(insets.leading), trailing = clean(insets.trailing);
    double top = clean(insets.top), bottom = clean(insets.bottom);
    scaleInsets(width, std::min(minimum, width), leading, trailing);
    scaleInsets(height, std::min(minimum, height), top, bottom);
    return {leading, top, std::max(width - leading - trailing, 1.0), std::max(height - top - bottom, 1.0)};
}

// The rail and its gap are reserved on both sides, whichever side the rail is on. With safe insets
// of 40 and 0, a rail of 60 and a gap of 8, the insets become 108 and 68.
FocusInsets horizontalRailInsets(FocusInsets safeArea, double railWidth, double railGap) {
    const double rail = clean(railWidth) + clean(railGap);
    return {.top = 0, .leading = clean(safeArea.leading) + rail, .bottom = 0, .trailing = clean(safeArea.trailing) + rail};
}

double clampedOrLower(double v, double lower, double upper) {
    // std::clamp would hand a NaN straight through, because comparisons with it are false.
    // Infinities need no such test.
    if (std::isnan(v)) return lower;
    return std::clamp(v, lower, upper);
}

}  // namespace

FocusPoint VideoPresentation::normalizedStreamPoint(FocusPoint point) const {
    // Inverts the drawing: with the full frame at x = -100 and 400 wide, a point at 100 gives 0.5.
    // The divisor is held at 1 or more so that an empty frame cannot cause a division by zero.
    const double x = (point.x - fullStreamFrame.x) / std::max(fullStreamFrame.width, 1.0);
    const double y = (point.y - fullStreamFrame.y) / std::max(fullStreamFrame.height, 1.0);
    const double vx = viewport.x, vy = viewport.y;
    // The outer max keeps the upper bound from falling below the lower one, which std::clamp
    // requires.
    return {clampedOrLower(x, vx, std::max(vx, std::min(vx + double(viewport.width), 1.0))),
            clampedOrLower(y, vy, std::max(vy, std::min(vy + double(viewport.height), 1.0)))};
}

namespace FocusGeometry {

FocusSize maximumTargetFor(FocusClientLayout layout) {
    switch (layout) {
        case FocusClientLayout::pad:
        case FocusClientLayout::padLandscape:
            return maximumTarget;
        case FocusClientLayout::padPortrait:
            return padPortraitMaximumTarget;
        case FocusClientLayout::phonePortrait:
            return phonePortraitMaximumTarget;
        case FocusClientLayout::phoneLandscape:
            return phoneLandscapeMaximumTarget;
    }
    return maximumTarget;
}

FocusSize targetSize(FocusSize preview, FocusClientLayout layout) {
    FocusSize size = unroundedTargetSize(preview, maximumTargetFor(layout), true);
    // Portrait phones are measured against a minimum width, the other layouts against a minimum
    // height.
    const double factor = layout == FocusClientLayout::phonePortrait ? phonePortraitMinimumTargetWidth / size.width
                                                                     : layoutMinimumTargetHeight / size.height;
    // Both sides grow by the same factor, so the aspect survives. With a minimum height of 600,
    // 1200 x 400 is scaled by 1.5 to 1800 x 600 before it is fitted into the largest target.
    if (factor > 1) size = aspectFit({size.width * factor, size.height * factor}, largestLayoutTarget);
    return evenRounded(size);
}

FocusSize targetSize(FocusSize preview, FocusSize maximum) {
    return evenRounded(unroundedTargetSize(preview, maximum, false));
}

FocusSize volatilityBufferedPreview(FocusSize current, FocusSize recentMaximum, double maximumMarginFraction) {
    if (!current.isUsable()) return current;
    const double fraction =
        std::isfinite(maximumMarginFraction) && maximumMarginFraction >= 0 ? std::min(maximumMarginFraction, 0.25) : 0;
    // Each side grows on its own, by the smaller of the margin and the distance to the recent
    // maximum. With a fraction of 0.05, a side of 1000 becomes 1050 for a recent 1100 but 1020 for
    // a recent 1020. A recent value that is smaller or not finite adds nothing.
    auto grown = [fraction](double side, double recent) {
        const double target = std::isfinite(recent) && recent >= side ? recent : side;
        return side + std::max(std::min(side * fraction, target - side), 0.0);
    };
    return {grown(current.width, recentMaximum.width), grown(current.height, recentMaximum.height)};
}

bool targetSizeRequiresUpdate(FocusSize current, FocusSize proposed, double relativeTolerance,
                              double absoluteTolerance) {
    // No aspect can be relied on for an unusable size, so any difference counts and only equal
    // sizes avoid an update.
    if (!current.isUsable() || !proposed.isUsable()) return !(current == proposed);
    const double currentAspect = current.width / current.height;
    const double proposedAspect = proposed.width / proposed.height;
    if (!(currentAspect > 0) || !(proposedAspect > 0)) return true;
    if (!aspectsMatch(currentAspect, proposedAspect)) return true;
    // A tolerance that is not finite takes the default, while a negative one becomes zero.
    const double relative = std::isfinite(relativeTolerance) ? clean(relativeTolerance) : 0.025;
    const double absolute = std::isfinite(absoluteTolerance) ? clean(absoluteTolerance) : 20;
    // Both tolerances must be exceeded. With the defaults, 1000 to 1024 passes the absolute test
    // but is only 2.3 % and is ignored; 1000 to 1030 is 2.9 % and counts. Below 1 the plain
    // difference stands in for the share, which avoids dividing by zero.
    auto changed = [&](double a, double b) {
        const double difference = std::abs(a - b);
        const double larger = std::max(a, b);
        const double share = larger < 1 ? difference : difference / larger;
        return difference > absolute && share > relative;
    };
    return changed(current.width, proposed.width) || changed(current.height, proposed.height);
}

FocusSize activePreviewSize(FocusSize deck, std::optional<FocusSize> external) {
    if (external && external->isUsable()) return *external;
    if (deck.isUsable()) return deck;
    return defaultTarget;
}

FocusRect usableSurfaceFrame(FocusSize surface, double leading, double top, double trailing, double bottom) {
    const double width = surfaceSide(surface.width);
    const double height = surfaceSide(surface.height);
    // Leading and top are applied first and take precedence; trailing and bottom get what is left,
    // less one point. On a width of 100, a leading inset of 80 and a trailing one of 50 give x =
    // 80 and a width of 1. This differs from scaleInsets, which shrinks both in proportion.
    const double x = std::min(clean(leading), width - 1);
    const double y = std::min(clean(top), height - 1);
    const double right = std::min(clean(trailing), width - x - 1);
    const double below = std::min(clean(bottom), height - y - 1);
    return {x, y, std::max(width - x - right, 1.0), std::max(height - y - below, 1.0)};
}

FocusRect stackedPreviewFrame(FocusSize surface, FocusInsets outerInsets, std::span<const double> itemHeightsBelow,
                              double spacing, double minimumPreviewDimension) {
    const FocusRect frame = interactiveSurfaceFrame(surface, outerInsets, minimumPreviewDimension);
    double total = 0;
    bool anyItem = false;
    for (const double item : itemHeightsBelow) {
        // An item without a usable height takes no spacing either.
        if (!std::isfinite(item) || item <= 0) continue;
        anyItem = true;
        total = std::min(total + clean(spacing) + item, frame.height);
    }
    if (!anyItem) return frame;
    // Items take space from the bottom only, and no more than leaves the kept minimum. In a frame
    // 500 high, items of 200 and 150 with spacing 10 take 370 and leave 130; with a minimum of 200
    // the loss stops at 300.
    const double keep = std::min(keptMinimum(minimumPreviewDimension), frame.height);
    const double loss = frame.height < keep ? 0 : std::min(total, frame.height - keep);
    return {frame.x, frame.y, frame.width, std::max(frame.height - loss, 1.0)};
}

FocusRect padTransparentPreviewFrame(FocusSize surface, double chromeHeight, std::optional<double> dockHeight,
                                     std::optional<double> keyboardHeight, double stackSpacing,
                                     double minimumPreviewDimension) {
    // Chrome and dock share the top inset, so the larger one counts and not their sum.
    const FocusInsets insets{.top = std::max(clean(chromeHeight), clean(dockHeight.value_or(0)))};
    std::span<const double> items;
    // The span points into the by-value parameter, which outlives the call below.
    if (keyboardHeight) items = std::span<const double>(&*keyboardHeight, 1);
    return stackedPreviewFrame(surface, insets, items, stackSpacing, minimumPreviewDimension);
}

FocusRect phoneLandscapeHorizontalFrame(FocusSize surface, FocusInsets safeArea, double railWidth, double railGap,
                                        double minimumContentDimension) {
    return interactiveSurfaceFrame(surface, horizontalRailInsets(safeArea, railWidth, railGap),
                                   minimumContentDimension);
}

FocusRect phoneLandscapePreviewFrame(FocusSize surface, FocusInsets safeArea, double railWidth, double railGap,
                                     double railVerticalMargin, double minimumPreviewDimension) {
    // The first pass settles the horizontal edges, including any shrinking of the rail insets. Its
    // result is turned back into insets for the second pass, which adds the vertical ones.
    const FocusRect horizontal = interactiveSurfaceFrame(surface, horizontalRailInsets(safeArea, railWidth, railGap),
                                                         minimumPreviewDimension);
    const double width = surfaceSide(surface.width);
    const double margin = clean(railVerticalMargin);
    const FocusInsets insets{
        .top = clean(safeArea.top) + margin,
        .leading = horizontal.x,
        .bottom = clean(safeArea.bottom) + margin,
        .trailing = std::max(width - horizontal.x - horizontal.width, 0.0),
    };
    return interactiveSurfaceFrame(surface, insets, minimumPreviewDimension);
}

VideoViewport normalized(VideoViewport viewport) {
    if (!std::isfinite(viewport.x) || !std::isfinite(viewport.y) || !std::isfinite(viewport.width) ||
        !std::isfinite(viewport.height)) {
        return VideoViewport::fullscreen;
    }
    // Stopping the origin at 0.999 leaves room for the smallest side of 0.001. The sides are cut
    // to what remains after the origin: x = 0.9 with a width of 0.5 gives a width of about 0.1.
    const double x = std::clamp(double(viewport.x), 0.0, 0.999);
    const double y = std::clamp(double(viewport.y), 0.0, 0.999);
    return {
        .x = float(x),
        .y = float(y),
        .width = float(std::max(std::min(double(viewport.width), 1 - x), 0.001)),
        .height = float(std::max(std::min(double(viewport.height), 1 - y), 0.001)),
    };
}

VideoPresentation presentation(FocusSize stream, VideoViewport viewport, FocusSize surface, bool fillIfAspectMatches,
                               FocusVerticalAlignment verticalAlignment) {
    if (!stream.isUsable()) stream = defaultTarget;
    if (!surface.isUsable()) surface = {1, 1};
    const VideoViewport vp = normalized(viewport);
    // Scaling is worked out from the viewport's share of the stream, not from the whole stream, so
    // the viewport is what fills the surface.
    const double viewWidth = std::max(stream.width * vp.width, 1.0);
    const double viewHeight = std::max(stream.height * vp.height, 1.0);
    const double widthRatio = surface.width / viewWidth;
    const double heightRatio = surface.height / viewHeight;
    double scale = std::min(widthRatio, heightRatio);
    if (fillIfAspectMatches) {
        const double viewAspect = viewWidth / viewHeight;
        const double surfaceAspect = surface.width / surface.height;
        if (viewAspect > 0 && surfaceAspect > 0 && aspectsMatch(viewAspect, surfaceAspect)) {
            // The larger ratio covers the surface and lets the other axis overflow slightly. A
            // 1000 x 1010 view on a 1000 x 1000 surface keeps scale 1 and is cropped by 5 at the
            // top and bottom.
            scale = std::max(widthRatio, heightRatio);
        }
    }
    const double visibleWidth = viewWidth * scale;
    const double visibleHeight = viewHeight * scale;
    const double offsetX = (surface.width - visibleWidth) / 2;
    // Top alignment applies only to spare height; an overflowing image stays centred, so the crop
    // is equal at both ends.
    const double offsetY = verticalAlignment == FocusVerticalAlignment::top && surface.height > visibleHeight
                               ? 0
                               : (surface.height - visibleHeight) / 2;
    // The full frame is shifted back by the viewport's origin. A 1920 x 1080 stream showing its
    // right half on a 480 x 540 surface has scale 0.5, so the full frame starts at x = -480 and is
    // 960 wide.
    return {
        .fullStreamFrame = {offsetX - stream.width * vp.x * scale, offsetY - stream.height * vp.y * scale,
                            stream.width * scale, stream.height * scale},
        .visibleViewportFrame = {offsetX, offsetY, visibleWidth, visibleHeight},
        .viewport = vp,
    };
}

FocusPoint normalizedStreamPoint(FocusPoint surfacePoint, FocusSize stream, VideoViewport viewport, FocusSize surface,
                                 bool fillIfAspectMatches, FocusVerticalAlignment verticalAlignment,
                                 FocusInsets contentInsets) {
    const FocusRect content = usableSurfaceFrame(surface, contentInsets.leading, contentInsets.top,
                                                 contentInsets.trailing, contentInsets.bottom);
    FocusSize contentSize = content.size();
    if (!contentSize.isUsable()) contentSize = {1, 1};
    const VideoPresentation drawn = presentation(stream, viewport, contentSize, fillIfAspectMatches, verticalAlignment);
    // The presentation is laid out from the content area's own origin, so the touch has to be
    // moved into those coordinates first.
    return drawn.normalizedStreamPoint({surfacePoint.x - content.x, surfacePoint.y - content.y});
}

}  // namespace FocusGeometry

}  // namespace tavelo
