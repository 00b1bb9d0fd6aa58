/*
 * Fits a picture into the fixed output frame and converts rectangles between the two. contentRect
 * does the fitting, and contentViewport divides its result by the frame size. The other two
 * functions take such fractions as content: encodedViewport goes from picture to frame,
 * inputMappingRect from the picture's screen area out to the whole frame's.
 */
#include "core/video/ExternalDisplayVideoPolicy.h"

#include <algorithm>
#include <cmath>

namespace tavelo::ExternalDisplayVideoPolicy {

FocusRect contentRect(FocusSize source) {
    if (!std::isfinite(source.width) || !std::isfinite(source.height) || source.width <= 1 || source.height <= 1) {
        return {0, 0, frameWidth, frameHeight};
    }
    // The smaller ratio makes both sides fit: 1024 x 768 gives min(1.875, 1.40625), so 1440 x 1080
    // at x = 240.
    const double scale = std::min(frameWidth / source.width, frameHeight / source.height);
    // Rounds down to even; the floor of 2 keeps a very thin source from vanishing.
    const double width = std::max(2.0, std::floor(source.width * scale / 2) * 2);
    const double height = std::max(2.0, std::floor(source.height * scale / 2) * 2);
    return {std::floor((frameWidth - width) / 4) * 2, std::floor((frameHeight - height) / 4) * 2, width, height};
}

VideoViewport contentViewport(FocusSize source) {
    const FocusRect r = contentRect(source);
    return {static_cast<float>(r.x / frameWidth), static_cast<float>(r.y / frameHeight),
            static_cast<float>(r.width / frameWidth), static_cast<float>(r.height / frameHeight)};
}

VideoViewport encodedViewport(const VideoViewport& viewport, const VideoViewport& content) {
    return {content.x + viewport.x * content.width, content.y + viewport.y * content.height,
            viewport.width * content.width, viewport.height * content.height};
}

FocusRect inputMappingRect(const FocusRect& source, const VideoViewport& content) {
    // Written as negated comparisons so that NaN also returns the source, ahead of the divisions.
    if (!(content.width > 0.001f) || !(content.height > 0.001f)) return source;
    const double width = source.width / double(content.width);
    const double height = source.height / double(content.height);
    // With content {0.125, 0, 0.75, 1}, a 1024 wide source at x = 0 becomes about 1365.3 wide at x
    // = -170.7.
    return {source.x - width * double(content.x), source.y - height * double(content.y), width, height};
}

}  // namespace tavelo::ExternalDisplayVideoPolicy
