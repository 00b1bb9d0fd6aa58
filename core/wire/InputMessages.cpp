/*
 * Writes and reads the payloads of the discrete input messages. The bytes carry no field names, so
 * encodePayload and decode of one type must name the fields in the same order and be changed
 * together. Decoding moves field by field through the caller's ByteReader and throws WireError
 * when a code lies outside its enumeration. Mouse-button and scroll-phase payloads may end early,
 * which decode detects from the bytes still remaining.
 */
#include "core/wire/InputMessages.h"

namespace tavelo {

namespace {

// Each enumerated byte is checked as soon as it is read, before the fields after it.
MouseButton readMouseButton(ByteReader& r) {
    const uint8_t raw = r.getU8();
    // The last case, middle, is 2, so a raw 3 throws; a new button needs a higher bound here.
    if (raw > 2) throw WireError::invalidValue("MouseButton");
    return static_cast<MouseButton>(raw);
}

ScrollPhaseKind readScrollPhase(ByteReader& r) {
    const uint8_t raw = r.getU8();
    // One higher than the limit for gesture phases, because mayBegin = 4 follows cancelled = 3.
    if (raw > 4) throw WireError::invalidValue("ScrollPhaseKind");
    return static_cast<ScrollPhaseKind>(raw);
}

GestureKind readGesture(ByteReader& r) {
    const uint8_t raw = r.getU8();
    if (raw > 3) throw WireError::invalidValue("GestureKind");
    return static_cast<GestureKind>(raw);
}

GesturePhaseKind readGesturePhase(ByteReader& r) {
    const uint8_t raw = r.getU8();
    if (raw > 3) throw WireError::invalidValue("GesturePhaseKind");
    return static_cast<GesturePhaseKind>(raw);
}

}  // namespace

void KeyEvent::encodePayload(ByteWriter& w) const {
    w.putU16(rawValue(keyID));
    w.putBool(down);
    w.putU16(modifiers.rawValue);
    w.putU32(seq);
}

KeyEvent KeyEvent::decode(ByteReader& r) {
    KeyEvent event;
    // A single upper bound would not do, as the key codes have gaps: 26 is z, 27 is refused and 48
    // is d0.
    const auto key = keyIDFromRaw(r.getU16());
    if (!key) throw WireError::invalidValue("KeyID");
    event.keyID = *key;
    event.down = r.getBool();
    event.modifiers = KeyModifiers(r.getU16());
    event.seq = r.getU32();
    return event;
}

void MouseButtonEvent::encodePayload(ByteWriter& w) const {
    w.putU8(static_cast<uint8_t>(button));
    w.putBool(down);
    w.putU32(seq);
    w.putU16(modifiers.rawValue);
}

MouseButtonEvent MouseButtonEvent::decode(ByteReader& r) {
    MouseButtonEvent event;
    event.button = readMouseButton(r);
    event.down = r.getBool();
    event.seq = r.getU32();
    // After a 6-byte payload nothing remains and the set stays empty; after 8 bytes the last two
    // are read. A single leftover byte is not consumed here.
    if (r.remaining() >= 2) event.modifiers = KeyModifiers(r.getU16());
    return event;
}

void ScrollPhaseEvent::encodePayload(ByteWriter& w) const {
    w.putU8(static_cast<uint8_t>(phase));
    w.putU32(seq);
    // Without momentum the payload ends after 5 bytes, and decode takes the missing byte as false.
    if (momentum) w.putU8(1);
}

ScrollPhaseEvent ScrollPhaseEvent::decode(ByteReader& r) {
    ScrollPhaseEvent event;
    event.phase = readScrollPhase(r);
    event.seq = r.getU32();
    if (r.remaining() >= 1) event.momentum = r.getBool();
    return event;
}

void ScrollFling::encodePayload(ByteWriter& w) const {
    w.putF32(vx);
    w.putF32(vy);
    w.putU32(seq);
}

ScrollFling ScrollFling::decode(ByteReader& r) {
    ScrollFling fling;
    fling.vx = r.getF32();
    fling.vy = r.getF32();
    fling.seq = r.getU32();
    return fling;
}

void GesturePhaseEvent::encodePayload(ByteWriter& w) const {
    w.putU8(static_cast<uint8_t>(gesture));
    w.putU8(static_cast<uint8_t>(phase));
    w.putU8(fingers);
    w.putU32(seq);
}

GesturePhaseEvent GesturePhaseEvent::decode(ByteReader& r) {
    GesturePhaseEvent event;
    event.gesture = readGesture(r);
    event.phase = readGesturePhase(r);
    event.fingers = r.getU8();
    event.seq = r.getU32();
    return event;
}

void GestureSwipe::encodePayload(ByteWriter& w) const {
    w.putU8(fingers);
    w.putI8(dirX);
    w.putI8(dirY);
    w.putU8(static_cast<uint8_t>(phase));
    w.putU32(seq);
}

GestureSwipe GestureSwipe::decode(ByteReader& r) {
    GestureSwipe swipe;
    swipe.fingers = r.getU8();
    swipe.dirX = r.getI8();
    swipe.dirY = r.getI8();
    // Here the phase follows the direction bytes, unlike in GesturePhaseEvent, where it comes
    // before fingers.
    swipe.phase = readGesturePhase(r);
    swipe.seq = r.getU32();
    return swipe;
}

// Stops the build here if one of these types no longer meets the WireMessage concept.
static_assert(WireMessage<KeyEvent> && WireMessage<MouseButtonEvent> && WireMessage<ScrollPhaseEvent> &&
              WireMessage<ScrollFling> && WireMessage<GesturePhaseEvent> && WireMessage<GestureSwipe>);

}  // namespace tavelo
