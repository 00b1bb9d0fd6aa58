/*
 * Records the keyboard in use when the area is minimised and later answers from that record, which
 * asking does not alter.
 */
#include "core/deck/KeyboardSourceHistory.h"

namespace tavelo {

void KeyboardSourceHistory::rememberForMinimization(bool systemKeyboardActive, bool systemTrackpadActive,
                                                    bool alreadyHidden) {
    const bool systemActive = systemKeyboardActive || systemTrackpadActive;
    // Minimising a hidden area again would otherwise replace a remembered system keyboard with the
    // drawn one.
    if (!systemActive && alreadyHidden) return;
    source = systemActive ? Source::system : Source::drawn;
}

KeyboardSourceHistory::Source KeyboardSourceHistory::sourceForRestoration(bool systemKeyboardAllowed) const {
    return source == Source::system && systemKeyboardAllowed ? Source::system : Source::drawn;
}

}  // namespace tavelo
