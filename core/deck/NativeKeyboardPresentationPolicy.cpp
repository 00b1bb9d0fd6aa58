/*
 * Stateless rules that turn keyboard measurements into layout heights and a visibility answer.
 * Unusable numbers are absorbed here: a height that is negative or not finite becomes 0, and a
 * rectangle that is not finite or has no area counts as not visible.
 */
#include "core/deck/NativeKeyboardPresentationPolicy.h"

#include <algorithm>
#include <cmath>

namespace tavelo {

namespace {

// Not below 0; 0 for a value that is not finite.
double nonNegative(double v) { return std::isfinite(v) && v > 0 ? v : 0; }

}  // namespace

double NativeKeyboardPresentationPolicy::layoutHeight(double drawnHeight, double fallbackSystemHeight,
                                                      double measuredKeyboardOverlap, double bottomPadding,
                                                      bool usesKeyboardFootprint) {
    if (!usesKeyboardFootprint) return nonNegative(drawnHeight);
    // An overlap of 0 counts as not measured and leads to the fallback height. An overlap of 336
    // with a padding of 34 gives 302; a padding larger than the overlap gives 0.
    if (std::isfinite(measuredKeyboardOverlap) && measuredKeyboardOverlap > 0) {
        // A padding that is negative (or not a number) is not taken off.
        if (!(bottomPadding >= 0)) return measuredKeyboardOverlap;
        return nonNegative(measuredKeyboardOverlap - bottomPadding);
    }
    return nonNegative(fallbackSystemHeight);
}

double NativeKeyboardPresentationPolicy::reservedHeight(double fullHeight, bool nativeKeyboardActive,
                                                        bool keyboardVisible, bool systemTrackpadActive) {
    const double height = std::isfinite(fullHeight) && fullHeight >= 0 ? fullHeight : 0;
    // The limit only ever lowers the height: 300 becomes 52, while 40 stays 40.
    if (nativeKeyboardActive && !keyboardVisible && !systemTrackpadActive) return std::min(height, 52.0);
    return height;
}

bool NativeKeyboardPresentationPolicy::isVisible(FocusRect window, FocusRect keyboard) {
    if (!window.isFinite() || !keyboard.isFinite()) return false;
    if (window.width <= 0 || window.height <= 0 || keyboard.width <= 0 || keyboard.height <= 0) return false;
    // Negative when the rectangles lie apart, which the positive limit below also refuses. A
    // window 300 wide needs 135, one 1000 wide needs 160.
    const double horizontal = std::min(keyboard.maxX(), window.maxX()) - std::max(window.minX(), keyboard.minX());
    if (horizontal < std::min(0.45 * window.width, 160.0)) return false;
    const double vertical = std::min(keyboard.maxY(), window.maxY()) - std::max(window.minY(), keyboard.minY());
    return vertical >= 80;
}

}  // namespace tavelo
