#pragma once

#include "core/focus/FocusGeometry.h"

namespace tavelo {

// Height and visibility rules for the platform's own on-screen keyboard.
// Rectangles in points, origin top left, y downwards.
namespace NativeKeyboardPresentationPolicy {

// The height the keyboard takes in the deck's layout: the drawn keyboard's height,
// or with the keyboard footprint the measured overlap less the bottom padding
// (the system keyboard's fallback height while nothing was measured). Never below 0.
double layoutHeight(double drawnHeight, double fallbackSystemHeight, double measuredKeyboardOverlap,
                    double bottomPadding, bool usesKeyboardFootprint);

// The height reserved for the keyboard area: at most 52 points while the native
// keyboard is active but not yet visible (and no system trackpad is active).
double reservedHeight(double fullHeight, bool nativeKeyboardActive, bool keyboardVisible, bool systemTrackpadActive);

// Whether a keyboard rectangle really covers the window: a horizontal overlap of
// at least min(45 % of the window's width, 160) and a vertical one of at least 80.
bool isVisible(FocusRect window, FocusRect keyboard);

}  // namespace NativeKeyboardPresentationPolicy

}  // namespace tavelo
