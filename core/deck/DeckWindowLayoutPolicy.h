#pragma once

#include "core/focus/FocusGeometry.h"

namespace tavelo {

// How the deck's window arranges its controls for its size.
namespace DeckWindowLayoutPolicy {

// Compact controls: only on a phone, when its shorter side is below 600 points
// (or its size is not usable).
bool usesCompactControls(FocusSize size, bool isPhone);

// The stacked landscape arrangement: a phone in landscape 320 to 600 points high
// whose width is at most 1.65 times its height.
bool usesStackedPhoneLandscape(FocusSize size, bool isPhone);

// A keyboard overlap measured in a window of `measuredIn` still holds for a window
// of `current` when the two differ by at most 2 points per side; else 0.
double keyboardOverlap(double overlap, FocusSize measuredIn, FocusSize current);

}  // namespace DeckWindowLayoutPolicy

}  // namespace tavelo
