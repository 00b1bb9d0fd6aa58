#pragma once

#include "core/focus/FocusGeometry.h"
#include "core/wire/VideoMessages.h"

namespace tavelo {

// Where a picture of another shape lies inside the fixed 1920 x 1080 frame of
// the external-display output: scaled to fit, centred, even-sized.
namespace ExternalDisplayVideoPolicy {

inline constexpr double frameWidth = 1920;
inline constexpr double frameHeight = 1080;

// The content rectangle in frame pixels; the whole frame for a source that is
// not finite or not above 1 on either side.
FocusRect contentRect(FocusSize source);
// The content rectangle as fractions of the frame.
VideoViewport contentViewport(FocusSize source);

}  // namespace ExternalDisplayVideoPolicy

}  // namespace tavelo
