#pragma once

#include <cstdint>

#include "base/coding/ByteCoding.h"
#include "core/wire/KeyID.h"
#include "core/wire/WireProtocol.h"

namespace tavelo {

// The deck's discrete input events on the (reliable) input channel. Continuous
// motion, scroll deltas and gesture amounts travel as pointer records instead.

enum class MouseButton : uint8_t { left = 0, right = 1, middle = 2 };
enum class ScrollPhaseKind : uint8_t { began = 0, changed = 1, ended = 2, cancelled = 3, mayBegin = 4 };
enum class GestureKind : uint8_t { magnify = 0, rotate = 1, swipe = 2, pinch4 = 3 };
enum class GesturePhaseKind : uint8_t { began = 0, changed = 1, ended = 2, cancelled = 3 };

// One key transition: u16 key code, u8 down, u16 modifiers, u32 seq (9 bytes).
struct KeyEvent {
    TAVELO_WIRE_RECORD(key);
    KeyID keyID = KeyID::a;
    bool down = false;
    // The modifiers the deck wants applied to this key.
    KeyModifiers modifiers;
    uint32_t seq = 0;

    void encodePayload(ByteWriter& w) const;
    static KeyEvent decode(ByteReader& r);
    bool operator==(const KeyEvent&) const = default;
};

// One mouse-button transition: u8 button, u8 down, u32 seq, u16 modifiers. The
// modifiers come last so that older 6-byte senders still decode (empty set).
struct MouseButtonEvent {
    TAVELO_WIRE_RECORD(mouseButton);
    MouseButton button = MouseButton::left;
    bool down = false;
    KeyModifiers modifiers;
    uint32_t seq = 0;

    void encodePayload(ByteWriter& w) const;
    static MouseButtonEvent decode(ByteReader& r);
    bool operator==(const MouseButtonEvent&) const = default;
};

// u8 phase, u32 seq, then a 01 byte only when the phase is part of momentum scrolling.
struct ScrollPhaseEvent {
    TAVELO_WIRE_RECORD(scrollPhase);
    ScrollPhaseKind phase = ScrollPhaseKind::began;
    uint32_t seq = 0;
    bool momentum = false;

    void encodePayload(ByteWriter& w) const;
    static ScrollPhaseEvent decode(ByteReader& r);
    bool operator==(const ScrollPhaseEvent&) const = default;
};

// f32 vx, f32 vy, u32 seq.
struct ScrollFling {
    TAVELO_WIRE_RECORD(scrollFling);
    float vx = 0;
    float vy = 0;
    uint32_t seq = 0;

    void encodePayload(ByteWriter& w) const;
    static ScrollFling decode(ByteReader& r);
    bool operator==(const ScrollFling&) const = default;
};

// u8 gesture, u8 phase, u8 fingers, u32 seq.
struct GesturePhaseEvent {
    TAVELO_WIRE_RECORD(gesturePhase);
    GestureKind gesture = GestureKind::magnify;
    GesturePhaseKind phase = GesturePhaseKind::began;
    uint8_t fingers = 0;
    uint32_t seq = 0;

    void encodePayload(ByteWriter& w) const;
    static GesturePhaseEvent decode(ByteReader& r);
    bool operator==(const GesturePhaseEvent&) const = default;
};

// u8 fingers, i8 dirX, i8 dirY, u8 phase, u32 seq.
struct GestureSwipe {
    TAVELO_WIRE_RECORD(gestureSwipe);
    uint8_t fingers = 0;
    int8_t dirX = 0;
    int8_t dirY = 0;
    GesturePhaseKind phase = GesturePhaseKind::began;
    uint32_t seq = 0;

    void encodePayload(ByteWriter& w) const;
    static GestureSwipe decode(ByteReader& r);
    bool operator==(const GestureSwipe&) const = default;
};

}  // namespace tavelo
