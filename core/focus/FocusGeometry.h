#pragma once

#include <cmath>

namespace tavelo {

// Plain geometry values in points. On the host: global display space, origin at
// the top-left corner of the main display, y growing downwards. On the deck: its
// own surface, origin top left, y downwards.
struct FocusSize {
    double width = 0;
    double height = 0;

    // Both sides finite and greater than 1.
    bool isUsable() const { return std::isfinite(width) && std::isfinite(height) && width > 1 && height > 1; }
    bool operator==(const FocusSize&) const = default;
};

struct FocusPoint {
    double x = 0;
    double y = 0;
    bool operator==(const FocusPoint&) const = default;
};

// Origin is the top-left corner.
struct FocusRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    FocusPoint origin() const { return {x, y}; }
    FocusSize size() const { return {width, height}; }
    FocusPoint center() const { return {x + width / 2, y + height / 2}; }
    bool isFinite() const {
        return std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height);
    }
    bool operator==(const FocusRect&) const = default;
};

// Window focus arithmetic shared by the host and the deck: fixed target sizes and
// pure size functions. Everything is deterministic and works in double precision.
namespace FocusGeometry {

inline constexpr FocusSize maximumTarget{1600, 1000};
inline constexpr FocusSize padPortraitMaximumTarget{1200, 1600};
inline constexpr FocusSize phonePortraitMaximumTarget{420, 672};
inline constexpr FocusSize phoneLandscapeMaximumTarget{960, 600};
inline constexpr double phonePortraitMinimumTargetWidth = 480;
inline constexpr double layoutMinimumTargetHeight = 600;
inline constexpr FocusSize largestLayoutTarget{2560, 1600};
inline constexpr FocusSize minimumTarget{320, 260};
inline constexpr FocusSize defaultTarget{1280, 720};
inline constexpr double constrainedWindowPreferredWidth = 1200;
inline constexpr double portraitRecoveryMinimumHeightToWidthRatio = 0.72;
inline constexpr double minimumInteractivePreviewDimension = 96;

// Shrinks `size` to fit `container`, keeping its aspect ratio; never enlarges.
// An unusable container gives the default target; an unusable size is replaced
// by it. Each side is at least 1; nothing is rounded.
FocusSize aspectFit(FocusSize size, FocusSize container);

// Grows or shrinks `requested` to the largest size of its aspect inside
// `container`, with the same fallbacks as aspectFit.
FocusSize maximumAspectMatchedSize(FocusSize requested, FocusSize container);

}  // namespace FocusGeometry

}  // namespace tavelo
