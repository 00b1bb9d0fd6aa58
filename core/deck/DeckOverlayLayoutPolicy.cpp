/*
 * Decides from rectangles and flags whether the keyboard covers the window's bottom, how much
 * height the pairing content keeps and whether the function bar shows. The functions hold no
 * state, and the caller passes the docked result on to minimumContentHeight as a flag.
 */
#include "core/deck/DeckOverlayLayoutPolicy.h"

#include <algorithm>
#include <cmath>

namespace tavelo {

bool PairingLayoutPolicy::keyboardOccupiesBottom(FocusRect window, std::optional<FocusRect> keyboard,
                                                 double bottomSafeInset) {
    if (!keyboard) return false;
    const FocusRect& k = *keyboard;
    if (!window.isFinite() || !k.isFinite() || !std::isfinite(bottomSafeInset)) return false;
    if (!(window.width > 1 && window.height > 1 && k.width > 0 && k.height > 0)) return false;
    // Width of the overlap, negative when the two are apart. A 400 point wide window needs at
    // least 280 points, which rules out a narrow floating keyboard.
    const double horizontal = std::min(k.maxX(), window.maxX()) - std::max(window.minX(), k.minX());
    if (horizontal < 0.7 * window.width) return false;
    const double vertical = std::min(k.maxY(), window.maxY()) - std::max(window.minY(), k.minY());
    // An inset of 34 requires an overlap of more than 35 points; a negative inset counts as 0.
    const double needed = bottomSafeInset >= 0 ? bottomSafeInset + 1 : 1;
    if (!(vertical > needed)) return false;
    // Tall enough is not sufficient: a keyboard ending more than one point above the window's
    // bottom edge does not count as docked.
    return k.maxY() >= window.maxY() - 1;
}

double PairingLayoutPolicy::minimumContentHeight(double availableHeight, bool keyboardDocked) {
    if (keyboardDocked || !std::isfinite(availableHeight)) return 0;
    return std::max(availableHeight, 0.0);
}

bool KeyboardChromePolicy::showsFunctionBar(bool transparent, bool trackpadAvailable, bool trackpadActive,
                                            bool functionBarOnly) {
    if (!transparent || !trackpadAvailable) return true;
    return !trackpadActive || functionBarOnly;
}

}  // namespace tavelo
