#pragma once

#include <optional>
#include <span>

#include "core/focus/FocusGeometry.h"
#include "core/wire/VideoMessages.h"

namespace tavelo {

// The deck's half of window focus mode: the target size it requests, when a
// changed preview is worth a new request, the layout of its preview surface, and
// the mapping between the stream, its viewport and the deck's surface (drawing,
// and a touch back to a stream position). Deck surfaces have their origin at the
// top left and y growing downwards. Non-finite input gives a neutral result.

struct FocusInsets {
    double top = 0;
    double leading = 0;
    double bottom = 0;
    double trailing = 0;

    static const FocusInsets zero;
    bool operator==(const FocusInsets&) const = default;
};

inline constexpr FocusInsets FocusInsets::zero{0, 0, 0, 0};

enum class FocusClientLayout { pad, padPortrait, padLandscape, phonePortrait, phoneLandscape };

enum class FocusVerticalAlignment { center, top };

struct VideoPresentation {
    // Where the whole stream image is drawn (partly off the surface when cropped).
    FocusRect fullStreamFrame;
    // Where the viewport part of the stream lands on the surface.
    FocusRect visibleViewportFrame;
    // The normalised viewport actually used.
    VideoViewport viewport;

    // The normalised stream position under a surface point; a point outside the
    // visible viewport maps to its nearest edge.
    FocusPoint normalizedStreamPoint(FocusPoint point) const;

    bool operator==(const VideoPresentation&) const = default;
};

namespace FocusGeometry {

// The largest target the deck asks for in each layout (the constant maximumTarget
// is the pad's).
FocusSize maximumTargetFor(FocusClientLayout layout);

// The even-sided target for a preview, keeping the preview's aspect inside the
// layout's box and raised to a usable minimum (480 wide on a phone in portrait,
// else 600 high) within the largest layout target.
FocusSize targetSize(FocusSize preview, FocusClientLayout layout);
// The even-sided target for a preview inside an explicit maximum; the aspect is
// clamped so the result is never narrower than 320 or lower than 260.
FocusSize targetSize(FocusSize preview, FocusSize maximum);

// The preview grown towards the recent maximum by at most `maximumMarginFraction`
// (capped at a quarter) of each side; never smaller than `current`.
FocusSize volatilityBufferedPreview(FocusSize current, FocusSize recentMaximum, double maximumMarginFraction);

// Whether a proposed target differs enough from the current one to send a new
// request: any aspect change of 1.2 % or more, or a side that changed by more
// than both the absolute and the relative tolerance.
bool targetSizeRequiresUpdate(FocusSize current, FocusSize proposed, double relativeTolerance = 0.025,
                              double absoluteTolerance = 20);

// The external display's size when present and usable, else the deck's own when
// usable, else the default target.
FocusSize activePreviewSize(FocusSize deck, std::optional<FocusSize> external);

// Surface layout; every result lies inside the surface and is at least 1 x 1.
FocusRect usableSurfaceFrame(FocusSize surface, double leading, double top, double trailing, double bottom);
FocusRect stackedPreviewFrame(FocusSize surface, FocusInsets outerInsets, std::span<const double> itemHeightsBelow,
                              double spacing, double minimumPreviewDimension);
FocusRect padTransparentPreviewFrame(FocusSize surface, double chromeHeight, std::optional<double> dockHeight,
                                     std::optional<double> keyboardHeight, double stackSpacing,
                                     double minimumPreviewDimension);
FocusRect phoneLandscapeHorizontalFrame(FocusSize surface, FocusInsets safeArea, double railWidth, double railGap,
                                        double minimumContentDimension);
FocusRect phoneLandscapePreviewFrame(FocusSize surface, FocusInsets safeArea, double railWidth, double railGap,
                                     double railVerticalMargin, double minimumPreviewDimension);

// A viewport that can be drawn: origin inside [0, 0.999], sides at least 0.001
// and within the frame; the full frame when any value is not finite.
VideoViewport normalized(VideoViewport viewport);

// Where the stream and its viewport are drawn on a surface: fitted, or filled
// when `fillIfAspectMatches` and the aspects differ by less than 1.2 %.
VideoPresentation presentation(FocusSize stream, VideoViewport viewport, FocusSize surface, bool fillIfAspectMatches,
                               FocusVerticalAlignment verticalAlignment);

// The normalised stream position under a surface point, the presentation being
// laid out in the surface's content area (the surface less `contentInsets`).
FocusPoint normalizedStreamPoint(FocusPoint surfacePoint, FocusSize stream, VideoViewport viewport, FocusSize surface,
                                 bool fillIfAspectMatches, FocusVerticalAlignment verticalAlignment,
                                 FocusInsets contentInsets);

}  // namespace FocusGeometry

}  // namespace tavelo
