/*
 * Gives gtest a PrintTo overload for each event type here, so that a failed comparison shows named
 * fields instead of raw bytes. gtest finds them by argument-dependent lookup, so they belong in
 * the namespace of the types they print.
 */
#pragma once

// Readable gtest output for the events the simulated Mac records.

#include <ostream>

#include "platform/EventPoster.h"
#include "platform/sim/SimEventPoster.h"

namespace tavelo::platform {

inline void PrintTo(const ScreenPoint& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }

// std::hex stays set on a stream, so std::dec follows the flags; without it a click count of 10
// would print as "a".
inline void PrintTo(const MouseEvent& e, std::ostream* os) {
    *os << "mouse type " << static_cast<unsigned>(e.type) << " at (" << e.position.x << ", " << e.position.y
        << ") button " << e.button << " flags 0x" << std::hex << e.flags << std::dec << " clicks " << e.clickState;
}

inline void PrintTo(const ScrollWheelEvent& e, std::ostream* os) {
    *os << "scroll wheels " << e.wheelCount << " (" << e.wheel1 << ", " << e.wheel2 << ") flags 0x" << std::hex
        << e.flags << std::dec << " continuous " << e.isContinuous << " count " << e.scrollCount << " phase "
        << e.phase << " momentum " << e.momentumPhase;
}

inline void PrintTo(const GestureEvent& e, std::ostream* os) {
    *os << "gesture type " << e.type << " subtype " << e.hidSubtype << " phase " << e.phase << " magnification "
        << e.magnification;
}

inline void PrintTo(const CursorWarp& w, std::ostream* os) { *os << "warp (" << w.point.x << ", " << w.point.y << ")"; }

// One std::hex covers both code and flags, so flags of 256 print as 0x100.
inline void PrintTo(const KeyboardEvent& e, std::ostream* os) {
    *os << "key type " << static_cast<unsigned>(e.type) << " code 0x" << std::hex << e.keyCode << " flags 0x"
        << e.flags << std::dec << " down " << e.keyDown << " repeat " << e.autorepeat;
}

}  // namespace tavelo::platform
