#pragma once

#include <optional>

#include "core/focus/FocusGeometry.h"

namespace tavelo {

// Decisions about what the deck's on-screen keyboard covers: the pairing screen's
// bottom and content height, and the keyboard's function bar. Points, origin top
// left, y downwards; input that is not finite gives false or 0.

namespace PairingLayoutPolicy {

// Whether the keyboard covers the bottom of the window: at least 70 % of its width,
// more than the bottom safe inset plus one point high, and reaching to within one
// point of the window's bottom edge.
bool keyboardOccupiesBottom(FocusRect window, std::optional<FocusRect> keyboard, double bottomSafeInset);

// The height the pairing content must keep: 0 while the keyboard is docked.
double minimumContentHeight(double availableHeight, bool keyboardDocked);

}  // namespace PairingLayoutPolicy

namespace KeyboardChromePolicy {

// A transparent keyboard over an active trackpad hides its function bar unless it
// shows only the function bar.
bool showsFunctionBar(bool transparent, bool trackpadAvailable, bool trackpadActive, bool functionBarOnly);

}  // namespace KeyboardChromePolicy

}  // namespace tavelo
