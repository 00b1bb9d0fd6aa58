#pragma once

#include "core/focus/FocusGeometry.h"
#include "core/wire/VideoMessages.h"

namespace tavelo {

// Where a picture of another shape lies inside the fixed 1920 x 1080 frame of
// the external-display output: scaled to fit, centred, even-sized.
namespace ExternalDisplayVideoPolicy {

inline constexpr double frameWidth = 1920;
inline constexpr double frameHeight = 1080;
inline constexpr int width = 1920;
inline constexpr int height = 1080;
inline constexpr FocusSize size{frameWidth, frameHeight};

// The content rectangle in frame pixels; the whole frame for a source that is
// not finite or not above 1 on either side.
FocusRect contentRect(FocusSize source);
// The content rectangle as fractions of the frame.
VideoViewport contentViewport(FocusSize source);
// A viewport of the source picture expressed in the 16:9 frame.
VideoViewport encodedViewport(const VideoViewport& viewport, const VideoViewport& content);
// The screen rectangle the whole frame corresponds to (the bars fall outside
// the source); the source unchanged for a content of no size.
FocusRect inputMappingRect(const FocusRect& source, const VideoViewport& content);

}  // namespace ExternalDisplayVideoPolicy

}  // namespace tavelo
